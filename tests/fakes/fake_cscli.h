// FakeCscli: a scripted stand-in for the engine's cscli tool, for tests of the crowdsec operations
// and of the pages. It makes a temporary directory, points the fake program at it through the
// environment variable FAKE_CSCLI_DIR (process-wide: one FakeCscli at a time per test process,
// which is how ctest runs each test case), scripts answers per argument vector, and reads back
// the argument vectors of the calls made.
//
//   palisor::fakes::FakeCscli cscli;
//   cscli.answer({"decisions", "list", "-o", "json"}, {.Stdout = "[]"});
//   cscli.answer({"bouncers", "add", "b1", "-o", "raw"}, {.Stdout = "KEY\n"});
//   cscli.answerDefault({.Stderr = "boom\n", .Exit = 1});   // every other command
//   auto cli = crowdsec::NewCLIClient(cscli.path());
//   ... exercise the code ...
//   EXPECT_EQ(cscli.calls().back(), (std::vector<std::string>{"bouncers", "add", "b1", "-o", "raw"}));
//
// An argument vector without an answer of its own (and no default) gets, when it makes a change,
// the real engine's answer of success (fakes/cscli_answers.h); otherwise it prints nothing and
// exits 0.
// A later answer() for the same vector replaces the earlier one.
#pragma once

#include <string>
#include <vector>

namespace palisor::fakes {

struct FakeAnswer {
    std::string Stdout{};
    std::string Stderr{};
    int Exit = 0;
    int SleepMilliseconds = 0;       // delay before answering
    int FloodMegabytes = 0;          // megabytes written to both streams, interleaved, first
    int GrandchildMilliseconds = 0;  // a forked grandchild holds both streams open this long
    int Signal = 0;                  // the fake kills itself with this signal after answering
};

class FakeCscli {
public:
    FakeCscli();
    ~FakeCscli();
    FakeCscli(const FakeCscli&) = delete;
    FakeCscli& operator=(const FakeCscli&) = delete;

#ifdef PALISOR_FAKE_CSCLI
    // The fake program's path (the build passes it to every test executable as PALISOR_FAKE_CSCLI).
    static std::string path() { return PALISOR_FAKE_CSCLI; }
#endif

    void answer(const std::vector<std::string>& args, const FakeAnswer& answer);
    void answerDefault(const FakeAnswer& answer);

    // The argument vectors of all calls so far, in order (the program path not included).
    std::vector<std::vector<std::string>> calls() const;
    void clearCalls();

    const std::string& directory() const { return dir; }

private:
    void writeAnswer(const std::string& name, const FakeAnswer& answer);
    std::string dir;
};

}  // namespace palisor::fakes
