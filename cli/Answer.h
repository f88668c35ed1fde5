// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How results become exit codes and answer lines. Pure, like Command.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The exit codes of kiv; `kiv --help` lists them.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,        // bad command line, or a file that record or plot cannot use
    kExitNoReply = 2,      // result -1: an exception, a failed transaction, no descriptor
    kExitUnreachable = 3,  // result 11: kivd is not registered or died
    kExitTimedOut = 4,     // kiv exec: the deadline passed ("NAN")
    kExitNoGnuplot = 5,    // kiv plot: no gnuplot on PATH, or it could not be started
    kExitPlotFailed = 6,   // kiv plot: gnuplot ran and failed
};

struct Failure {
    int exitCode;
    std::string line;  // the answer line, "error: ..."
};

// What the reply to a failed call said, as the binder layer read it.
struct ReplyReason {
    int32_t transactResult = 0;  // what the transaction gave (a status_t): 0 when a reply came
    int32_t exception = 0;       // the code at the head of the reply
    std::string message;         // kivd's message, as it sent it
};

// What is known about a failed call besides its result.
struct FailureContext {
    // The reply the call got, when one was seen.
    std::optional<ReplyReason> reply;
    // Where the daemon was looked for, and why there (for an unreachable one).
    std::string directory;
    std::string directorySource;
};

// The exit code and answer line for a call that did not succeed: `result`
// is the library's result, `missing` what the call failed to bring (for
// example "reply" or "descriptor").
Failure failureOf(int result, std::string_view missing, const FailureContext& context = {});

}  // namespace kiv
