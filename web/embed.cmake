# Writes the embedded file table: cmake -DROOT=web -DLIST=files.txt -DOUTPUT=out.cpp -P embed.cmake
# LIST names the files relative to ROOT, one a line, already sorted. Each file becomes a byte
# array; the table gives its path, its bytes and the SHA-256 of its content.
file(STRINGS ${LIST} files)
set(arrays "")
set(entries "")
set(index 0)
foreach(f ${files})
  if(f STREQUAL "")
    continue()
  endif()
  set(path ${ROOT}/${f})
  file(READ ${path} hex HEX)
  file(SHA256 ${path} digest)
  file(SIZE ${path} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks every 32 bytes keep the generated file readable by compilers and people.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char file${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${f}\", {reinterpret_cast<const char*>(file${index}), ${size}}, \"${digest}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(table "const http::EmbeddedFile* const files = nullptr;\nconstexpr size_t fileCount = 0;\n")
else()
  set(table "const http::EmbeddedFile files[] = {\n${entries}};\nconstexpr size_t fileCount = ${index};\n")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from web/ by web/embed.cmake; do not edit.
#include <span>

#include \"web/fs.h\"

namespace palisor::web {
namespace {
using namespace std::string_view_literals;
${arrays}
${table}
}  // namespace

const http::EmbeddedFS& FS() {
    static const http::EmbeddedFS tree(std::span<const http::EmbeddedFile>(files, fileCount));
    return tree;
}

}  // namespace palisor::web
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
