// A stand-in for cscli in tests. It appends its argument vector to $FAKE_CSCLI_DIR/calls and
// answers from $FAKE_CSCLI_DIR/answers/<key>/ (the key of its arguments, see
// fake_cscli_protocol.h), or from answers/default/ when no such directory exists. An answer
// directory may hold (each file optional):
//   stdout, stderr   bytes written to the two streams
//   exit             the exit status (decimal; default 0)
//   sleep_ms         a delay before answering
//   flood_mb         that many megabytes written to both streams, interleaved, before stdout/stderr
//   grandchild_ms    a grandchild is forked that holds both streams open for this long
//   signal           after answering, the program kills itself with this signal number
// A change without an answer of its own (and no default) gets the real engine's answer of success
// (cscli_answers.h); any other command prints nothing and exits 0. Without FAKE_CSCLI_DIR it
// prints nothing and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cscli_answers.h"
#include "fake_cscli_protocol.h"

namespace {

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return true;
}

long readNumber(const std::string& dir, const char* name, long fallback) {
    std::string text;
    if (!readFile(dir + "/" + name, text)) return fallback;
    return std::strtol(text.c_str(), nullptr, 10);
}

void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv(palisor::fakes::FakeCscliDirVariable);
    if (base == nullptr) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string dir = base;

    int log = ::open((dir + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
        writeAll(log, palisor::fakes::encodeCall(args));
        ::close(log);
    }

    std::string answer = dir + "/answers/" + palisor::fakes::answerKey(args);
    if (!isDirectory(answer)) answer = dir + "/answers/default";
    if (!isDirectory(answer)) {
        if (auto success = palisor::fakes::cscliAnswers::successFor(args)) {
            writeAll(1, success->Stdout);
            writeAll(2, success->Stderr);
        }
        return 0;
    }

    if (long ms = readNumber(answer, "sleep_ms", 0); ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
    if (long ms = readNumber(answer, "grandchild_ms", 0); ms > 0) {
        if (::fork() == 0) {
            ::usleep(static_cast<useconds_t>(ms) * 1000);
            ::_exit(0);
        }
    }
    if (long megabytes = readNumber(answer, "flood_mb", 0); megabytes > 0) {
        const std::string outChunk(64 * 1024, 'o'), errChunk(64 * 1024, 'e');
        for (long i = 0; i < megabytes * 16; ++i) {
            writeAll(1, outChunk);
            writeAll(2, errChunk);
        }
    }
    std::string text;
    if (readFile(answer + "/stdout", text)) writeAll(1, text);
    if (readFile(answer + "/stderr", text)) writeAll(2, text);
    if (long signal = readNumber(answer, "signal", 0); signal > 0) ::kill(::getpid(), static_cast<int>(signal));
    return static_cast<int>(readNumber(answer, "exit", 0));
}
