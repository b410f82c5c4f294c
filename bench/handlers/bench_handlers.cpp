// The dashboard's costs: rendering the page with 10 decisions and 10 alerts, and the status
// counters (Stats) over a fake engine holding 5000 alerts: the first call, which reads the whole
// index in pages of 100, and a later poll, which reuses the shared snapshot. The charts: the whole
// page through the chain (charts included), the charts computed from the 5000-alert index, the
// page rendered with and without them, the section on the usual new version (one alert more than
// the one it drew) and at a later moment (an hour's edge passed), and the poll's charts fragment;
// from these, the page without its charts. The page viewed once per new alert, with and without
// its charts, view for view in turn (each view's update reads the alert and makes a new version,
// whose charts the snapshot's thread draws). Next to them: the
// time the fake takes to serve one 5000-alert answer (about 16 MB) twice at once and one bare
// simdjson parse of it, the cost of the old way of counting; the peak memory of a first Stats
// call against that answer's bytes; and a 50,000-decision download written in chunks.
//
//   build/release/bench/handlers/bench_handlers [path/to/answer.json] [benchmark flags]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "app/front.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "crowdsec/lapi.h"
#include "fakes/fake_engine.h"
#include "fakes/fake_lapi.h"
#include "handlers/dashboard.h"
#include "handlers/dashboard_charts.h"
#include "handlers/export.h"
#include "handlers/helpers.h"
#include "handlers/renderer.h"
#include "http/recorder.h"
#include "middleware/session.h"
#include "web/fs.h"

