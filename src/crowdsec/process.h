// Child processes started from an argument vector, without a shell, under a Context: standard
// input is the null device, standard output and standard error are captured separately, and the
// child is killed (SIGKILL, its whole process group) when the context ends. Every child is reaped
// before the call returns.
//
//   auto outcome = runChild(ctx, "/usr/bin/cscli", {"metrics"});
//   if (!outcome) return outcome.error();          // could not start
//   if (outcome->Failure) ...                      // "exit status 1" / "signal: killed"
//
// File descriptors: the child gets 0-2 and nothing else. The runner opens its own descriptors with
// O_CLOEXEC (so concurrent runs never hold each other's pipes) and closes everything from 3 up in
// the child (posix_spawn_file_actions_addclosefrom_np, glibc 2.34 and later), which also covers
// descriptors that a library, or the server's own parent, left without close-on-exec.
#pragma once

#include <cstddef>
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
    // How the child failed: "exit status N", "signal: killed" (ExitError payload; the code is the
    // context's when the child was stopped at the context's end), or the context's error when
    // the child ended well but its output was still held open (by a grandchild) when the context
    // ended. Empty for exit status 0.
    std::optional<Error> Failure;
};

// Starts `program` (looked up in PATH when it holds no "/") with `args` as argv[1...], and waits
// for it. Fails only when nothing could be started, which includes a context already ended. When
// `maxOutputBytes` is above 0, a child that writes more than that to either stream is killed and
// its Failure says so (OutputTooLarge payload, code TooLarge). A program that cannot be started
// fails with the code Unavailable.
Result<ChildOutcome> runChild(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                              size_t maxOutputBytes = 0);

// Payload of the failure of a child that wrote more than it may.
struct OutputTooLarge {
    size_t limitBytes = 0;
};

// The Failure of a run stopped for writing more than `limitBytes` to a stream: code TooLarge,
// "output larger than N MB (setting max_engine_answer_mb)", an OutputTooLarge payload.
Error outputTooLarge(size_t limitBytes);

// The lower-case names of the common signals ("killed", "terminated", "segmentation fault", ...).
std::string signalName(int signal);

}  // namespace palisor::crowdsec
