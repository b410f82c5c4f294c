// Page renderer and the template function map.
#include "handlers/renderer.h"

#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "base/text.h"
#include "handlers/format.h"
#include "handlers/metrics_bars.h"

namespace palisor::handlers {
namespace {

// Page keys rendered with the bare layout; every other page uses the full one.
const std::set<std::string, std::less<>>& bareLayoutPages() {
    // A page missing from this set still gets a layout, the full one, so a new page that must show
    // nothing of a session has to be named here by its key, not by its file name.
    static const std::set<std::string, std::less<>> pages{"login"};
    return pages;
}

constexpr std::string_view FullLayout = "templates/layouts/base.html";
constexpr std::string_view BareLayout = "templates/layouts/base_bare.html";
constexpr std::string_view PagesPattern = "templates/pages/*.html";

// The last element of a slash-separated path: trailing slashes ignored, "." for an empty path,
// "/" for a path of slashes only.
std::string_view baseName(std::string_view path) {
    // The empty path is answered before slashes are stripped, because an empty view after the loop
    // means the path was slashes only. "a/b//" is cut to "a/b" and gives "b", while "//" is cut to
    // nothing and gives "/".
    if (path.empty()) return ".";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    size_t slash = path.rfind('/');
    // The result is a view into the caller's path, or a literal, so it must not outlive that
    // path's storage.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Argument checks of the host functions; the messages name the function and the position.
Status expectArgs(std::string_view fn, std::span<const tmpl::Value> args, size_t count) {
    // Callers run this before they index the arguments, since a span does not check its bounds.
    if (args.size() != count) {
        return Error(fmt::format("{}: wrong number of args: got {}, want {}", fn, args.size(), count));
    }
    return Ok();
}

// Position counts from zero, as the index into the arguments does, and the message counts from
// one: a bad args[1] is reported as argument 2.
Result<int64_t> intArg(std::string_view fn, const tmpl::Value& v, size_t position) {
    if (!v.isInt()) return Error(fmt::format("{}: argument {} is not an integer", fn, position + 1));
    return v.asInt();
}

Result<std::string> textArg(std::string_view fn, const tmpl::Value& v, size_t position) {
    if (!v.isText()) return Error(fmt::format("{}: argument {} is not a string", fn, position + 1));
    return v.asString();
}

Result<bool> boolArg(std::string_view fn, const tmpl::Value& v, size_t position) {
    if (!v.isBool()) return Error(fmt::format("{}: argument {} is not a boolean", fn, position + 1));
    return v.asBool();
}

// A function of one text argument giving text.
tmpl::Function textFunction(std::string name, std::string (*rule)(std::string_view)) {
    // The closure owns its name because the function map keeps it long after this call has
    // returned. The rule is a plain function pointer, so a lambda given for it must capture
    // nothing.
    return [name = std::move(name), rule](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs(name, args, 1));
        PALISOR_ASSIGN_OR_RETURN(std::string text, textArg(name, args[0], 0));
        return tmpl::Value(rule(text));
    };
}

// Reads its fields by name and checks nothing itself; the caller has already refused a value that
// is not a record.
crowdsec::AlertFilter alertFilterOf(const tmpl::Value& v) {
    crowdsec::AlertFilter f;
    f.Scenario = v.field("Scenario").asString();
    f.IP = v.field("IP").asString();
    f.Since = v.field("Since").asString();
    return f;
}

}  // namespace

// Cuts at the last dot of the base name alone, so dots in directory names do not matter and a name
// without a dot stays whole. The result is the key pages are rendered by:
// "templates/pages/login.html" gives "login", which also selects the bare layout.
std::string templateName(std::string_view path) {
    std::string_view base = baseName(path);
    size_t dot = base.rfind('.');
    return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

// Each function checks the number of its arguments first, then their types where it needs them,
// and returns the first mismatch as an Error instead of a value. The name in a message is written
// by hand beside the map key, so renaming a function means changing both.
tmpl::FuncMap buildFuncMap() {
    tmpl::FuncMap funcs;
    funcs["inc"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("inc", args, 1));
        PALISOR_ASSIGN_OR_RETURN(int64_t n, intArg("inc", args[0], 0));
        return tmpl::Value(n + 1);
    };
    funcs["dec"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("dec", args, 1));
        PALISOR_ASSIGN_OR_RETURN(int64_t n, intArg("dec", args[0], 0));
        return tmpl::Value(n - 1);
    };
    funcs["metricsBarHeader"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("metricsBarHeader", args, 1));
        return tmpl::Value(MetricsBarHeader(args[0]));
    };
    funcs["metricsBar"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("metricsBar", args, 2));
        return MetricsBar(args[0], args[1]);
    };
    funcs["alertsPageURL"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("alertsPageURL", args, 4));
        if (!args[0].isRecord()) return Error("alertsPageURL: argument 1 is not a filter");
        PALISOR_ASSIGN_OR_RETURN(int64_t page, intArg("alertsPageURL", args[1], 1));
        PALISOR_ASSIGN_OR_RETURN(bool next, boolArg("alertsPageURL", args[2], 2));
        PALISOR_ASSIGN_OR_RETURN(bool showUpdates, boolArg("alertsPageURL", args[3], 3));
        return tmpl::Value(alertsPageURL(alertFilterOf(args[0]), page, next, showUpdates));
    };
    funcs["dict"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        // An even count keeps args[i + 1] in range for every key below. No arguments at all pass
        // the check and give an empty map.
        if (args.size() % 2 != 0) return Error("dict: odd number of arguments");
        std::map<std::string, tmpl::Value> entries;
        for (size_t i = 0; i < args.size(); i += 2) {
            if (!args[i].isString()) return Error(fmt::format("dict: key {} is not a string", args[i].print()));
            // A key given twice keeps its last value: "a" 1 "a" 2 gives a map with one entry, 2.
            entries[args[i].asString()] = args[i + 1];
        }
        return tmpl::Value::map(std::move(entries));
    };
    funcs["decisionBadgeClass"] = textFunction("decisionBadgeClass", decisionBadgeClass);
    funcs["originBadgeClass"] = textFunction("originBadgeClass", originBadgeClass);
    funcs["hubStatusClass"] = textFunction("hubStatusClass", hubStatusClass);
    // Engine times: the absolute time with its zone, and the relative forms counted from the
    // moment the page is rendered.
    funcs["utcTime"] = textFunction("utcTime", utcTimeText);
    // The clock is read inside the lambda, on every call. Reading it while the map is built would
    // freeze it at start-up, and a captured time would not convert to the function pointer that
    // textFunction takes.
    funcs["ago"] = textFunction("ago", [](std::string_view t) { return relativeTimeText(t, crowdsec::engineNow()); });
    funcs["timeLeft"] =
        textFunction("timeLeft", [](std::string_view t) { return timeLeftText(t, crowdsec::engineNow()); });
    funcs["safeHTML"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("safeHTML", args, 1));
        PALISOR_ASSIGN_OR_RETURN(std::string text, textArg("safeHTML", args[0], 0));
        // The text becomes an HTML value unchanged, with no escaping here, so a template may pass
        // only markup whose variable parts are already escaped.
        return tmpl::Value::html(std::move(text));
    };
    funcs["boolIcon"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("boolIcon", args, 1));
        PALISOR_ASSIGN_OR_RETURN(bool b, boolArg("boolIcon", args[0], 0));
        return tmpl::Value(boolIcon(b));
    };
    funcs["truncate"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("truncate", args, 2));
        PALISOR_ASSIGN_OR_RETURN(std::string text, textArg("truncate", args[0], 0));
        PALISOR_ASSIGN_OR_RETURN(int64_t n, intArg("truncate", args[1], 1));
        // The cut can itself fail, and its error then becomes the error of the template function.
        PALISOR_ASSIGN_OR_RETURN(std::string cut, truncate(text, n));
        return tmpl::Value(std::move(cut));
    };
    funcs["join"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
        PALISOR_TRY(expectArgs("join", args, 2));
        // Null is accepted beside a list, so a list that was never set is not refused as a wrong
        // type.
        if (!args[0].isList() && !args[0].isNull()) return Error("join: argument 1 is not a list");
        PALISOR_ASSIGN_OR_RETURN(std::string separator, textArg("join", args[1], 1));
        std::vector<std::string> items;
        for (const tmpl::Value& item : args[0].items()) {
            // One element that is not text fails the whole call; nothing is skipped or converted.
            if (!item.isText()) return Error("join: list element is not a string");
            items.push_back(item.asString());
        }
        return tmpl::Value(join(items, separator));
    };
    return funcs;
}

