// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The direct calls and the batch-only lines, and the choice between commands.
#include <kivc/kivc.h>

#include <chrono>
#include <thread>

#include "Commands.h"
#include "Print.h"
#include "ReplyWatch.h"

namespace kiv {

namespace {

int runAdmin(const Command& command, Session& session) {
    char* reply = session.replyBuffer();
    int result = kiv_admin(command.name.c_str(), reply);
    if (result != 0) return reportCallFailure(result, "reply");
    printReply(reply, command.lines);
    return kExitOk;
}

int runGet(const Command& command, Session& session) {
    char* value = session.replyBuffer();
    int result = kiv_get(command.name.c_str(), command.property.c_str(), value);
    if (result != 0) return reportCallFailure(result, "reply");
    printAnswer(value);
    return kExitOk;
}

int runSet(const Command& command) {
    int result = kiv_set(command.name.c_str(), command.property.c_str(), command.value.c_str());
    if (result != 0) return reportCallFailure(result, "reply");
    printAnswer("ok");
    return kExitOk;
}

int runSleep(const Command& command) {
    std::this_thread::sleep_for(std::chrono::milliseconds(command.sleepMs));
    printAnswer("ok");
    return kExitOk;
}

// For scripts that restart kivd: the first answer to a ping within the time.
int runWaitUp(const Command& command, Session& session) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(command.waitSeconds);
    for (;;) {
        char* reply = session.replyBuffer();
        int result = kiv_admin("ping", reply);
        if (result == 0) {
            printAnswer(reply);
            return kExitOk;
        }
        if (Clock::now() >= deadline) return reportCallFailure(result, "reply");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int runCommand(const Command& command, Session& session) {
    // Not this command's: the reply of an earlier command, or of an earlier
    // timed call left running.
    takeLastReply();
    if (command.timed) return runTimed(command, session);
    switch (command.verb) {
        case Verb::Help:
            printHelp();
            return kExitOk;
        case Verb::Admin:
            return runAdmin(command, session);
        case Verb::Get:
            return runGet(command, session);
        case Verb::Set:
            return runSet(command);
        case Verb::Open:
            return runOpen(command, session);
        case Verb::Listen:
            return runListen(command, session);
        case Verb::Record:
            return runRecord(command, session);
        case Verb::Plot:
            return runPlot(command);
        case Verb::Sleep:
            return runSleep(command);
        case Verb::WaitUp:
            return runWaitUp(command, session);
    }
    return kExitUsage;
}

}  // namespace kiv
