// Renders a decisions-like page (layout with navigation, 50 table rows with links, confirm
// handlers and forms, a page script) and reports renders per second and heap allocations per
// render. Allocations are counted by replacing the global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "tmpl/template.h"

namespace {
// Running total of operator new calls since the process started. It is never reset, so each
// benchmark takes a snapshot and subtracts. Its constant initialisation makes it usable even when
// another static object allocates before main.
std::atomic<uint64_t> allocations{0};
}

// GCC pairs the malloc inside this operator new with the free in operator delete and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The replacement holds for the whole program, linked libraries included. The standard new[] and
// nothrow forms forward here and are counted; direct malloc calls and over-aligned allocations are
// not.
void* operator new(size_t size) {
    // Relaxed order is enough, since only the total matters and no other data is published through
    // the counter.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhausted memory, while operator new
    // must give a non-null pointer even for size 0. Hence at least one byte is requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both delete forms must hand it to free;
// the sized form can ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace palisor;

struct NavItem {
    std::string Path, Label, Icon;
    // When true, the layout draws a separator just before this item, not after it.
    bool Divider = false;
};
// Lists the members by name for reflection. The templates refer to fields by these same names, so
// a member added to the struct must be added here too or it is absent from the description.
BOOST_DESCRIBE_STRUCT(NavItem, (), (Path, Label, Icon, Divider))
struct FlashMessage {
    std::string Type, Message;
};
BOOST_DESCRIBE_STRUCT(FlashMessage, (), (Type, Message))
struct PageData {
    std::string CurrentPath, Title;
    std::vector<NavItem> Nav;
    FlashMessage Flash;
    bool CLIAvailable = true;
    int64_t PollInterval = 30;
    std::string CSRFToken;
};
BOOST_DESCRIBE_STRUCT(PageData, (), (CurrentPath, Title, Nav, Flash, CLIAvailable, PollInterval, CSRFToken))
struct Decision {
    int64_t ID;
    std::string Origin, Type, Scope, Value, Duration, Scenario;
};
BOOST_DESCRIBE_STRUCT(Decision, (), (ID, Origin, Type, Scope, Value, Duration, Scenario))
struct DecisionFilter {
    std::string Type;
};
BOOST_DESCRIBE_STRUCT(DecisionFilter, (), (Type))
struct DecisionsData : PageData {
    std::vector<Decision> Decisions;
    // Above 1 so that the page takes its "Previous" branch too: the links rendered are page=1 and
    // page=3.
    int64_t Page = 2;
    DecisionFilter Filter;
};
// PageData is named as a base so that inherited fields are described as well; the layout reads
// .Title, .Nav and .Flash from this same record.
BOOST_DESCRIBE_STRUCT(DecisionsData, (PageData), (Decisions, Page, Filter))

const char* Layout = R"HTML({{define "base"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{.Title}} — Palisor</title>
<link rel="stylesheet" href="/static/css/app.css">
</head>
<body>
<div style="display:flex;height:100vh;overflow:hidden">
<aside class="sidebar" id="sidebar">
  <div class="sidebar-logo"><div class="logo-icon"></div><span class="logo-name">Palisor</span></div>
  <nav class="sidebar-nav">
  {{range .Nav}}{{if .Divider}}<div class="nav-divider"></div>{{end}}
    <a href="{{.Path}}" class="nav-item{{if eq $.CurrentPath .Path}} nav-item--active{{end}}"><span class="nav-icon">{{safeHTML .Icon}}</span>{{.Label}}</a>
  {{end}}
  </nav>
  <div class="sidebar-footer">
    {{if .CLIAvailable}}<span class="cli-badge cli-badge--ok">cscli: available</span>{{else}}<span class="cli-badge cli-badge--warn">cscli: unavailable</span>{{end}}
    <form method="POST" action="/logout" style="margin-top:10px"><input type="hidden" name="_csrf" value="{{.CSRFToken}}"><button type="submit" class="btn-ghost-sm" style="width:100%;text-align:center;padding:6px 0">Sign out</button></form>
  </div>
</aside>
<div class="sidebar-overlay" id="sidebar-overlay"></div>
<div style="flex:1;display:flex;flex-direction:column;overflow:hidden">
<header class="topbar"><button class="topbar-menu-btn" id="menu-btn" aria-label="Toggle sidebar">=</button>
<div class="topbar-breadcrumb"><span class="topbar-page">{{.Title}}</span></div>
<span id="health-badge" class="status-pill status-pill--loading"><span class="status-dot"></span>checking</span></header>
{{if .Flash.Message}}<div id="flash-msg" class="flash flash--{{.Flash.Type}}"><span class="flash-text">{{.Flash.Message}}</span><button class="flash-close" onclick="document.getElementById('flash-msg').remove()">dismiss</button></div>{{end}}
<main style="flex:1;overflow-y:auto;padding:20px">{{template "content" .}}</main>
</div></div>
<script>
document.body.classList.add('ready');
var _pollInterval = {{.PollInterval}};
function checkHealth() { fetch('/api/v1/health').then(function (r) { return r.json(); }).catch(function () {}); }
checkHealth(); setInterval(checkHealth, 30000);
</script>
{{block "scripts" .}}{{end}}
</body>
</html>{{end}})HTML";

