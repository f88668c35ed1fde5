// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ChildProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Platform.h"

namespace kivtest {

std::string inChild(const std::function<std::string()>& body,
                    const std::function<void()>& meanwhile) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return "no pipe";
    // Above the standard descriptors, which a body may close.
    int writer = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    close(report[1]);
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(writer);
        return "fork failed";
    }
    if (pid == 0) {
        close(report[0]);
        std::string failure = body();
        if (failure.empty()) failure = "ok";
        ssize_t n = write(writer, failure.data(), failure.size());
        _exit(n == static_cast<ssize_t>(failure.size()) ? 0 : 1);
    }
    close(writer);
    if (meanwhile) meanwhile();
    int status = 0;
    const bool ended = waitExit(pid, &status);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(report[0]);
    if (!ended) return "the child did not end by the deadline" + (text.empty() ? "" : ": " + text);
    if (text == "ok") return "";
    if (text.empty()) return "the child ended without a report, status " + std::to_string(status);
    return text;
}

bool othersAsleep() {
    const pid_t self = currentTid();
    // A thread that ends meanwhile reads as awake; the next look no longer
    // lists it.
    return waitUntil([&] {
        for (pid_t tid : threadIds()) {
            if (tid != self && !isAsleep(tid)) return false;
        }
        return true;
    });
}

}  // namespace kivtest