Result<std::shared_ptr<Renderer>> NewRenderer(const http::EmbeddedFS& fsys) {
    auto renderer = std::make_shared<Renderer>();
    // Filled before any page is added, because add hands this map to every template set.
    renderer->funcMap = buildFuncMap();

    auto pages = fsys.glob(PagesPattern);
    if (!pages) return Error::wrap("renderer: glob pages", pages.error());
    // A pattern that matches nothing is an error here, so start-up cannot succeed with a renderer
    // that has no pages.
    if (pages->empty()) return Error("renderer: no page templates found");

    // Builds one page's set and stores it under the key. Every failure goes through fail, which
    // puts the key in the message, and a set is stored only after all its steps have succeeded.
    auto add = [&](const std::string& key, const std::string& path, std::string_view layout) -> Status {
        auto fail = [&](const Error& cause) { return Error::wrap(fmt::format("renderer: parse {}", key), cause); };
        tmpl::Set set{std::string(baseName(path))};
        // The functions go in before either text is parsed, and both texts go into the same set
        // before finalize, which thus works on layout and page together.
        if (Status s = set.setFuncs(renderer->funcMap); !s) return fail(s.error());
        auto layoutText = fsys.read(layout);
        if (!layoutText) return fail(layoutText.error());
        if (Status s = set.parse(layout, *layoutText); !s) return fail(s.error());
        auto pageText = fsys.read(path);
        if (!pageText) return fail(pageText.error());
        if (Status s = set.parse(path, *pageText); !s) return fail(s.error());
        // Escaping is fixed here, once, so that a template fault stops start-up.
        if (Status s = set.finalize(); !s) return fail(s.error());

        // The Page is built in place because its atomic member can be neither copied nor moved. A
        // key already present keeps its first entry. The set is moved from here and must not be
        // used afterwards.
        renderer->templates.try_emplace(key, std::move(set));
        log::debug(fmt::format("renderer: registered template {} (layout: {})", quote(key), baseName(layout)));
        return Ok();
    };
    for (const std::string& path : *pages) {
        std::string key = templateName(path);
        // The key alone decides the layout: "login" is in the set and gets the bare one,
        // "dashboard" is not and gets the full one. A failure leaves NewRenderer at once, and the
        // renderer filled so far is dropped.
        PALISOR_TRY(add(key, path, bareLayoutPages().count(key) != 0 ? BareLayout : FullLayout));
        // The error page answers requests without a session too, in the frame that shows nothing
        // of one.
        if (key == ErrorPage) PALISOR_TRY(add(std::string(BareErrorPage), path, BareLayout));
    }
    // From here on the map is only read, through const methods, so requests can share the renderer
    // without a lock; the sizes that still change are atomic.
    return renderer;
}

