// The standard log on standard error.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace palisor::log {
namespace {

Sink& sink() {
    static Sink instance;
    return instance;
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

namespace {

// The prefix of the current second, worked out once a second per thread: the local-time
// conversion takes a lock that every logging thread shares.
const std::string& currentPrefix() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[32];
        size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
        cached.assign(buffer, n);
        cachedSecond = now;
    }
    return cached;
}

}  // namespace

std::string timePrefix() { return currentPrefix(); }

void print(std::string_view message) {
    const std::string& prefix = currentPrefix();
    std::string entry;
    entry.reserve(prefix.size() + message.size() + 1);
    entry.append(prefix);
    entry.append(message);
    if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
    if (sink()) {
        sink()(entry);
        return;
    }
    writeAll(STDERR_FILENO, entry);
}

void warn(std::string_view message) {
    std::string text = "[WARN] ";
    text.append(message);
    print(text);
}

void fatal(std::string_view message) {
    print(message);
    std::exit(1);
}

void setSink(Sink s) { sink() = std::move(s); }

}  // namespace palisor::log
