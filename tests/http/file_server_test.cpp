// The embedded tree (read, glob, sub), content types, and the static file server over it.
#include <gtest/gtest.h>

#include <array>

#include "http/content_type.h"
#include "http/embedded_fs.h"
#include "http/file_server.h"
#include "http/recorder.h"
#include "web/fs.h"

namespace palisor::http {
namespace {

// Sorted by path, as the generated table is.
constexpr std::array<EmbeddedFile, 7> Files{{
    {"static/css/app.css", "body{}", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"static/img/logo.svg", "<svg/>", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
    {"static/js/tables.js", "0123456789", "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},
    {"static/readme", "plain words", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"},
    {"templates/layouts/base.html", "L", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
    {"templates/pages/b.html", "B", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"templates/pages/a.html", "A", "0000000000000000000000000000000000000000000000000000000000000000"},
}};

// The last two are out of order on purpose in the literal above; the table must be sorted.
const std::vector<EmbeddedFile>& sortedFiles() {
    // The list is built on the first call and lives until the program ends, so the trees made in
    // different tests work on the same entries.
    static const std::vector<EmbeddedFile> files = [] {
        // The constexpr array cannot be sorted in place, so its entries are copied first.
        std::vector<EmbeddedFile> v(Files.begin(), Files.end());
        std::sort(v.begin(), v.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
        return v;
    }();
    return files;
}

EmbeddedFS tree() { return EmbeddedFS(sortedFiles()); }

TEST(EmbeddedFS, ReadGlobSub) {
    EmbeddedFS fs = tree();
    EXPECT_EQ(*fs.read("static/css/app.css"), "body{}");
    // A directory has no entry of its own, so reading one fails just like a missing file, with the
    // path in the message.
    EXPECT_EQ(fs.read("static/css").error().text(), "open static/css: file does not exist");
    // The path would lead to an existing file if ".." were resolved. It is refused as written
    // instead.
    EXPECT_FALSE(fs.read("static/../static/css/app.css").ok());
    EXPECT_EQ(*fs.glob("templates/pages/*.html"),
              (std::vector<std::string>{"templates/pages/a.html", "templates/pages/b.html"}));
    // "*" does not cross a slash, so the files one level down are not found. Finding nothing is an
    // empty list, not an error, unlike the malformed pattern below.
    EXPECT_TRUE(fs.glob("templates/*.html")->empty());
    EXPECT_EQ(fs.glob("templates/[").error().text(), "syntax error in pattern");
    // Directories exist only through the paths of the files below them.
    EXPECT_TRUE(fs.isDir("static/css"));
    EXPECT_FALSE(fs.isDir("static/readme"));
    auto statics = fs.sub("static");
    ASSERT_TRUE(statics.ok());
    EXPECT_EQ(*statics->read("js/tables.js"), "0123456789");
    // Paths in a subtree are relative to it, so the full path no longer finds the file.
    EXPECT_FALSE(statics->read("static/js/tables.js").ok());
    EXPECT_FALSE(fs.sub("nothing").ok());
    // A file cannot be the root of a subtree, even though its path exists.
    EXPECT_FALSE(fs.sub("static/readme").ok());
}

TEST(EmbeddedFS, PatternMatching) {
    struct Case {
        std::string pattern, name;
        bool match;
    };
    // With several stars the matcher has to try different lengths: in "xaxxb" the first star takes
    // "x" and the second "xx". In "xaxxbc" the "c" is left over after the final "b", so it fails.
    // A star may match nothing, while an empty pattern does not match a name with text in it.
    for (const Case& c : std::vector<Case>{{"*.html", "a.html", true},
                                           {"*.html", "a/b.html", false},
                                           {"*/*.html", "pages/b.html", true},
                                           {"a*c", "abc", true},
                                           {"a*c", "a/c", false},
                                           {"*a*b", "xaxxb", true},
                                           {"*a*b", "xaxxbc", false},
                                           {"**", "", true},
                                           {"exact", "exact", true},
                                           {"exact", "exac", false},
                                           {"", "x", false}}) {
        auto m = matchPattern(c.pattern, c.name);
        ASSERT_TRUE(m.ok()) << c.pattern;
        EXPECT_EQ(*m, c.match) << c.pattern << " " << c.name;
    }
    // The other shell wildcards are refused, whatever the name.
    for (const char* refused : {"a?c", "[a-c]x", "\\*", "x["}) {
        // "x[" cannot match "abc" from its first letter on, yet it must still be an error and not
        // a plain mismatch, so the whole pattern is checked for syntax.
        auto m = matchPattern(refused, "abc");
        ASSERT_FALSE(m.ok()) << refused;
        EXPECT_EQ(m.error().text(), "syntax error in pattern");
    }
}

TEST(EmbeddedFS, GeneratedTreeHoldsTheStyleSheet) {
    // This is the tree built into the program, not the small one above, so the checks hold to
    // properties that survive a change of its files.
    const EmbeddedFS& fs = web::FS();
    EXPECT_TRUE(fs.read("static/css/app.css").ok());
    auto files = fs.files();
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
    // A SHA-256 written in hex is 64 characters long, and the file server's tags are cut from it.
    for (const auto& f : files) EXPECT_EQ(f.sha256.size(), 64U) << f.path;
}

ResponseRecorder serve(std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The prefix is removed with its trailing slash, so the file server sees "css/app.css",
    // relative to the static subtree. tree() is a temporary that ends with this statement, while
    // the handler is called further down, so the handler must not depend on that object.
    Handler h = StripPrefix("/static/", FileServer(*tree().sub("static")));
    auto r = Request::make(std::move(method), target);
    // ASSERT_TRUE needs a function returning void, so a target that does not parse is recorded
    // here but does not stop the helper. Tests should pass targets that parse.
    EXPECT_TRUE(r.ok());
    for (auto& [k, v] : headers) r->headers().set(k, v);
    ResponseRecorder w;
    h(w, *r);
    return w;
}

TEST(FileServer, ServesFileWithTypeLengthAndTag) {
    struct Case {
        std::string target, type;
    };
    // The readme has no extension, so its type has to come from its content.
    for (const Case& c : std::vector<Case>{{"/static/css/app.css", "text/css; charset=utf-8"},
                                           {"/static/js/tables.js", "text/javascript; charset=utf-8"},
                                           {"/static/img/logo.svg", "image/svg+xml"},
                                           {"/static/readme", "text/plain; charset=utf-8"}}) {
        ResponseRecorder w = serve("GET", c.target);
        EXPECT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(w.headers().get("Content-Type"), c.type) << c.target;
        EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(w.body().size()));
        // The tag is 32 characters of the file's hash between two quotes.
        EXPECT_EQ(w.headers().get("ETag").size(), 34U);
        // The entries carry a path, content and a hash but no time, so the tag is what a client
        // can check a copy against.
        EXPECT_FALSE(w.headers().has("Last-Modified"));
        EXPECT_FALSE(w.headers().has("Cache-Control"));
    }
    EXPECT_EQ(serve("GET", "/static/css/app.css").body(), "body{}");
    EXPECT_EQ(serve("GET", "/static/css/app.css").headers().get("ETag"), "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"");
}

TEST(ContentType, ByExtensionThenByContent) {
    struct Case {
        std::string_view name, type;
    };
    // The extension is compared without regard to case. The dot in "a.b/readme" belongs to the
    // directory and gives no extension. An unknown one yields an empty string, which leaves the
    // choice to the content.
    for (const Case& c : std::vector<Case>{{"css/app.css", "text/css; charset=utf-8"},
                                           {"js/TABLES.JS", "text/javascript; charset=utf-8"},
                                           {"a.b/readme", ""},
                                           {"archive.tar", ""}}) {
        EXPECT_EQ(contentTypeByExtension(c.name), c.type) << c.name;
    }
    struct Sniff {
        std::string body;
        std::string_view type;
    };
    // That makes 512 bytes, ending in the first half of a two-byte character. A character cut off
    // at the very end must not turn text into binary.
    std::string cutRune = std::string(511, 'a') + "\xc3";
    // Leading spaces and the case of a tag do not hide HTML. A NUL byte or invalid UTF-8 makes the
    // content binary, and an empty body counts as text. The string with the NUL needs its length
    // given, as it would otherwise end at "a".
    for (const Sniff& c : std::vector<Sniff>{{"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
                                             {"<P>hello", "text/html; charset=utf-8"},
                                             {"plain words\n", "text/plain; charset=utf-8"},
                                             {"caf\xc3\xa9", "text/plain; charset=utf-8"},
                                             {cutRune, "text/plain; charset=utf-8"},
                                             {std::string("a\0b", 3), "application/octet-stream"},
                                             {"\xff\xfe binary", "application/octet-stream"},
                                             {"", "text/plain; charset=utf-8"}}) {
        EXPECT_EQ(detectContentType(c.body), c.type) << c.body;
    }
}

TEST(FileServer, ConditionalRequestsAndNoRanges) {
    std::string tag = "\"cccccccccccccccccccccccccccccccc\"";
    // The header may list several tags. The matching one comes second, so the whole list has to be
    // searched.
    ResponseRecorder notModified = serve("GET", "/static/js/tables.js", {{"If-None-Match", "\"x\", " + tag}});
    EXPECT_EQ(notModified.status(), 304);
    EXPECT_EQ(notModified.body(), "");
    EXPECT_FALSE(notModified.headers().has("Content-Type"));
    EXPECT_EQ(serve("GET", "/static/js/tables.js", {{"If-None-Match", "\"other\""}}).status(), 200);

    // Ranges are not offered: any Range header gets the whole file.
    for (const char* range : {"bytes=2-4", "bytes=-3", "bytes=20-30", "lines=1"}) {
        // The body is 10 bytes long, so bytes=20-30 lies outside it, and "lines" is not a byte
        // unit. Neither may bring an error status, because the header is ignored.
        ResponseRecorder whole = serve("GET", "/static/js/tables.js", {{"Range", range}});
        EXPECT_EQ(whole.status(), 200) << range;
        EXPECT_EQ(whole.body(), "0123456789") << range;
        EXPECT_FALSE(whole.headers().has("Content-Range")) << range;
        EXPECT_FALSE(whole.headers().has("Accept-Ranges")) << range;
    }
}

TEST(FileServer, HeadHasHeadersButNoBody) {
    ResponseRecorder w = serve("HEAD", "/static/css/app.css");
    EXPECT_EQ(w.status(), 200);
    // The length is that of "body{}", which a GET would send, although nothing is sent here.
    EXPECT_EQ(w.headers().get("Content-Length"), "6");
    EXPECT_EQ(w.body(), "");
}

// Only a file's exact path is served: a directory (with or without the trailing slash), a file
// name with one, an irregular path or a missing file is "404 page not found".
TEST(FileServer, DirectoriesAndMissingFiles) {
    // The query is not part of the path, so "/static/js/?x=1" is still a directory. Doubled
    // slashes and "." are not tidied up, even where that would lead to a real file.
    for (const char* directory : {"/static/", "/static/css/", "/static/css", "/static/js/?x=1", "/static/css/app.css/",
                                  "/static/css//app.css", "/static/./css/app.css", "/static/index.html"}) {
        ResponseRecorder w = serve("GET", directory);
        EXPECT_EQ(w.status(), 404) << directory;
        EXPECT_EQ(w.body(), "404 page not found\n") << directory;
    }
    ResponseRecorder missing = serve("GET", "/static/css/none.css");
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), "404 page not found\n");
    // The target exists in the full tree, but ".." does not lead out of the static part.
    EXPECT_EQ(serve("GET", "/static/../templates/pages/a.html").status(), 404);
    // A path without the prefix gets a 404 before any file is looked up.
    EXPECT_EQ(serve("GET", "/elsewhere").status(), 404);
}

}  // namespace
}  // namespace palisor::http