const char* Page = R"HTML({{template "base" .}}
{{define "content"}}
<div class="panel"><div class="panel-header"><span class="panel-title">Active decisions</span></div>
<form method="POST" action="/decisions/delete"><input type="hidden" name="_csrf" value="{{.CSRFToken}}">
<table class="data-table" id="decisions"><thead><tr><th><input type="checkbox" id="select-all"></th><th>ID</th><th>Origin</th><th>Type</th><th>Scope:Value</th><th>Duration</th><th>Scenario</th><th></th></tr></thead>
<tbody>
{{range .Decisions}}<tr>
<td><input type="checkbox" name="ids" value="{{.ID}}"></td>
<td style="color:var(--muted)">{{.ID}}</td>
<td><span class="badge {{originBadgeClass .Origin}}">{{.Origin}}</span></td>
<td><span class="badge {{decisionBadgeClass .Type}}">{{.Type}}</span></td>
<td><a href="/alerts?ip={{.Value}}&amp;scope={{.Scope}}">{{.Scope}}:{{.Value}}</a></td>
<td>{{.Duration}}</td>
<td title="{{.Scenario}}">{{.Scenario}}</td>
<td><button type="submit" class="btn-danger-sm" formaction="/decisions/delete?id={{.ID}}" onclick="return confirm('Delete decision {{.ID}} for {{.Value}}?')">Delete</button></td>
</tr>
{{end}}</tbody></table></form>
<div class="pagination">{{if gt .Page 1}}<a class="btn-ghost" href="/decisions?page={{dec .Page}}&type={{.Filter.Type}}">Previous</a>{{end}}<a class="btn-ghost" href="/decisions?page={{inc .Page}}&type={{.Filter.Type}}">Next</a></div>
</div>
{{end}}
{{define "scripts"}}<script>
document.getElementById('select-all').addEventListener('change', function (e) {
  document.querySelectorAll('input[name=ids]').forEach(function (c) { c.checked = e.target.checked; });
});
var pageTitle = "{{.Title}}";
</script>{{end}}
)HTML";

