// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// record: the events as a scenario that kivd plays back with the same timing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Commands.h"
#include "EventLines.h"
#include "Print.h"

namespace kiv {

int runRecord(const Command& command, Session& session) {
    FILE* out = fopen(command.file.c_str(), "we");
    if (out == nullptr) {
        return reportFailure(
            {kExitUsage, "error: cannot write " + command.file + ": " + strerror(errno)});
    }
    char date[64] = "";
    time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) != nullptr) strftime(date, sizeof date, "%F %T %z", &local);
    fprintf(out, "# kiv record, %s: play it back with kivd --scenario FILE\n", date);
    fflush(out);

    int64_t recorded = 0;
    bool writeFailed = false;
    // Each line is flushed, so that a recording cut short keeps what came.
    int status = listenFor(command, session, [&](const std::string& line, int64_t ms) {
        std::string step = emitStep(ms, line) + "\n";
        if (fwrite(step.data(), 1, step.size(), out) != step.size() || fflush(out) != 0) {
            writeFailed = true;
        }
        ++recorded;
    });
    if (fclose(out) != 0) writeFailed = true;
    if (status != kExitOk) return status;
    if (writeFailed) {
        return reportFailure({kExitUsage, "error: cannot write " + command.file});
    }
    printAnswer("recorded " + std::to_string(recorded) + " events in " + command.file);
    return kExitOk;
}

}  // namespace kiv
