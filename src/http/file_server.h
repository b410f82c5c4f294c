// The static file handler over an EmbeddedFS, sized for what the pages load (style sheets and
// scripts): a file by its exact path, its content type by extension, Content-Length, a strong
// ETag with If-None-Match (304), HEAD without the body. Anything else is "404 page not found":
// directories, names with a trailing slash, "." or ".." segments, missing files. Ranges are not
// offered (no Accept-Ranges; a Range header gets the whole file) and no directory is listed.
// No caching headers and no modification time are sent.
//
//   router.handlePrefix("GET", "/static/", http::StripPrefix("/static/", http::FileServer(statics)));
#pragma once

#include <string>

#include "http/embedded_fs.h"
#include "http/response.h"

namespace palisor::http {

// Serves the files of `fs` at the request path ("/css/app.css" or "css/app.css" opens
// "css/app.css").
Handler FileServer(EmbeddedFS fs);

// Removes `prefix` from the request path before calling `next`; a path without it gets 404.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace palisor::http
