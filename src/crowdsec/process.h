// Child processes started from an argument vector, without a shell, under a Context: standard
// input is the null device, standard output and standard error are captured separately, and the
// child is killed (SIGKILL, its whole process group) when the context ends. Every child is reaped
// before the call returns.
//
//   auto outcome = runChild(ctx, "/usr/bin/cscli", {"metrics"});
//   if (!outcome) return outcome.error();          // could not start
//   if (outcome->Failure) ...                      // "exit status 1" / "signal: killed"
//
// File descriptors: the child gets 0-2 and nothing else as long as every descriptor of the server
// is opened close-on-exec. This runner opens its own with O_CLOEXEC; Asio and libcurl do the same
// for their sockets. (glibc 2.36 has no posix_spawn close-range action to enforce it here.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace palisor::crowdsec {

// Payload of a child's failure: a non-zero exit status or the signal that ended it.
struct ExitError {
    int ExitStatus = 0;  // meaningful when Signal is 0
    int Signal = 0;
};

struct ChildOutcome {
    std::string Stdout;
    std::string Stderr;
    // How the child failed: "exit status N", "signal: killed" (ExitError payload), or the
    // context's error when the child ended well but its output was still held open (by a
    // grandchild) when the context ended. Empty for exit status 0.
    std::optional<Error> Failure;
};

// Starts `program` (looked up in PATH when it holds no "/") with `args` as argv[1...], and waits
// for it. Fails only when nothing could be started, which includes a context already ended.
Result<ChildOutcome> runChild(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

// Go's names for the common signals ("killed", "terminated", "segmentation fault", ...).
std::string signalName(int signal);

}  // namespace palisor::crowdsec
