// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv: the command-line client of kivd. The main thread only watches for
// SIGINT and SIGTERM; the commands run on a thread of their own.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "LibraryOutput.h"
#include "Print.h"
#include "ReplyWatch.h"
#include "StopSignals.h"

namespace {

// Until the commands are done. A stop signal asks a stoppable command to end
// cleanly; any other signal (or a second one) ends the process at once, as
// it would without the watcher.
void watchSignals(kiv::StopSignals& signals, kiv::Session& session, kiv::Flag& done) {
    pollfd fds[] = {
        {signals.fd(), POLLIN, 0},
        {done.fd(), POLLIN, 0},
    };
    while (!done.raised()) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            perror("kiv: poll");
            _exit(kiv::kExitUsage);
        }
        if (fds[0].revents == 0) continue;
        int signal = signals.take();
        if (!session.stoppable || session.stopRequest().raised()) kiv::StopSignals::dieOf(signal);
        session.stopRequest().raise();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Each answer reaches a pipe as soon as it is known (listen, batch).
    setvbuf(stdout, nullptr, _IOLBF, 0);

    kiv::Invocation invocation =
        kiv::parseInvocation(std::vector<std::string>(argv + 1, argv + argc));
    if (invocation.kind == kiv::Invocation::Usage) return kiv::reportUsage(invocation.parsed.error);
    if (invocation.kind == kiv::Invocation::Version) {
        kiv::printVersion();
        return kiv::kExitOk;
    }
    kiv::routeLibraryOutput(invocation.verbose);
    kiv::watchReplies();

    kiv::StopSignals signals;
    kiv::Session session;
    kiv::Flag done;
    if (!signals.valid() || !session.stopRequest().valid() || !done.valid()) {
        perror("kiv: cannot set up signal handling");
        return kiv::kExitUsage;
    }

    int status = kiv::kExitOk;
    std::thread commands([&] {
        status = invocation.kind == kiv::Invocation::Batch
                     ? kiv::runBatch(stdin, session)
                     : kiv::runCommand(*invocation.parsed.command, session);
        done.raise();
    });
    watchSignals(signals, session, done);
    commands.join();

    fflush(stdout);
    fflush(stderr);
    // The library may not be unloaded under a timed call that still runs on
    // its worker: end without running its static destructors.
    if (session.abandonedTimedCall) _exit(status);
    return status;
}
