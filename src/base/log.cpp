// The standard log on standard error.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/journal.h"
#include "base/text.h"

namespace palisor::log {
namespace {

Sink& sink() {
    static Sink instance;
    return instance;
}

}  // namespace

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

// Under the journal, which stamps every line itself, an entry carries no time; a warning carries
// the syslog priority prefix the journal reads instead ("<4>", kept out of the message).
std::string_view entryPrefix(std::string_view message) {
    static const bool journal = StderrIsJournal();
    if (!journal) return currentPrefix();
    return message.starts_with(WarnMarker) ? std::string_view("<4>") : std::string_view();
}

}  // namespace

std::string timePrefix() { return currentPrefix(); }

namespace {

void writeEntry(std::string_view text) {
    std::string_view prefix = entryPrefix(text);
    std::string entry;
    entry.reserve(prefix.size() + text.size() + 1);
    entry.append(prefix);
    entry.append(text);
    entry.push_back('\n');
    if (sink()) {
        sink()(entry);
        return;
    }
    writeAll(STDERR_FILENO, entry);
}

std::string_view withoutFinalLineFeed(std::string_view message) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return message;
}

}  // namespace

void print(std::string_view message) {
    std::string_view text = withoutFinalLineFeed(message);
    if (isPlainPrintable(text)) return writeEntry(text);
    writeEntry(escapeControls(text));
}

void printLines(std::string_view message) {
    std::string_view rest = withoutFinalLineFeed(message);
    std::string text;
    text.reserve(rest.size());
    for (;;) {
        size_t newline = rest.find('\n');
        text += escapeControls(rest.substr(0, newline));
        if (newline == std::string_view::npos) break;
        text.push_back('\n');
        rest.remove_prefix(newline + 1);
    }
    writeEntry(text);
}

void warn(std::string_view message) {
    std::string text(WarnMarker);
    text.append(message);
    print(text);
}

void fatal(std::string_view message) {
    printLines(message);
    std::exit(1);
}

void setSink(Sink s) { sink() = std::move(s); }

}  // namespace palisor::log
