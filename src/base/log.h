// The standard log: one line per entry on standard error, prefixed with the local date and time
// ("2026/12/20 04:55:26 "). Each entry goes out in a single write, so concurrent entries never
// interleave. Entries have a level: errors begin with "[ERROR] ", warnings with "[WARN] ", debug
// entries with "[DEBUG] ", information entries with nothing; entries below the level set with
// setLevel() (information by default) are dropped. When standard error is the systemd journal
// (base/journal.h), which stamps lines itself, entries go out without the time and with the
// journal's priority prefix in front of each line: "<3>" for errors and the fatal entry that ends
// the program, "<4>" warnings, "<6>" information, "<7>" debug.
//
// An entry is one line: print(), warn(), error() and debug() escape every line feed and other
// control character in the message (as escapeControls() does), so that no value taken from a
// request, a tool's output or a file can forge a line of its own or send terminal controls. The
// few entries that span lines on purpose use printLines(), whose callers escape the outside
// values they put in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::log {

// The levels of entries, most severe first; setLevel(Warning) keeps errors and warnings.
enum class Level { Error, Warning, Info, Debug };

// The opening of the text of warnings, errors and debug entries.
inline constexpr std::string_view WarnMarker = "[WARN] ";
inline constexpr std::string_view ErrorMarker = "[ERROR] ";
inline constexpr std::string_view DebugMarker = "[DEBUG] ";

// The level of the `log_level` setting: "error", "warning", "info" or "debug"; nullopt for any
// other text.
std::optional<Level> parseLevel(std::string_view text);

// Which requests the access log (middleware::Logger) writes a line for: every one, those answered
// with a status of 400 or above, or none (a proxy in front keeps its own access log).
enum class AccessLogMode { All, Errors, Off };

// The value of the `access_log` setting: "all", "errors" or "off"; nullopt for any other text.
std::optional<AccessLogMode> parseAccessLog(std::string_view text);

// The least severe level written from now on (Info until set). Set once at start-up, before
// other threads log.
void setLevel(Level level);
// True when entries of `level` are written.
bool enabled(Level level);

// Writes one information entry: the time prefix, the message (escaped; one trailing line feed
// dropped) and a line feed.
void print(std::string_view message);

// Writes one entry of `level` (no marker) whose line feeds are kept; every other control
// character is escaped.
void printLines(std::string_view message, Level level = Level::Info);

// print() at the other levels, with their markers.
void warn(std::string_view message);
void error(std::string_view message);
void debug(std::string_view message);

// Writes the entry as printLines() does, at the error priority whatever the level, then ends the
// process with exit status 1.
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
