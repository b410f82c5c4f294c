// The door to the commands of the engine's owner: a Unix socket (palisor-cscli.socket, root's,
// mode 0660 for the group palisor) at which systemd starts one palisor-cscli helper, as root, per
// connection. Palisor stays unprivileged in its own sandbox (its NoNewPrivileges= rules out sudo
// and set-uid programs); the helper runs only the forms of crowdsec/owner_commands.h, with the
// cscli named by root's configuration file, and hands back what cscli wrote and how it ended.
//
//   auto outcome = runThroughSocket(ctx, "/run/palisor-cscli.sock", {"bouncers", "list", "-o", "json"}, cap);
//   if (!outcome && outcome.error().is<DoorClosed>()) ...   // no helper listens: run cscli directly
//
// The exchange: the client sends "palisor-cscli/1\n" and each argument followed by a NUL byte,
// then shuts its side for writing; the helper answers with frames of one type byte ('o' standard
// output, 'e' standard error, 'x' the end), a 4-byte big-endian length and that many bytes; the
// end's bytes are "exit N" or "signal N". A client that closes early ends the run: the helper
// kills cscli.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/process.h"

namespace palisor::crowdsec {

inline constexpr std::string_view OwnerProtocolGreeting = "palisor-cscli/1\n";
// The largest request a helper reads: a handful of short arguments.
inline constexpr size_t MaxOwnerRequestBytes = 4096;
inline constexpr size_t MaxOwnerRequestArgs = 16;
// The largest frame; a run's output comes in frames of at most this many bytes.
inline constexpr size_t MaxOwnerFrameBytes = size_t{64} * 1024;

enum class FrameType : char { Stdout = 'o', Stderr = 'e', End = 'x' };

// The payload of the error of a door with no helper behind it (no socket file, or nobody
// listening): the command may be run directly instead.
struct DoorClosed {};
// The payload of the error of a door that refuses this process (the socket's permissions).
struct DoorRefused {};

// Runs `args` (one of the owner's forms) through the helper at `socketPath` under `ctx`. The
// outcome reads as runChild's: Failure "exit status N" or "signal: killed" with an ExitError
// payload (the context's code when the context ended first; the connection is then closed, which
// stops the run); a helper that wrote more than `maxOutputBytes` (when above 0) to either stream
// is left, with an OutputTooLarge failure. Fails with a DoorClosed payload when nothing listens
// at `socketPath`, and with the reason when the socket refuses this process (its permissions).
Result<ChildOutcome> runThroughSocket(const Context& ctx, const std::string& socketPath,
                                      const std::vector<std::string>& args, size_t maxOutputBytes = 0);

// The request's bytes, and its arguments read back (nullopt for a malformed or oversized one).
std::string encodeOwnerRequest(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> decodeOwnerRequest(std::string_view bytes);

// One frame's bytes.
std::string encodeFrame(FrameType type, std::string_view payload);

// Reads frames from a stream of bytes as they come.
class FrameReader {
public:
    struct Frame {
        FrameType type;
        std::string payload;
    };
    // Adds bytes; the frames they complete are returned. An unknown type or an oversized length
    // is an error: the stream cannot be read further.
    Result<std::vector<Frame>> feed(std::string_view bytes);
    // True when no partial frame is held.
    bool atBoundary() const { return pending.empty(); }

private:
    std::string pending;
};

// The end frame's bytes for a wait status, and the failure (runChild's shape) that one reads as;
// nullopt for a clean "exit 0", an error for a malformed end.
std::string endPayload(int waitStatus);
Result<std::optional<Error>> endFailure(std::string_view payload);

}  // namespace palisor::crowdsec
