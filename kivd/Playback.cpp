// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Playback.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "KivdService.h"

namespace kivd {

Timeline* startPlayback(KivdService* service, Scenario scenario, double speed, bool onFirstOpen,
                        ResumePoint* resume) {
    auto* played = new Scenario(std::move(scenario));
    auto* faults = new Faults;
    TimelineActions actions;
    actions.emit = [service](const std::string& line) { service->emit(line); };
    actions.set = [service](const std::string& name, const std::string& property,
                            const std::string& value) { service->store(name, property, value); };
    actions.closeEvents = [service] { service->closeEvents(); };
    actions.exit = [](int code) { _exit(code); };
    // main's sigwait takes it, as it takes a stop from outside.
    actions.end = [] { kill(getpid(), SIGTERM); };
    auto* timeline = new Timeline(*played, speed, *faults, std::move(actions), *resume);
    // A restarted daemon goes on with the clock of the first start at once.
    if (!onFirstOpen || resume->startNs.load() != 0) {
        service->playScenario(
            faults, [timeline] { return timeline->status(); }, nullptr);
        timeline->start();
        return timeline;
    }
    auto* once = new std::once_flag;
    service->playScenario(
        faults, [timeline] { return timeline->status(); },
        [timeline, once] { std::call_once(*once, [timeline] { timeline->start(); }); });
    return timeline;
}

}  // namespace kivd
