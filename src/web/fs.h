// The file tree built into the executable from web/: "templates/..." and "static/...".
// The table is generated at build time (web/CMakeLists.txt); nothing is read from disk at run time.
#pragma once

#include "http/embedded_fs.h"

namespace palisor::web {

// The whole embedded tree.
const http::EmbeddedFS& FS();

}  // namespace palisor::web
