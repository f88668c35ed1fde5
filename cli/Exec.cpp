// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// admin, get and set as timed calls through kiv_exec.
#include <kivc/kivc.h>

#include <chrono>
#include <cstring>
#include <string>

#include "Commands.h"
#include "Print.h"

namespace kiv {

int runTimed(const Command& command, Session& session) {
    int32_t op = command.verb == Verb::Admin ? KIV_OP_ADMIN
                 : command.verb == Verb::Get ? KIV_OP_GET
                                             : KIV_OP_SET;
    char* reply = session.replyBuffer();
    std::string text = command.value;  // set: the library takes the text to write as char*
    char* value = op == KIV_OP_SET ? text.data() : reply;

    auto start = std::chrono::steady_clock::now();
    int32_t result =
        kiv_exec(op, command.name.c_str(), command.property.c_str(), value, command.timeoutMs);
    // A set that ran out of time is not told apart from one that finished: a
    // call that took the whole time may still be running.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(command.timeoutMs)) {
        session.abandonedTimedCall = true;
    }

    if (result != 0) return reportCallFailure(result, "reply");
    if (op == KIV_OP_SET) {
        printAnswer("ok");
        return kExitOk;
    }
    if (strcmp(reply, "NAN") == 0) {
        session.abandonedTimedCall = true;
        return reportFailure(
            {kExitTimedOut, "error: timed out after " + std::to_string(command.timeoutMs) + " ms"});
    }
    printReply(reply, command.lines);
    return kExitOk;
}

}  // namespace kiv
