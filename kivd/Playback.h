// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Plays a scenario against the running service.
#pragma once

#include <string>

#include "Scenario.h"
#include "Timeline.h"

namespace kivd {

class CallLog;
class Expectations;
class KivdService;

// Loads the scenario in `path` for playing at `speed`; false, with
// "SOURCE:LINE: why" in `error`, for a file that cannot be read or played.
// A stop signal (SIGTERM, SIGINT) that comes meanwhile ends the process at
// once with exit code 0, as it would once serving.
bool loadForPlayback(const std::string& path, double speed, Scenario* out, std::string* error);

// Attaches the faults and status of `scenario`'s timeline to `service` and
// starts it, now or (`onFirstOpen`) once the service hands out its first
// event pipe, which then already takes the steps due at once. Never destroyed,
// like the service: pool threads may still ask for the status while the
// process exits. An end step stops the daemon as SIGTERM does; an exit step
// ends the process at once with its code, as a crash would, once `callLog`
// (when there is one) has written what it holds. A stop signal that comes
// while the steps due at once run ends the process with exit code 0.
// `admin scenario` also tells the state of `expectations`, when there are any.
Timeline* startPlayback(KivdService* service, Scenario scenario, double speed, bool onFirstOpen,
                        ResumePoint* resume, const Expectations* expectations, CallLog* callLog);

}  // namespace kivd
