// The standard log on standard error.
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/journal.h"
#include "base/text.h"

namespace palisor::log {
namespace {

// A local static is built on first use, so logging works even from the initialisers of other
// files. While the sink is empty, entries go to standard error.
Sink& sink() {
    static Sink instance;
    return instance;
}

std::atomic<Level>& threshold() {
    static std::atomic<Level> instance{Level::Info};
    return instance;
}

}  // namespace

void writeAll(int fd, std::string_view data) {
    // write() may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // other 6. An interrupted call is repeated; any other error drops the rest, as there is
    // nowhere to report it.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// The match is exact and case-sensitive: "warn" or "Info" gives nullopt, which the caller has to
// handle.
std::optional<Level> parseLevel(std::string_view text) {
    if (text == "error") return Level::Error;
    if (text == "warning") return Level::Warning;
    if (text == "info") return Level::Info;
    if (text == "debug") return Level::Debug;
    return std::nullopt;
}

std::optional<AccessLogMode> parseAccessLog(std::string_view text) {
    if (text == "all") return AccessLogMode::All;
    if (text == "errors") return AccessLogMode::Errors;
    if (text == "off") return AccessLogMode::Off;
    return std::nullopt;
}

void setLevel(Level level) { threshold().store(level, std::memory_order_relaxed); }

// Relies on the levels being declared from most to least severe. Relaxed order is enough because
// the level guards no other data.
bool enabled(Level level) { return level <= threshold().load(std::memory_order_relaxed); }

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
        // The result is 20 characters, trailing space included, so it fits the buffer.
        size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
        cached.assign(buffer, n);
        cachedSecond = now;
    }
    return cached;
}

// The syslog priority the journal reads at the start of each line (kept out of the message).
std::string_view journalPriority(Level level) {
    switch (level) {
        case Level::Error:
            return "<3>";
        case Level::Warning:
            return "<4>";
        case Level::Info:
            return "<6>";
        case Level::Debug:
            return "<7>";
    }
    return "<6>";
}

void writeEntry(Level level, std::string_view text) {
    // Asked once per process, at the first entry; a later change of standard error is not noticed.
    static const bool journal = StderrIsJournal();
    std::string entry;
    if (journal) {
        // The journal cuts a stream into lines and reads a priority at the start of each one.
        std::string_view priority = journalPriority(level);
        entry.reserve(text.size() + priority.size() + 1);
        // At Info, "a", a line feed and "b" become "<6>a" and "<6>b", each on its own line. The
        // last piece has no line feed, so substr takes all of it and the loop ends; an empty text
        // still gives one line.
        for (;;) {
            size_t newline = text.find('\n');
            entry.append(priority);
            entry.append(text.substr(0, newline));
            entry.push_back('\n');
            if (newline == std::string_view::npos) break;
            text.remove_prefix(newline + 1);
        }
    } else {
        // Outside the journal only the first line of an entry carries the time; further lines
        // follow bare.
        const std::string& prefix = currentPrefix();
        entry.reserve(prefix.size() + text.size() + 1);
        entry.append(prefix);
        entry.append(text);
        entry.push_back('\n');
    }
    if (sink()) {
        sink()(entry);
        return;
    }
    // The whole entry is built first and handed over in one piece rather than prefix, text and
    // line feed separately.
    writeAll(STDERR_FILENO, entry);
}

std::string_view withoutFinalLineFeed(std::string_view message) {
    // Takes off one line feed at most, since writeEntry adds its own.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return message;
}

void writeOne(Level level, std::string_view marker, std::string_view message) {
    if (!enabled(level)) return;
    std::string_view text = withoutFinalLineFeed(message);
    // The common case, plain text without a marker, is written without a copy for escaping.
    if (marker.empty() && isPlainPrintable(text)) return writeEntry(level, text);
    std::string marked(marker);
    marked += escapeControls(text);
    writeEntry(level, marked);
}

// Escapes each line on its own and puts the line feeds back between them, so a multi-line message
// keeps its layout while other control characters are still escaped.
std::string escapedLines(std::string_view message) {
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
    return text;
}

}  // namespace

std::string timePrefix() { return currentPrefix(); }

void print(std::string_view message) { writeOne(Level::Info, {}, message); }

void printLines(std::string_view message, Level level) {
    if (!enabled(level)) return;
    writeEntry(level, escapedLines(message));
}

void warn(std::string_view message) { writeOne(Level::Warning, WarnMarker, message); }

void error(std::string_view message) { writeOne(Level::Error, ErrorMarker, message); }

void debug(std::string_view message) { writeOne(Level::Debug, DebugMarker, message); }

void fatal(std::string_view message) {
    // Skips the enabled() test, so the reason for the exit is written at whatever level is set.
    writeEntry(Level::Error, escapedLines(message));
    std::exit(1);
}

// writeEntry reads the sink without a lock, so set it while no other thread is logging.
void setSink(Sink s) { sink() = std::move(s); }

}  // namespace palisor::log
