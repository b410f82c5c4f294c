// The standard log: one line per entry on standard error, prefixed with the local date and time
// ("2026/12/20 04:55:26 "). Each entry goes out in a single write, so concurrent entries never
// interleave. There are no levels; warnings begin with "[WARN] ". When standard error is the
// systemd journal (base/journal.h), which stamps lines itself, entries go out without the time,
// and warnings get the journal's priority prefix "<4>" in front.
//
// An entry is one line: print() and warn() escape every line feed and other control character in
// the message (as escapeControls() does), so that no value taken from a request, a tool's output
// or a file can forge a line of its own or send terminal controls. The few entries that span
// lines on purpose use printLines(), whose callers escape the outside values they put in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace palisor::log {

// The opening of every warning's text.
inline constexpr std::string_view WarnMarker = "[WARN] ";

// Writes one entry: the time prefix, the message (escaped; one trailing line feed dropped) and a
// line feed.
void print(std::string_view message);

// Writes one entry whose line feeds are kept; every other control character is escaped.
void printLines(std::string_view message);

// print("[WARN] " + message).
void warn(std::string_view message);

// Writes the entry as printLines() does, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Writes all of `data` to the file descriptor, retrying interrupted and partial writes; a
// failing write ends it silently (there is nowhere left to report it). Entries go out this way,
// and so does what the program prints outside the log (usage, version).
void writeAll(int fd, std::string_view data);

// The local-time prefix of an entry, "YYYY/MM/DD HH:MM:SS ".
std::string timePrefix();

// Replaces where whole entries (prefix included) go; tests capture the log this way.
// An empty function restores standard error. Not safe to call while other threads log.
using Sink = std::function<void(std::string_view entry)>;
void setSink(Sink sink);

}  // namespace palisor::log
