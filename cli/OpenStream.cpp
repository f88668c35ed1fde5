// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// open: the lines of an event pipe, until it ends or a stop request.
#include <kivc/kivc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Commands.h"
#include "Print.h"

namespace kiv {

namespace {

// Prints every complete line in `pending` and keeps the rest.
void printLines(std::string& pending) {
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        printAnswer(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
}

}  // namespace

int runOpen(const Command& command, Session& session) {
    int fd = kiv_open(command.name.c_str(), command.mode);
    if (fd < 0 || fd == KIV_UNREACHABLE) return reportCallFailure(fd, "descriptor");

    StoppableScope stoppable(session);
    pollfd fds[] = {
        {fd, POLLIN, 0},
        {session.stopRequest().fd(), POLLIN, 0},
    };
    std::string pending;
    char chunk[4096];
    while (!session.stopRequest().raised()) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        printLines(pending);
    }
    if (!pending.empty()) printAnswer(pending);  // the stream ended inside a line
    close(fd);
    return kExitOk;
}

}  // namespace kiv
