// How long decoding a 5000-alert Local API answer (about 16 MB) into Alert records takes next to
// a bare simdjson DOM parse of the same bytes, and how much memory it needs: one answer, and the
// two answers the status counters decode at once.
//
//   build/release/bench/crowdsec/decode_bench [path/to/answer.json] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "crowdsec/decode.h"

namespace {

std::string answer;  // the bytes every benchmark works on

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    // Read straight into a string of the right size: no temporary buffer is freed back to the
    // heap, where a measured decode could reuse it unseen.
    in.seekg(0, std::ios::end);
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void BareDomParse(benchmark::State& state) {
    for (auto _ : state) {
        simdjson::dom::parser parser;  // fresh, as the decoder uses one
        simdjson::dom::element root;
        if (parser.parse(answer).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BareDomParse)->Unit(benchmark::kMillisecond);

// Freeing the records is timed apart (DecodeAndFreeAlerts): the bare parse has nothing to free.
void DecodeAlerts(benchmark::State& state) {
    for (auto _ : state) {
        auto alerts = palisor::crowdsec::decodeAlerts(answer);
        if (!alerts) state.SkipWithError(alerts.error().text().c_str());
        benchmark::DoNotOptimize(alerts);
        state.PauseTiming();
        { auto discard = std::move(alerts); }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(DecodeAlerts)->Unit(benchmark::kMillisecond);

void DecodeAndFreeAlerts(benchmark::State& state) {
    for (auto _ : state) {
        auto alerts = palisor::crowdsec::decodeAlerts(answer);
        if (!alerts) state.SkipWithError(alerts.error().text().c_str());
        benchmark::DoNotOptimize(alerts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(DecodeAndFreeAlerts)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean real time per iteration so the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

long maxRssKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs `work` in a child process and returns its peak resident size above the size it had before
// (the answer bytes are already resident then), in kilobytes.
template <class Work>
long peakAbove(Work work) {
    pid_t pid = fork();
    if (pid == 0) {
        long before = maxRssKilobytes();
        work();
        long after = maxRssKilobytes();
        _exit(static_cast<int>(std::min<long>((after - before) / 1024, 250)));  // MB, capped for the exit status
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) * 1024L : -1;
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
    // Memory first, while the heap holds nothing freed that a decode could reuse unseen.
    const double megabytes = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
    long one = peakAbove([] {
        auto alerts = palisor::crowdsec::decodeAlerts(answer);
        benchmark::DoNotOptimize(alerts);
    });
    long bareMemory = peakAbove([] {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        benchmark::DoNotOptimize(parser.parse(answer).get(root));
    });
    std::string second = answer;  // the second answer's bytes, resident before the measurement
    long two = peakAbove([&second] {
        palisor::Result<std::vector<palisor::crowdsec::Alert>> first = palisor::Error("unset"), other = first;
        std::thread a([&] { first = palisor::crowdsec::decodeAlerts(answer); });
        std::thread b([&] { other = palisor::crowdsec::decodeAlerts(second); });
        a.join();
        b.join();
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(other);
    });
    std::printf(
        "peak memory above the answer bytes (MB): one answer %.0f (%.2fx its %.1f MB), "
        "two concurrent %.0f (%.2fx their %.1f MB); with the bytes: %.2fx and %.2fx (goal: under 3x)\n",
        one / 1024.0, one / 1024.0 / megabytes, megabytes, two / 1024.0, two / 1024.0 / (2 * megabytes), 2 * megabytes,
        (one / 1024.0 + megabytes) / megabytes, (two / 1024.0 + 2 * megabytes) / (2 * megabytes));
    std::printf("of which a bare DOM parse alone needs %.0f MB (%.2fx the bytes)\n", bareMemory / 1024.0,
                bareMemory / 1024.0 / megabytes);

    {
        auto alerts = palisor::crowdsec::decodeAlerts(answer);
        if (!alerts) {
            std::fprintf(stderr, "decode failed: %s\n", alerts.error().text().c_str());
            return 1;
        }
        size_t events = 0, meta = 0;
        for (const auto& alert : *alerts) {
            events += alert.Events.size();
            for (const auto& event : alert.Events) meta += event.Meta.size();
        }
        std::printf("answer: %s, %.1f MB, %zu alerts, %zu events, %zu meta items\n", path.c_str(),
                    static_cast<double>(answer.size()) / 1e6, alerts->size(), events, meta);
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    double bare = reporter.times["BareDomParse"], decode = reporter.times["DecodeAlerts"];
    if (bare > 0 && decode > 0) {
        std::printf("\nbare DOM parse %.2f ms, decode into Alert records %.2f ms, ratio %.2fx (goal: under 3x)\n", bare,
                    decode, decode / bare);
    }

    return 0;
}
