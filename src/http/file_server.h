// The static file server over an EmbeddedFS: content type by extension, Content-Length, a strong
// ETag with If-None-Match (304), single byte ranges (206), a directory's index.html (with a 301
// adding the trailing slash), "404 page not found" for anything missing and for a directory
// without index.html: no directory is ever listed.
// No caching headers and no modification time are sent.
//
//   router.handlePrefix("GET", "/static/", http::StripPrefix("/static/", http::FileServer(statics)));
#pragma once

#include <string>
#include <string_view>

#include "http/embedded_fs.h"
#include "http/response.h"

namespace palisor::http {

// Serves the files of `fs` at the request path ("/css/app.css" opens "css/app.css").
Handler FileServer(EmbeddedFS fs);

// Removes `prefix` from the request path before calling `next`; a path without it gets 404.
Handler StripPrefix(std::string prefix, Handler next);

// The content type for a file name by its extension ("" when unknown).
std::string_view contentTypeByExtension(std::string_view name);

}  // namespace palisor::http