Status Renderer::executeSized(std::string& out, const Page& page, const tmpl::Value& data) {
    // Relaxed order is enough because the size is only a hint that no other data depends on. When
    // requests race, a stale value costs at most a regrown buffer. After a page of 40000 bytes,
    // the next call reserves 45000 beyond what the buffer already holds.
    size_t last = page.lastSize.load(std::memory_order_relaxed);
    // A little more than last time: the next page rarely reads exactly as long.
    out.reserve(out.size() + last + last / 8);
    // The caller's buffer may already hold text, so the page's own size is the growth from here,
    // not the final length.
    size_t before = out.size();
    Status executed = page.set.execute(out, data);
    // A failed execution may have stopped part-way, so its length is not recorded as the page's
    // size. What it left in the buffer is for the caller to discard.
    if (executed) page.lastSize.store(out.size() - before, std::memory_order_relaxed);
    return executed;
}

Status Renderer::execute(std::string& out, std::string_view name, const tmpl::Value& data) const {
    // The map's transparent comparison finds a string view without building a string for it.
    auto it = templates.find(name);
    if (it == templates.end()) return Error(fmt::format("template {} not found", quote(name)));
    return executeSized(out, it->second, data);
}

void Renderer::Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                      http::StatusCode status) const {
    auto it = templates.find(name);
    if (it == templates.end()) {
        http::PlainError(w, fmt::format("template {} not found", quote(name)), http::StatusCode::InternalServerError);
        return;
    }
    std::string page;
    // The whole page is drawn before any status or header is set, so a failure can still be
    // answered with a clean 500.
    Status executed = executeSized(page, it->second, data);
    // The page is handed over whole: the writer keeps it rather than a copy.
    if (startAnswer(w, name, executed, status)) w.writeOwned(std::move(page));
}

void Renderer::Send(http::ResponseWriter& w, std::string_view name, const Status& executed, std::string_view page,
                    http::StatusCode status) const {
    // The bytes belong to the caller, hence write and not writeOwned. When the execution failed
    // they are ignored, and the name serves only the log line.
    if (startAnswer(w, name, executed, status)) w.write(page);
}

bool Renderer::startAnswer(http::ResponseWriter& w, std::string_view name, const Status& executed,
                           http::StatusCode status) {
    // The cause goes to the log alone and the client gets a general text. That reply is complete,
    // so on false the caller must write nothing more.
    if (!executed) {
        log::print(fmt::format("renderer: execute {}: {}", quote(name), executed.error().text()));
        http::PlainError(w, "internal server error", http::StatusCode::InternalServerError);
        return false;
    }
    // The type is set before writeHeader, since headers belong ahead of the status and body being
    // sent.
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(status);
    return true;
}

Status Renderer::executeFragment(std::string& out, std::string_view name, std::string_view block,
                                 const tmpl::Value& data) const {
    auto it = templates.find(name);
    // The end check comes first, as the iterator may be dereferenced only when the page exists. An
    // unknown page and a missing block give the same error, which names both.
    if (it == templates.end() || !it->second.set.has(block)) {
        return Error(fmt::format("template {} of {} not found", quote(block), quote(name)));
    }
    // Bypasses executeSized, because the recorded size is that of the whole page and a fragment's
    // would spoil it.
    return it->second.set.executeTemplate(out, block, data);
}

}  // namespace palisor::handlers
