// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Playback.h"

#include <android/log.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "CallLog.h"
#include "Expectations.h"
#include "KivdService.h"
#include "StopSignalSet.h"

namespace kivd {

namespace {

constexpr const char* kTag = "kivd";

// main blocks the stop signals for its sigwait: before it gets there, a
// long start looks for them itself. They stay pending, nothing takes them.
bool stopPending() {
    sigset_t pending;
    const sigset_t stops = common::stopSignals();
    return sigpending(&pending) == 0 && sigandset(&pending, &pending, &stops) == 0 &&
           sigisemptyset(&pending) == 0;
}

// Nothing serves yet, so nothing is left to take down.
[[noreturn]] void stopBeforeServing() {
    __android_log_print(ANDROID_LOG_INFO, kTag, "stopping on a signal before serving");
    exit(0);
}

}  // namespace

bool loadForPlayback(const std::string& path, double speed, Scenario* out, std::string* error) {
    if (!loadScenarioFile(path, out, error, stopPending)) {
        if (stopPending()) stopBeforeServing();
        return false;
    }
    return checkPace(*out, speed, error) && checkExitCodes(*out, error);
}

Timeline* startPlayback(KivdService* service, Scenario scenario, double speed, bool onFirstOpen,
                        ResumePoint* resume, const Expectations* expectations, CallLog* callLog) {
    auto* played = new Scenario(std::move(scenario));
    auto* faults = new Faults;
    TimelineActions actions;
    actions.emit = [service](const std::string& line) { service->emit(line); };
    actions.set = [service](const std::string& name, const std::string& property,
                            const std::string& value) { service->store(name, property, value); };
    actions.closeEvents = [service] { service->closeEvents(); };
    actions.exit = [callLog](int code) {
        if (callLog != nullptr) callLog->flush(CallLog::kEndPatience);
        _exit(code);
    };
    // main's sigwait takes it, as it takes a stop from outside.
    actions.end = [] { kill(getpid(), SIGTERM); };
    auto* timeline = new Timeline(*played, speed, *faults, std::move(actions), *resume);
    auto status = [timeline, expectations] {
        std::string text = timeline->status();
        if (expectations != nullptr && !expectations->empty()) {
            text += "\n" + expectations->status(timeline->clock().now().value_or(0));
        }
        return text;
    };
    // A restarted daemon goes on with the clock of the first start at once.
    if (!onFirstOpen || resume->startNs.load() != 0) {
        service->playScenario(faults, status, nullptr, timeline->clock());
        if (!timeline->start(stopPending)) stopBeforeServing();
        return timeline;
    }
    auto* once = new std::once_flag;
    service->playScenario(
        faults, status,
        [timeline, once] { std::call_once(*once, [timeline] { timeline->start(); }); },
        timeline->clock());
    return timeline;
}

}  // namespace kivd
