// What a failed cscli run means in words an operator reads. The tool reports a failure as a log
// line of its own on standard error, `time="..." level=fatal msg="unable to create bouncer:
// bouncer b1 already exists"` (or the same as JSON with "-o json"); the run's error keeps all of
// it, for the log, and operatorMessage() takes out the message part for a page.
//
//   if (Status s = cli->DeleteBouncer(ctx, name); !s) {
//       log::warn(s.error().text());              // the command, its exit status, standard error
//       flash("failed to delete bouncer: " + operatorMessage(s.error()));
//   }                                             // "... unable to delete bouncer 'b1': bouncer doesn't exist"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palisor::crowdsec {

// How a failed run ended, for a caller that must tell a refusal from an outcome it does not know
// (a change that may have been made all the same).
enum class RunEnd {
    NotStarted,  // nothing ran: the tool could not be started, or the context had ended already
    Refused,     // the tool ended by itself and said why: a log line of level error, fatal or panic
    Unsettled,   // it may have acted: it was stopped (time limit, cancel, signal, output cap), it
                 // ended without saying why, or its answer was not of the shape its command gives
};

// The payload of a failed run's error: the argument vector joined by spaces, whatever the tool
// (or the helper in front of it) wrote on standard error (empty when it could not be started),
// whether the command is one of the engine's owner (crowdsec/owner_commands.h), how it ended and,
// for an answer of the wrong shape, what was wrong with it in words (see unexpectedAnswer).
struct CliFailure {
    std::string Command;
    std::string Stderr;
    bool Owner = false;
    RunEnd End = RunEnd::Unsettled;
    std::string Unexpected;
};

// How the cscli run behind `error` ended (the first CliFailure among it and its causes); nullopt
// when no run is behind it (the guard or a name check refused the arguments: nothing ran).
std::optional<RunEnd> runEnd(const Error& error);

// The message of the tool's own complaint in what it wrote to standard error: its last fatal (or
// panic) line, else its last error line; nullopt when it logged neither.
std::optional<std::string> toolComplaint(std::string_view stderrText);

// The words of an answer that is not what its command gives: "cscli's answer was not EXPECTED: it
// printed \"FIRST LINE\"" (the first line of `output` that is not blank, else the first message of
// `stderrText`, quoted and cut), or "...: it printed nothing".
std::string unexpectedAnswer(std::string_view expected, std::string_view output, std::string_view stderrText);

// The longest message a page is given; the log has the whole text.
inline constexpr size_t MaxOperatorMessage = 400;

// The words of `error` for a page. For a failed cscli run: what was wrong with an answer of the
// wrong shape; else the message of the tool's last fatal line on standard error (else its last
// error line, else its first line of text); when it wrote none, what happened ("cscli did not
// finish in time and was stopped", "cscli's output was larger than 16 MB (setting
// max_engine_answer_mb) and it was stopped", "cscli could not be started: ...", "cscli ... failed
// with exit status 1 and gave no reason"). The prefixes that
// wrappers put in front ("hub update: ") are kept. Any other error gives its first line (a
// decoding failure's copy of the output stays in the log). At most MaxOperatorMessage bytes.
std::string operatorMessage(const Error& error);

// When `error` is a failed run of an owner's command refused for want of rights, the words that
// say so and what to run: "cscli may not open the engine's database: unable to set perms on
// /var/lib/crowdsec/data/crowdsec.db: operation not permitted; run `systemctl enable --now
// palisor-cscli.socket` to allow it" (cscli's own refusal), "cscli may not change the engine's files: ..." (a hub
// change), "cscli may not run as the engine's owner: ..." (the helper's socket refuses this
// process, or the helper refuses the command). nullopt for any other failure.
std::optional<std::string> rightsWords(const Error& error);

// The first line of `text`, cut to at most MaxOperatorMessage bytes on a character boundary: a
// message as a page is given it.
std::string pageLine(std::string_view text);

// The message of one line the tool logs, in either format it writes ("time=... level=fatal
// msg=\"...\"" or {"level":"fatal","msg":"..."}), with the level; false when the line is neither.
struct ToolLogLine {
    std::string level;
    std::string message;
};
bool parseToolLogLine(std::string_view line, ToolLogLine& out);

}  // namespace palisor::crowdsec