namespace {

using namespace palisor;

std::string answer;                           // one 5000-alert answer
std::unique_ptr<fakes::FakeLAPI> lapi;        // serves `answer` to any listing
std::unique_ptr<fakes::FakeLAPI> engineLapi;  // the fake engine's
std::unique_ptr<fakes::FakeEngine> engine;    // 5000 alerts of the last week
std::shared_ptr<const handlers::Renderer> renderer;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    in.seekg(0, std::ios::end);
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// ---- Dashboard render ----------------------------------------------------------------------

handlers::DashboardData dashboardData() {
    handlers::DashboardData data;
    data.CurrentPath = "/";
    data.Title = "Dashboard";
    data.Nav = handlers::SidebarNav();
    data.CLIAvailable = true;
    data.PollInterval = 15;
    data.CSRFToken = "0123456789abcdef0123456789abcdef";
    for (int i = 0; i < 10; ++i) {
        crowdsec::Decision d;
        d.ID = i + 1;
        d.Origin = i % 2 ? "crowdsec" : "cscli";
        d.Type = i % 3 ? "ban" : "captcha";
        d.Scope = "Ip";
        d.Value = fmt::format("198.51.100.{}", i + 1);
        d.Until = "2026-12-20T08:48:44.123456789Z";
        data.RecentDecisions.push_back(d);
        crowdsec::AlertRow a;
        a.ID = i + 1;
        a.Scenario = "crowdsecurity/http-crawl-non_statics";
        a.Source.Value = d.Value;
        a.EventsCount = 6;
        a.StartAt = "2026-12-20 04:48:44 +0000 UTC";
        data.RecentAlerts.push_back(a);
    }
    return data;
}

// The page record converted and rendered into the response, as the handler does it.
void renderPage(benchmark::State& state, const handlers::DashboardPageData& data) {
    size_t bytes = 0;
    for (auto _ : state) {
        http::ResponseRecorder w;
        renderer->Render(w, "dashboard", data);
        if (w.status() != 200) state.SkipWithError("render failed");
        bytes = w.body().size();
        benchmark::DoNotOptimize(w.body().data());
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

void DashboardRender(benchmark::State& state) {
    // Without charts: no section at all.
    handlers::DashboardPageData data;
    static_cast<handlers::DashboardData&>(data) = dashboardData();
    renderPage(state, data);
}
BENCHMARK(DashboardRender)->Unit(benchmark::kMicrosecond);

// ---- Downloads -----------------------------------------------------------------------------

// A writer that only counts, as the socket would take the chunks.
class CountingWriter final : public http::ResponseWriter {
public:
    http::Headers& header() override { return fields; }
    void writeHeader(http::StatusCode) override {}
    bool write(std::string_view bytes) override {
        total += bytes.size();
        largest = std::max(largest, bytes.size());
        return true;
    }
    http::Headers fields;
    size_t total = 0;
    size_t largest = 0;
};

// A 50,000-decision CSV or JSON download written through TableExport: the time per file, its
// bytes and the largest chunk handed to the writer.
void ExportDecisions(benchmark::State& state) {
    auto format = state.range(0) == 0 ? handlers::ExportFormat::Csv : handlers::ExportFormat::Json;
    const std::vector<handlers::ExportColumn> columns = {{"ID", "id", handlers::CellKind::Number},
                                                         {"Value", "value"},
                                                         {"Type", "type"},
                                                         {"Scope", "scope"},
                                                         {"Origin", "origin"},
                                                         {"Scenario", "scenario"},
                                                         {"Duration", "duration"},
                                                         {"Expires", "expires"}};
    constexpr int Rows = 50000;
    size_t bytes = 0, largest = 0;
    for (auto _ : state) {
        CountingWriter w;
        handlers::TableExport out(w, format, "decisions", columns, handlers::DefaultExportRows, {});
        for (int i = 1; i <= Rows; ++i) {
            out.row({std::to_string(i), fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), "ban", "Ip",
                     "crowdsec", "crowdsecurity/ssh-bf", "3h59m52.25s", "2026-12-20T21:05:03Z"});
        }
        out.finish();
        bytes = w.total;
        largest = w.largest;
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.counters["largest_write"] = static_cast<double>(largest);
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(Rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ExportDecisions)->Arg(0)->Arg(1)->ArgName("json")->Unit(benchmark::kMillisecond);

// ---- Charts --------------------------------------------------------------------------------

// The fake engine's index, read once through a snapshot of its own.
std::shared_ptr<const crowdsec::AlertIndex> engineIndex() {
    static std::shared_ptr<const crowdsec::AlertIndex> index = [] {
        auto client = crowdsec::NewLAPIClient(engineLapi->url(), "palisor", "pw");
        crowdsec::EngineSnapshot snapshot(client, crowdsec::NewCLIClient("/nonexistent/cscli"), false);
        auto read = snapshot.alerts(Context::withTimeout(Context::background(), std::chrono::seconds(60)));
        if (!read) {
            std::fprintf(stderr, "index: %s\n", read.error().text().c_str());
            std::exit(1);
        }
        return *read;
    }();
    return index;
}

// The charts' numbers and drawings from 5000 alerts and their decisions.
void ChartsBuild(benchmark::State& state) {
    auto index = engineIndex();
    for (auto _ : state) {
        handlers::DashboardCharts charts = handlers::BuildDashboardCharts(*index, crowdsec::engineNow());
        if (charts.Alerts7d != 5000) state.SkipWithError("unexpected count");
        benchmark::DoNotOptimize(charts);
    }
}
BENCHMARK(ChartsBuild)->Unit(benchmark::kMicrosecond);

// The charts' section computed and drawn whole: what a new index version costs, once.
void ChartsDraw(benchmark::State& state) {
    auto index = engineIndex();
    for (auto _ : state) {
        handlers::ChartsSection charts;
        auto section = handlers::DrawChartsSection(*renderer, charts, index, crowdsec::engineNow());
        if (!section) state.SkipWithError("charts failed");
        benchmark::DoNotOptimize(section);
    }
}
BENCHMARK(ChartsDraw)->Unit(benchmark::kMicrosecond);

// The time charts computed and drawn again, the ranked ones reused: what a page view costs when
// an alert crossed the edge of an hour or a day since the last (every few seconds when thousands
// of alerts fill the week).
void ChartsTimeRedraw(benchmark::State& state) {
    auto index = engineIndex();
    for (auto _ : state) {
        handlers::DashboardCharts charts = handlers::BuildTimeCharts(*index, crowdsec::engineNow());
        std::string markup;
        for (const handlers::ChartView& view : charts.Time) handlers::AppendChart(markup, view);
        benchmark::DoNotOptimize(markup.data());
    }
}
BENCHMARK(ChartsTimeRedraw)->Unit(benchmark::kMicrosecond);

// The usual update: a version made by the snapshot's builder from the one the section last drew,
// one alert more (made outside the timing, from the version before).
std::shared_ptr<const crowdsec::AlertIndex> oneAlertMore(const crowdsec::AlertIndex& from, int64_t id) {
    crowdsec::AlertIndexBuilder builder(from.texts);
    builder.startFrom(from);
    crowdsec::AlertSummary alert;
    alert.ID = id;
    crowdsec::EngineTime now = crowdsec::engineNow();
    alert.CreatedAt = crowdsec::formatEngineTime(now);
    alert.StartAt = crowdsec::formatEngineTime(now - std::chrono::seconds(10));
    alert.Scenario = fmt::format("crowdsecurity/scenario-{}", id % 40);
    alert.Source.CN = "FR";
    alert.Source.Value = fmt::format("203.0.113.{}", id % 250);
    crowdsec::Decision decision;
    decision.ID = id;
    decision.Type = "ban";
    decision.Origin = "crowdsec";
    decision.Scope = "Ip";
    decision.Value = alert.Source.Value;
    decision.Duration = "4h";
    alert.Decisions = {decision};
    alert.DecisionCount = 1;
    if (!builder.add(alert, now).ok()) std::exit(1);
    return builder.finish(now);
}

// The versions one alert newer than the last, made and let go on a thread of their own, as the
// server's snapshot makes and replaces them on its fetch thread: what the old version's release
// leaves in the allocator is not met by the drawing thread, which in the server never frees it.
class VersionMaker {
public:
    explicit VersionMaker(std::shared_ptr<const crowdsec::AlertIndex> first) : current(std::move(first)) {}
    // The next version; the caller has let go of the one it had.
    std::shared_ptr<const crowdsec::AlertIndex> next() {
        std::thread maker([this] { current = oneAlertMore(*current, ++id); });
        maker.join();
        return current;
    }

private:
    std::shared_ptr<const crowdsec::AlertIndex> current;
    int64_t id = 1'000'000;
};

// Iterations of the benchmarks that make a version per iteration outside the timing.
constexpr int VersionIterations = 200;

// What the snapshot's update costs beyond its engine request when it reads one alert more: the
// version made from the one before.
void IndexUpdateOneAlert(benchmark::State& state) {
    auto index = engineIndex();
    int64_t id = 2'000'000;
    for (auto _ : state) {
        auto next = oneAlertMore(*index, ++id);
        benchmark::DoNotOptimize(next.get());
    }
}
BENCHMARK(IndexUpdateOneAlert)->Unit(benchmark::kMicrosecond);

// The section drawn on such a version: its counts moved by the change, every chart drawn again.
void ChartsNewVersion(benchmark::State& state) {
    VersionMaker versions(engineIndex());
    auto index = versions.next();
    handlers::ChartsSection charts;
    if (!handlers::DrawChartsSection(*renderer, charts, index, crowdsec::engineNow())) state.SkipWithError("charts");
    for (auto _ : state) {
        state.PauseTiming();
        index.reset();
        index = versions.next();
        state.ResumeTiming();
        auto section = handlers::DrawChartsSection(*renderer, charts, index, crowdsec::engineNow());
        if (!section) state.SkipWithError("charts failed");
        benchmark::DoNotOptimize(section);
    }
}
BENCHMARK(ChartsNewVersion)->Unit(benchmark::kMicrosecond)->Iterations(VersionIterations);

// The numbers alone on such a version (the charts' share before drawing).
void ChartsCountNewVersion(benchmark::State& state) {
    VersionMaker versions(engineIndex());
    auto index = versions.next();
    handlers::ChartCounts counts;
    counts.update(*index, crowdsec::engineNow());
    for (auto _ : state) {
        state.PauseTiming();
        index.reset();
        index = versions.next();
        state.ResumeTiming();
        counts.update(*index, crowdsec::engineNow());
        benchmark::DoNotOptimize(counts.scenarios());
    }
    if (counts.fullCounts() != 1) state.SkipWithError("counted whole");
}
BENCHMARK(ChartsCountNewVersion)->Unit(benchmark::kMicrosecond)->Iterations(VersionIterations);

// The section kept by the page while full reads come: each view a version that is no update of
// the one drawn (two copies of the index in turn), so its counts are taken whole again, with the
// tables they keep from the count before.
void ChartsFullRead(benchmark::State& state) {
    auto index = engineIndex();
    auto copy = std::make_shared<crowdsec::AlertIndex>(*index);
    copy->serial = crowdsec::NextIndexSerial();
    std::array<std::shared_ptr<const crowdsec::AlertIndex>, 2> versions{index, copy};
    handlers::ChartsSection charts;
    size_t turn = 0;
    for (auto _ : state) {
        auto section = handlers::DrawChartsSection(*renderer, charts, versions[++turn % 2], crowdsec::engineNow());
        if (!section) state.SkipWithError("charts failed");
        benchmark::DoNotOptimize(section);
    }
}
BENCHMARK(ChartsFullRead)->Unit(benchmark::kMicrosecond);

// The section on the same version with the clock 30 s on at each view: an hour's or a day's edge
// has passed an alert's start (every few seconds with an alert every two minutes) and the minute
// turned, so the time charts are drawn again; nothing leaves the week nor expires.
void ChartsHourEdge(benchmark::State& state) {
    constexpr int Steps = 100;  // 50 minutes: the week's oldest alert is 80 minutes from leaving it
    auto index = engineIndex();
    const crowdsec::EngineTime base = crowdsec::engineNow();
    std::unique_ptr<handlers::ChartsSection> charts;
    int step = Steps;
    for (auto _ : state) {
        if (step == Steps) {
            state.PauseTiming();
            charts = std::make_unique<handlers::ChartsSection>();
            if (!handlers::DrawChartsSection(*renderer, *charts, index, base)) state.SkipWithError("charts");
            step = 0;
            state.ResumeTiming();
        }
        ++step;
        auto section = handlers::DrawChartsSection(*renderer, *charts, index, base + std::chrono::seconds(30) * step);
        if (!section) state.SkipWithError("charts failed");
        benchmark::DoNotOptimize(section);
    }
}
BENCHMARK(ChartsHourEdge)->Unit(benchmark::kMicrosecond);

// ---- Full reads compared with the version before ---------------------------------------------

// An alert of `index` as the engine would answer it at `now` (its decisions with the time left).
crowdsec::AlertSummary answerOf(const crowdsec::AlertIndex& index, const crowdsec::IndexedAlert& a,
                                crowdsec::EngineTime now) {
    crowdsec::AlertSummary out;
    static_cast<crowdsec::AlertRow&>(out) = index.row(a);
    out.Source.AsNumber = index.text(a.asNumber);
    out.Source.AsName = index.text(a.asName);
    for (const crowdsec::IndexedDecision& d : *a.decisions) {
        crowdsec::Decision decision;
        decision.ID = d.id;
        decision.Type = index.text(d.type);
        decision.Scope = index.text(d.scope);
        decision.Origin = index.text(d.origin);
        decision.Scenario = index.text(d.scenario);
        decision.Value = d.value;
        decision.Simulated = d.simulated;
        decision.Duration = durationText(d.until - now);
        out.Decisions.push_back(std::move(decision));
    }
    return out;
}

// Every alert of `index` so.
std::vector<crowdsec::AlertSummary> answersOf(const crowdsec::AlertIndex& index, crowdsec::EngineTime now) {
    std::vector<crowdsec::AlertSummary> out;
    out.reserve(index.alerts.size());
    for (const crowdsec::IndexedAlert& a : index.alerts) out.push_back(answerOf(index, a, now));
    return out;
}

// A full read of `answers` (answered at `now`, each taken in a few milliseconds later), compared
// with `earlier` when given.
std::shared_ptr<const crowdsec::AlertIndex> fullRead(const std::vector<crowdsec::AlertSummary>& answers,
                                                     std::shared_ptr<const crowdsec::AlertIndex> earlier,
                                                     std::shared_ptr<crowdsec::TextTable> texts,
                                                     crowdsec::EngineTime now) {
    crowdsec::AlertIndexBuilder builder(std::move(texts));
    if (earlier) builder.compareWith(std::move(earlier));
    for (size_t i = 0; i < answers.size(); ++i) {
        if (!builder.add(answers[i], now + std::chrono::microseconds(i * 3)).ok()) std::exit(1);
    }
    return builder.finish(now);
}

// The full read that follows `index` when the engine lost a decision of the `n`th alert of
// `answers` (they are left so), compared with `index` or not.
std::shared_ptr<const crowdsec::AlertIndex> readWithOneDecisionFewer(std::vector<crowdsec::AlertSummary>& answers,
                                                                     size_t n,
                                                                     std::shared_ptr<const crowdsec::AlertIndex> index,
                                                                     bool compared, crowdsec::EngineTime now) {
    crowdsec::AlertSummary& alert = answers[n % answers.size()];
    if (!alert.Decisions.empty()) alert.Decisions.pop_back();
    auto texts = index->texts;
    return fullRead(answers, compared ? std::move(index) : nullptr, std::move(texts), now);
}

// The builder's share of a full read of the 5000 alerts, alone (0) and compared with the version
// before (1): what the comparison adds on the snapshot's fetch thread, after the engine's answers.
void IndexFullRead(benchmark::State& state) {
    auto index = engineIndex();
    crowdsec::EngineTime now = crowdsec::engineNow();
    std::vector<crowdsec::AlertSummary> answers = answersOf(*index, now);
    bool compared = state.range(0) != 0;
    for (auto _ : state) {
        auto read = fullRead(answers, compared ? index : nullptr, index->texts, now);
        if (compared && (!read->change || !read->change->added.empty())) state.SkipWithError("changed");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(IndexFullRead)->Arg(0)->Arg(1)->ArgName("compared")->Unit(benchmark::kMicrosecond);

// The same for an import: one alert holding 40,000 decisions.
void IndexFullReadImport(benchmark::State& state) {
    constexpr int Decisions = 40000;
    crowdsec::EngineTime now = crowdsec::engineNow();
    crowdsec::AlertSummary alert;
    alert.ID = 1;
    alert.CreatedAt = alert.StartAt = crowdsec::formatEngineTime(now - std::chrono::hours(2));
    alert.Scenario = "import file.csv";
    for (int i = 0; i < Decisions; ++i) {
        crowdsec::Decision& d = alert.Decisions.emplace_back();
        d.ID = i + 1;
        d.Type = "ban";
        d.Scope = "Ip";
        d.Origin = "cscli-import";
        d.Scenario = "import file.csv";
        d.Value = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
        d.Duration = "71h59m52.25s";
    }
    alert.DecisionCount = Decisions;
    auto texts = std::make_shared<crowdsec::TextTable>();
    std::vector<crowdsec::AlertSummary> answers{alert};
    auto earlier = fullRead(answers, nullptr, texts, now);
    bool compared = state.range(0) != 0;
    for (auto _ : state) {
        auto read = fullRead(answers, compared ? earlier : nullptr, texts, now + std::chrono::milliseconds(40));
        if (compared && (!read->change || !read->change->added.empty())) state.SkipWithError("changed");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(IndexFullReadImport)->Arg(0)->Arg(1)->ArgName("compared")->Unit(benchmark::kMillisecond);

// The section kept by the page on the version of each full read: the engine's answers as the one
// drawn holds them but for one decision deleted behind Palisor's back (a different alert's each
// time), compared with it (made outside the timing).
void ChartsFullReadChange(benchmark::State& state) {
    auto index = engineIndex();
    crowdsec::EngineTime now = crowdsec::engineNow();
    std::vector<crowdsec::AlertSummary> answers = answersOf(*index, now);
    handlers::ChartsSection charts;
    if (!handlers::DrawChartsSection(*renderer, charts, index, now)) state.SkipWithError("charts");
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        index = readWithOneDecisionFewer(answers, next++, index, true, now);
        state.ResumeTiming();
        auto section = handlers::DrawChartsSection(*renderer, charts, index, now);
        if (!section) state.SkipWithError("charts failed");
        benchmark::DoNotOptimize(section);
    }
}
BENCHMARK(ChartsFullReadChange)->Unit(benchmark::kMicrosecond)->Iterations(VersionIterations);

// The numbers alone on the versions of such full reads: not compared (0), counted whole; compared
// (1), counted by their change.
void ChartsCountFullRead(benchmark::State& state) {
    auto index = engineIndex();
    crowdsec::EngineTime now = crowdsec::engineNow();
    std::vector<crowdsec::AlertSummary> answers = answersOf(*index, now);
    bool compared = state.range(0) != 0;
    handlers::ChartCounts counts;
    counts.update(*index, now);
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        index = readWithOneDecisionFewer(answers, next++, index, compared, now);
        state.ResumeTiming();
        counts.update(*index, now);
        benchmark::DoNotOptimize(counts.scenarios());
    }
    if (compared && counts.fullCounts() != 1) state.SkipWithError("counted whole");
}
BENCHMARK(ChartsCountFullRead)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("compared")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(VersionIterations);

// The section again while nothing its charts show changed: what every page view and poll costs
// between index versions.
void ChartsSectionReused(benchmark::State& state) {
    auto index = engineIndex();
    handlers::ChartsSection charts;
    for (auto _ : state) {
        auto section = handlers::DrawChartsSection(*renderer, charts, index, crowdsec::engineNow());
        if (!section) state.SkipWithError("charts failed");
        benchmark::DoNotOptimize(section);
    }
}
BENCHMARK(ChartsSectionReused)->Unit(benchmark::kMicrosecond);

// The page record with its charts' section, rendered.
void DashboardRenderWithCharts(benchmark::State& state) {
    handlers::DashboardPageData data;
    static_cast<handlers::DashboardData&>(data) = dashboardData();
    handlers::ChartsSection charts;
    auto section = handlers::ChartsSectionOf(charts, engineIndex(), crowdsec::engineNow());
    if (!section) {
        state.SkipWithError("charts failed");
        return;
    }
    data.ChartsShown = true;
    data.Charts = std::move(*section);
    renderPage(state, data);
}
BENCHMARK(DashboardRenderWithCharts)->Unit(benchmark::kMicrosecond);

// ---- Stats ---------------------------------------------------------------------------------

// The whole chain from app::New with cscli absent, so Stats reads only the fake engine's
// alerts and its health.
struct StatsChain {
    StatsChain() {
        config.Port = ":0";
        config.UIUsername = "admin";
        config.UISessionSecret = "0123456789abcdef0123456789abcdef";
        config.UIPassword = "$2a$04$abcdefghijklmnopqrstuu5Q8bN1jCcnkJjJ3xTtwlXFTr0wJ8lJy";
        config.PollIntervalSec = 15;
        config.CscliPath = "/nonexistent/cscli";
        client = crowdsec::NewLAPIClient(engineLapi->url(), "palisor", "pw");
        auto built = app::NewFront(config, client, web::FS());
        if (!built) {
            std::fprintf(stderr, "front: %s\n", built.error().text().c_str());
            std::exit(1);
        }
        root = built->handler;
        cookie = built->sessions->Begin("admin").value;
    }
    std::string get(const std::string& target) {
        auto r = http::Request::make("GET", target);
        r->headers().set("Cookie", "cs_session=" + cookie);
        http::ResponseRecorder w;
        root(w, *r);
        return w.body();
    }
    std::string stats() { return get("/api/v1/stats"); }
    config::Config config;
    std::shared_ptr<crowdsec::LAPIClient> client;
    http::Handler root;
    std::string cookie;
};

constexpr const char* FullCounts = R"("alerts_24h":720,"alerts_7d":5000)";

// The first call of a Palisor that has just started: the index is read whole.
void StatsFirstCall(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto chain = std::make_unique<StatsChain>();
        state.ResumeTiming();
        std::string body = chain->stats();
        if (body.find(FullCounts) == std::string::npos) state.SkipWithError(("unexpected stats: " + body).c_str());
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(StatsFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every later poll while the snapshot is fresh (what every other open tab costs).
void StatsPoll(benchmark::State& state) {
    StatsChain chain;
    std::string body = chain.stats();
    if (body.find(FullCounts) == std::string::npos) {
        state.SkipWithError(("unexpected stats: " + body).c_str());
        return;
    }
    for (auto _ : state) {
        body = chain.stats();
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(StatsPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The dashboard page as a browser gets it, charts included: its view brings the snapshot up to
// date (one small listing request to the fake engine) and renders.
void DashboardPage(benchmark::State& state) {
    StatsChain chain;
    chain.stats();
    for (auto _ : state) {
        std::string body = chain.get("/");
        if (body.find("5000 alerts in the last 7 days") == std::string::npos) state.SkipWithError("no charts");
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(DashboardPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What every poll adds for the charts: the fragment from the shared snapshot.
void ChartsPoll(benchmark::State& state) {
    StatsChain chain;
    chain.stats();
    for (auto _ : state) {
        std::string body = chain.get("/dashboard/charts");
        if (body.find("5000 alerts in the last 7 days") == std::string::npos) state.SkipWithError("no charts");
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(ChartsPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The dashboard page handler alone, with or without its charts, over a snapshot of its own of the
// fake engine.
struct DashboardAlone {
    explicit DashboardAlone(bool withCharts) {
        handlers::Deps deps;
        deps.Renderer = renderer;
        deps.LAPI = crowdsec::NewLAPIClient(engineLapi->url(), "palisor", "pw");
        deps.Engine = std::make_shared<crowdsec::EngineSnapshot>(deps.LAPI, nullptr, false);
        engineSnapshot = deps.Engine;
        page = std::make_unique<handlers::DashboardHandler>(handlers::NewDashboardHandler(deps, withCharts));
    }
    // The answer as the handler left it (its body not copied: a server writes it out as it is).
    http::ResponseRecorder get() {
        auto r = http::Request::make("GET", "/");
        http::ResponseRecorder w;
        page->ServeHTTP(w, *r);
        return w;
    }
    std::shared_ptr<crowdsec::EngineSnapshot> engineSnapshot;
    std::unique_ptr<handlers::DashboardHandler> page;
};

// The dashboard page with and without its charts, view for view in turn and each first in turn,
// so that the machine's swings fall on both alike: with `new alert` 1, one alert more per view, as
// while an engine raises them (each view's update reads it and makes a new index version, whose
// charts the snapshot's thread draws); with 0, nothing new (each view's update finds nothing and
// the charts drawn are reused). The fake engine answers from this process: its share is in both.
void DashboardPageViews(benchmark::State& state) {
    bool newAlerts = state.range(0) != 0;
    DashboardAlone with(true);
    DashboardAlone without(false);
    with.get();
    without.get();
    std::vector<double> withTimes, withoutTimes;
    auto timed = [](DashboardAlone& page, std::vector<double>& times) {
        auto began = std::chrono::steady_clock::now();
        http::ResponseRecorder viewed = page.get();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
        return viewed;
    };
    std::vector<int64_t> added;
    bool withFirst = true;
    for (auto _ : state) {
        if (newAlerts) {
            state.PauseTiming();
            fakes::FakeAlert alert;
            alert.created = std::chrono::system_clock::now();
            alert.started = alert.created - std::chrono::seconds(10);
            alert.scenario = "crowdsecurity/scenario-new";
            alert.country = "FR";
            alert.source = "203.0.113.7";
            alert.events = 5;
            alert.decisions = {fakes::FakeDecision{.value = "203.0.113.7"}};
            added.push_back(engine->addAll({alert}).front());
            state.ResumeTiming();
        }
        // Each page first in turn.
        http::ResponseRecorder drawn, plain;
        if (withFirst) {
            drawn = timed(with, withTimes);
            plain = timed(without, withoutTimes);
        } else {
            plain = timed(without, withoutTimes);
            drawn = timed(with, withTimes);
        }
        withFirst = !withFirst;
        if (drawn.body().find("alerts in the last 7 days") == std::string::npos ||
            plain.body().find("dashboard-charts") != std::string::npos) {
            state.SkipWithError("unexpected page");
        }
        benchmark::DoNotOptimize(drawn.body().data());
    }
    auto median = [](std::vector<double>& times) {
        if (times.empty()) return 0.0;
        std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
        return times[times.size() / 2];
    };
    // Each view with charts against the view without them next to it: the machine's swings, slower
    // than a view, fall on both of a pair.
    std::vector<double> ratios;
    for (size_t k = 0; k < withTimes.size() && k < withoutTimes.size(); ++k)
        ratios.push_back(withTimes[k] / withoutTimes[k]);
    state.counters["with_us"] = median(withTimes);
    state.counters["without_us"] = median(withoutTimes);
    state.counters["pair_ratio"] = median(ratios);
    // The other benchmarks read the fixture's 5000 alerts.
    for (int64_t id : added) engine->remove(id);
}
// Many views while nothing changes (each is short), fewer new alerts (each makes the fake's
// answer longer: it holds every alert of the last minute).
BENCHMARK(DashboardPageViews)
    ->Arg(0)
    ->ArgName("new_alert")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000)
    ->UseRealTime();
BENCHMARK(DashboardPageViews)
    ->Arg(1)
    ->ArgName("new_alert")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100)
    ->UseRealTime();

// The alert page through the whole chain (the fake engine's alert with five events and its
// decision; the index of 5000 alerts read once before): what Palisor adds to its one engine call.
void AlertPage(benchmark::State& state) {
    StatsChain chain;
    chain.stats();
    int64_t id = engine
                     ->addAll({[] {
                         fakes::FakeAlert a;
                         a.scenario = "crowdsecurity/ssh-bf";
                         a.country = "FR";
                         a.source = "198.51.0.7";
                         a.events = 5;
                         a.decisions = {fakes::FakeDecision{.value = "198.51.0.7"}};
                         return a;
                     }()})
                     .front();
    std::string target = "/alerts/" + std::to_string(id);
    for (auto _ : state) {
        std::string body = chain.get(target);
        if (body.find("crowdsecurity/ssh-bf") == std::string::npos) state.SkipWithError("no alert");
        benchmark::DoNotOptimize(body.data());
    }
    engine->remove(id);
}
BENCHMARK(AlertPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One plain GET of an alert window into memory, on a reused handle.
struct Fetcher {
    explicit Fetcher(std::string url) : target(std::move(url)), handle(curl_easy_init()) {
        curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    }
    ~Fetcher() { curl_easy_cleanup(handle); }
    size_t fetch() {
        body.clear();
        curl_easy_perform(handle);
        return body.size();
    }
    std::string target;
    CURL* handle;
    std::string body;
};

// What the fake needs to hand over the two bodies at once, read into memory and not decoded.
void FetchTwoBodies(benchmark::State& state) {
    Fetcher day(lapi->url() + "/v1/alerts?limit=5000&since=24h");
    Fetcher week(lapi->url() + "/v1/alerts?limit=5000&since=168h");
    day.fetch();
    week.fetch();
    for (auto _ : state) {
        size_t other = 0;
        std::thread t([&] { other = week.fetch(); });
        size_t mine = day.fetch();
        t.join();
        if (mine != answer.size() || other != answer.size()) state.SkipWithError("short body");
    }
}
BENCHMARK(FetchTwoBodies)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareDomParse(benchmark::State& state) {
    for (auto _ : state) {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(answer).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BareDomParse)->Unit(benchmark::kMillisecond);

class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
            // With repetitions, the summary reads their median (the only figure reported when
            // only the aggregates are).
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.str()] = run.GetAdjustedRealTime();
            }
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
                for (const auto& [name, counter] : run.counters)
                    counters[run.run_name.str() + "." + name] = counter.value;
            }
        }
    }
    double find(const std::string& prefix) const {
        for (const auto* from : {&medians, &times}) {
            for (const auto& [name, t] : *from) {
                if (name.rfind(prefix, 0) == 0) return t;
            }
        }
        return 0;
    }
    // A counter of a benchmark ("Name.counter"): the last single run's, or the median's.
    double counter(const std::string& prefix, const std::string& name) const {
        for (const auto& [key, value] : counters) {
            if (key.rfind(prefix, 0) == 0 && key.size() > name.size() &&
                key.compare(key.size() - name.size() - 1, std::string::npos, "." + name) == 0) {
                return value;
            }
        }
        return 0;
    }
    std::map<std::string, double> times;
    std::map<std::string, double> medians;
    std::map<std::string, double> counters;
};

long maxRssKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Peak resident growth of a first Stats call, in kilobytes, measured in a child process: the
// fake keeps serving from this process, so its buffers do not count. The chain (renderer, client) is
// built before the baseline is taken; the call is the first, since a peak is a high-water mark
// that a second call reusing freed memory would not raise.
long statsPeakKilobytes() {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        long growth = -1;
        {
            StatsChain chain;
            long before = maxRssKilobytes();
            std::string body = chain.stats();
            long after = maxRssKilobytes();
            if (body.find(FullCounts) != std::string::npos) growth = after - before;
        }
        if (write(pipeFds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
        _exit(0);
    }
    close(pipeFds[1]);
    long growth = -1;
    if (read(pipeFds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return growth;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = PALISOR_BENCH_ALERTS;
    if (argc > 1 && argv[1][0] != '-') {
        path = argv[1];
        --argc;
        ++argv;
    }
    answer = readFile(path);
    log::setSink([](std::string_view) {});  // registration and access lines
    curl_global_init(CURL_GLOBAL_DEFAULT);

    lapi = std::make_unique<fakes::FakeLAPI>();
    lapi->acceptLogin("tok");
    lapi->on("GET", "/v1/alerts", fakes::FakeResponse::json(200, answer));
    lapi->on("GET", "/v1/alerts/0", fakes::FakeResponse::json(404, "{}"));
    engineLapi = std::make_unique<fakes::FakeLAPI>();
    engineLapi->acceptLogin("tok");
    engine = std::make_unique<fakes::FakeEngine>(*engineLapi);
    {
        // 5000 alerts two minutes apart: the newest 720 of the last day; 40 scenarios, 25
        // countries, 1000 sources.
        std::vector<fakes::FakeAlert> alerts;
        auto now = std::chrono::system_clock::now();
        for (int i = 4999; i >= 0; --i) {
            fakes::FakeAlert a;
            a.created = now - std::chrono::seconds(60 + 120 * i);
            a.started = a.created - std::chrono::seconds(10);
            a.scenario = fmt::format("crowdsecurity/scenario-{}", i % 40);
            a.country = std::string{static_cast<char>('A' + i % 25), static_cast<char>('A' + i % 7)};
            a.source = fmt::format("198.51.{}.{}", i % 1000 / 250, i % 250);
            a.events = 5;
            a.decisions = {fakes::FakeDecision{.value = fmt::format("198.51.{}.{}", i / 250, i % 250)}};
            alerts.push_back(a);
        }
        engine->addAll(std::move(alerts));
    }
    auto built = handlers::NewRenderer(web::FS());
    if (!built) {
        std::fprintf(stderr, "renderer: %s\n", built.error().text().c_str());
        return 1;
    }
    renderer = *built;

    // Memory first, in a fresh child, before the benchmarks fill this process's heap.
    long peak = statsPeakKilobytes();

    benchmark::Initialize(&argc, argv);
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double page = reporter.find("DashboardPage");                  // us
    double build = reporter.find("ChartsBuild");                   // us
    double draw = reporter.find("ChartsDraw");                     // us
    double reused = reporter.find("ChartsSectionReused");          // us
    double bare = reporter.find("DashboardRender");                // us (the first of that prefix: no charts)
    double drawn = reporter.find("DashboardRenderWithCharts");     // us
    double chartsPoll = reporter.find("ChartsPoll");               // us
    double timeRedraw = reporter.find("ChartsTimeRedraw");         // us
    double newVersion = reporter.find("ChartsNewVersion");         // us
    double countVersion = reporter.find("ChartsCountNewVersion");  // us
    double hourEdge = reporter.find("ChartsHourEdge");             // us
    double fullRead = reporter.find("ChartsFullRead");             // us
    if (page > 0 && reused > 0 && drawn > 0 && bare > 0) {
        // What the charts add to a page view: the reused section and its bytes in the page.
        double charts = reused + std::max(0.0, drawn - bare);
        double without = std::max(page - charts, 1e-9);
        std::printf(
            "\nDashboard page with charts %.1f us; the charts add %.1f us to it (the section reused %.1f us, its "
            "bytes in the page %.1f us); the page without them %.1f us: with charts = %.3f x without. A new index "
            "version (one alert more than the one drawn) draws the section once, on the snapshot's thread as it hands "
            "the version out: %.1f us (its numbers %.1f us; were it all in a page that made no new version: %.3f x "
            "without); an alert crossing an hour's edge redraws the time charts in the page: %.1f us (with charts "
            "then = %.3f x without). A full count draws the section in %.1f us from nothing (its numbers and "
            "views from 5000 alerts %.1f us; the time charts alone %.1f us), %.1f us in the section a page keeps. The "
            "poll's charts fragment %.1f us.\n",
            page, charts, reused, std::max(0.0, drawn - bare), without, page / without, newVersion, countVersion,
            (without + newVersion + charts) / without, hourEdge, (without + hourEdge + charts) / without, draw, build,
            timeRedraw, fullRead, chartsPoll);
    }
    for (const char* views : {"DashboardPageViews/new_alert:0", "DashboardPageViews/new_alert:1"}) {
        double with = reporter.counter(views, "with_us");
        double without = reporter.counter(views, "without_us");
        double ratio = reporter.counter(views, "pair_ratio");
        if (with <= 0 || without <= 0) continue;
        std::printf(
            "\nDashboard page viewed %s: with charts %.1f us, without them %.1f us (medians of views taken in turn); "
            "with charts = %.3f x without (the median of each view's ratio to the one beside it).\n",
            views[std::strlen(views) - 1] == '1'
                ? "once per new alert (each view reads it and makes a new index version)"
                : "while nothing changes (each view's update finds nothing new)",
            with, without, ratio);
    }
    double fullReadChange = reporter.find("ChartsFullReadChange");         // us
    double countWhole = reporter.find("ChartsCountFullRead/compared:0");   // us
    double countChange = reporter.find("ChartsCountFullRead/compared:1");  // us
    double readAlone = reporter.find("IndexFullRead/compared:0");          // us
    double readCompared = reporter.find("IndexFullRead/compared:1");       // us
    if (readAlone > 0 && readCompared > 0 && fullReadChange > 0) {
        std::printf(
            "\nA full read compared with the version before (one decision deleted behind Palisor's back): the section "
            "%.1f us (its numbers %.1f us, %.1f us counted whole); the builder's share of reading 5000 alerts %.1f "
            "us compared, %.1f us alone (noisy with allocations: callgrind counts the comparison itself).\n",
            fullReadChange, countChange, countWhole, readCompared, readAlone);
    }
    double first = reporter.find("StatsFirstCall");  // ms
    double poll = reporter.find("StatsPoll");        // us
    double fetch = reporter.find("FetchTwoBodies");  // ms
    double parse = reporter.find("BareDomParse");    // ms
    std::printf("\none 5000-alert answer: %.1f MB\n", static_cast<double>(answer.size()) / 1e6);
    if (first > 0 && poll > 0 && fetch > 0 && parse > 0) {
        std::printf(
            "Stats: first call %.1f ms (the index read whole), later polls %.1f us; the old way fetched two such "
            "answers (%.1f ms from the fake) and parsed them (%.1f ms each)\n",
            first, poll, fetch, parse);
    }
    if (peak >= 0) {
        std::printf("Stats peak memory of a first call: %.1f MB (%.2f x one 5000-alert answer)\n",
                    static_cast<double>(peak) / 1024.0,
                    static_cast<double>(peak) * 1024.0 / static_cast<double>(answer.size()));
    } else {
        std::printf("Stats peak memory: not measured\n");
    }
    benchmark::Shutdown();
    engine.reset();
    engineLapi.reset();
    lapi.reset();
    curl_global_cleanup();
    return 0;
}
