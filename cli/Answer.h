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
    kExitUsage = 1,        // bad command line, or record's file not writable
    kExitNoReply = 2,      // result -1: an exception, a failed transaction, no descriptor
    kExitUnreachable = 3,  // result 11: kivd is not registered or died
    kExitTimedOut = 4,     // kiv exec: the deadline passed ("NAN")
};

struct Failure {
    int exitCode;
    std::string line;  // the answer line, "error: ..."
};

// What is known about a failed call besides its result.
struct FailureContext {
    // The exception code the library logged for the reply, if any.
    std::optional<int32_t> exception;
    // Where the daemon was looked for, and why there (for an unreachable one).
    std::string directory;
    std::string directorySource;
};

// The exit code and answer line for a call that did not succeed: `result`
// is the library's result, `missing` what the call failed to bring (for
// example "reply" or "descriptor").
Failure failureOf(int result, std::string_view missing, const FailureContext& context = {});

// The code of a log line in which the library reports the exception of a
// reply ("KivClient::...(...) - Exception code: N"). It logs those under no
// tag, which liblog replaces by the program's name: only the text counts.
std::optional<int32_t> loggedException(const char* message);

}  // namespace kiv
