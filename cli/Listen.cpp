// listen: one callback registration per name, each event printed from the
// callback as it arrives, until enough events came or a stop request.
#include <kivc/kivc.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "Print.h"

namespace kiv {

namespace {

struct Listening {
    explicit Listening(int64_t limit) : limit(limit) {}
    const int64_t limit;  // 0: no limit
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

    std::string_view value(valueText);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    printAnswer(std::string(key) + "=" + std::string(value));
    if (n == listening->limit) listening->enough.raise();
    return 0;
}

void unregisterAll(std::vector<int>& handles) {
    for (int handle : handles) thermal_client_unregister_callback(handle);
    handles.clear();
}

// Until enough events came or a stop request.
void waitForEnd(Listening& listening, Session& session) {
    pollfd fds[] = {
        {listening.enough.fd(), POLLIN, 0},
        {session.stopRequest().fd(), POLLIN, 0},
    };
    while (!listening.enough.raised() && !session.stopRequest().raised()) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
}

}  // namespace

int runListen(const Command& command, Session& session) {
    // The listener would wait for an absent daemon for ever: say so at once.
    if (kiv_bind() != 0) return reportCallFailure(KIV_UNREACHABLE, "reply");

    Listening listening(command.count);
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
    waitForEnd(listening, session);
    // Once the last registration is gone the listener has ended: no callback
    // can see `listening` after this.
    unregisterAll(handles);
    gListening = nullptr;
    return kExitOk;
}

}  // namespace kiv
