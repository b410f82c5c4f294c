# Run at every build (cmake -P): writes OUTPUT, the C++ source that defines palisor::Build(), from
# VERSION, BUILD_TYPE and the commit of SOURCE_DIR. The commit is BUILD_ID when given (a package
# built outside a git checkout), else `git describe` of the checkout ("-dirty" when files differ
# from it), else "unknown". The file is rewritten only when its text changes, so an unchanged
# build compiles and links nothing again.
set(commit "${BUILD_ID}")
if(commit STREQUAL "")
  find_program(GIT git)
  if(GIT)
    execute_process(
      COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --match=no-tags-wanted
      OUTPUT_VARIABLE commit
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
if(commit STREQUAL "")
  set(commit unknown)
endif()
if(BUILD_TYPE STREQUAL "")
  set(BUILD_TYPE unspecified)
endif()

set(text "// Written by cmake/BuildInfo.cmake at build time; not checked in.
#include \"build_info.h\"

namespace palisor {

const BuildInfo& Build() {
    static const BuildInfo info{\"${VERSION}\", \"${commit}\", \"${BUILD_TYPE}\"};
    return info;
}

}  // namespace palisor
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
