// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// listen and record: one callback registration per name, each event handed
// on from the callback as it arrives, until enough events came, the time is
// up, or a stop request.
#include <kivc/kivc.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "EventLines.h"
#include "Print.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

struct Listening {
    Listening(int64_t limit, const EventSink& sink) : limit(limit), sink(sink) {}
    const int64_t limit;  // 0: no limit
    const EventSink& sink;
    const Clock::time_point start = Clock::now();
    std::atomic<int64_t> seen{0};
    Flag enough;
};

// The callback has no context argument; this is its context.
std::atomic<Listening*> gListening{nullptr};

// Runs on the library's listener thread.
int onEvent(int, char* valueText, char* key) {
    Listening* listening = gListening.load();
    if (listening == nullptr) return 0;
    int64_t n = ++listening->seen;
    if (listening->limit > 0 && n > listening->limit) return 0;  // came before the removal

    auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - listening->start);
    std::string_view value(valueText);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    listening->sink(std::string(key) + "=" + std::string(value), since.count());
    if (n == listening->limit) listening->enough.raise();
    return 0;
}

void unregisterAll(std::vector<int>& handles) {
    for (int handle : handles) thermal_client_unregister_callback(handle);
    handles.clear();
}

// Until enough events came, `forMs` passed (when not 0), or a stop request.
void waitForEnd(Listening& listening, int64_t forMs, Session& session) {
    const Clock::time_point end = listening.start + std::chrono::milliseconds(forMs);
    pollfd fds[] = {
        {listening.enough.fd(), POLLIN, 0},
        {session.stopRequest().fd(), POLLIN, 0},
    };
    while (!listening.enough.raised() && !session.stopRequest().raised()) {
        int timeout = -1;
        if (forMs > 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    }
}

}  // namespace

int listenFor(const Command& command, Session& session, const EventSink& sink) {
    // The listener would wait for an absent daemon for ever: say so at once.
    if (kiv_bind() != 0) return reportCallFailure(KIV_UNREACHABLE, "reply");

    Listening listening(command.count, sink);
    gListening = &listening;
    StoppableScope stoppable(session);
    std::vector<int> handles;
    for (const std::string& name : command.names) {
        int handle = thermal_client_register_callback(name.c_str(), onEvent, nullptr);
        if (handle < 0) {
            unregisterAll(handles);
            gListening = nullptr;
            return reportFailure(
                {kExitNoReply, "error: registration refused (" + std::to_string(handle) + ")"});
        }
        handles.push_back(handle);
    }
    waitForEnd(listening, command.forMs, session);
    // Once the last registration is gone no callback is left to run: none can
    // see `listening` after this.
    unregisterAll(handles);
    gListening = nullptr;
    return kExitOk;
}

int runListen(const Command& command, Session& session) {
    return listenFor(command, session, [&command](const std::string& line, int64_t ms) {
        printAnswer(command.timestamps ? secondsText(ms) + " " + line : line);
    });
}

}  // namespace kiv