// Each function reads a[0] directly, so a template has to pass at least one argument.
tmpl::FuncMap funcs() {
    tmpl::FuncMap f;
    f["inc"] = [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> { return tmpl::Value(a[0].asInt() + 1); };
    f["dec"] = [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> { return tmpl::Value(a[0].asInt() - 1); };
    // Marks the string as finished HTML, so the SVG icon reaches the page as markup instead of
    // escaped text. Only markup fixed in the program, like that icon, belongs here.
    f["safeHTML"] = [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
        return tmpl::Value::html(a[0].asString());
    };
    f["decisionBadgeClass"] = [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
        return tmpl::Value(a[0].asString() == "ban" ? "badge-red" : "badge-gray");
    };
    f["originBadgeClass"] = [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
        return tmpl::Value(a[0].asString() == "crowdsec" ? "badge-cyan" : "badge-gray");
    };
    return f;
}

DecisionsData pageData() {
    DecisionsData d;
    // Equals the second navigation path, so exactly one of the seven links gets the active class.
    d.CurrentPath = "/decisions";
    d.Title = "Decisions";
    const char* icon =
        R"(<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="3" width="7" height="7"/><rect x="14" y="3" width="7" height="7"/></svg>)";
    const char* paths[] = {"/", "/decisions", "/alerts", "/bouncers", "/machines", "/hub", "/metrics-ui"};
    const char* labels[] = {"Dashboard", "Decisions", "Alerts", "Bouncers", "Machines", "Hub", "Metrics"};
    // The bound must match the length of both arrays. Separators fall before Bouncers (3) and Hub
    // (5).
    for (int i = 0; i < 7; ++i) d.Nav.push_back({paths[i], labels[i], icon, i == 3 || i == 5});
    // A non-empty message makes the layout render its flash banner.
    d.Flash = {"success", "2 decision(s) deleted"};
    d.CSRFToken = "dG9rZW4tdG9rZW4tdG9rZW4tdG9rZW4";
    d.Filter.Type = "ban";
    for (int i = 0; i < 50; ++i) {
        // The remainders mix the badge branches: row 0 is cscli/captcha, row 1 crowdsec/ban, and
        // over 50 rows 17 are cscli and 13 captcha. The angle brackets in the scenario, such as
        // "<7>", give the escaper work in both the title attribute and the cell text.
        d.Decisions.push_back({1000 + i, i % 3 == 0 ? "cscli" : "crowdsec", i % 4 == 0 ? "captcha" : "ban", "Ip",
                               "192.168.1." + std::to_string(i), "3h59m" + std::to_string(i) + "s",
                               "crowdsecurity/ssh-bf <" + std::to_string(i) + ">"});
    }
    return d;
}

tmpl::Set& pageSet() {
    // Built once, on the first call, and then shared by both benchmarks. They call this before
    // taking their allocation snapshot, so parsing is not counted.
    static tmpl::Set set = [] {
        tmpl::Set s("decisions.html");
        // Functions are registered before the templates that name them, and the chain stops at the
        // first failure. The page comes after the layout, supplying the "content" it calls and a
        // "scripts" body for its empty block.
        if (!s.setFuncs(funcs()).ok() || !s.parse("templates/layouts/base.html", Layout).ok() ||
            !s.parse("templates/pages/decisions.html", Page).ok()) {
            std::fprintf(stderr, "bench_tmpl: templates do not parse\n");
            std::abort();
        }
        // Runs once both templates are in the set, since each refers to definitions in the other.
        Status f = s.finalize();
        if (!f) {
            std::fprintf(stderr, "bench_tmpl: %s\n", f.error().text().c_str());
            std::abort();
        }
        return s;
    }();
    return set;
}

// Rendering only: the data is converted once.
void BM_RenderDecisionsPage(benchmark::State& state) {
    tmpl::Set& set = pageSet();
    // Converted before the snapshot, so these allocations stay out of the result.
    tmpl::Value data = tmpl::toValue(pageData());
    std::string out;
    size_t bytes = 0;
    uint64_t before = allocations.load();
    for (auto _ : state) {
        // Clearing keeps the capacity, so the buffer grows in the first render and later ones
        // reuse it.
        out.clear();
        Status s = set.execute(out, data);
        // Marks the run as failed but does not leave the function; the rest of this loop body
        // still runs.
        if (!s) state.SkipWithError(s.error().text().c_str());
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    uint64_t allocs = allocations.load() - before;
    // kIsRate divides the count by the measured time: 10000 renders in 0.5 s report 20000.
    state.counters["renders/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // An average over the whole loop, so the first render's buffer growth is spread thin: 3000
    // allocations in 1000 renders give 3.
    state.counters["allocs/render"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderDecisionsPage);

// Conversion of the page record plus rendering, as a request handler does it.
void BM_ConvertAndRender(benchmark::State& state) {
    tmpl::Set& set = pageSet();
    DecisionsData page = pageData();
    uint64_t before = allocations.load();
    for (auto _ : state) {
        // A fresh string each time, unlike the benchmark above, so buffer growth is paid and
        // counted in every iteration.
        std::string out;
        // Takes the record itself, not a prepared tmpl::Value, so the conversion is repeated
        // inside the timed loop.
        Status s = set.execute(out, page);
        if (!s) state.SkipWithError(s.error().text().c_str());
        benchmark::DoNotOptimize(out.data());
    }
    uint64_t allocs = allocations.load() - before;
    state.counters["renders/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/render"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvertAndRender);

}  // namespace

BENCHMARK_MAIN();
