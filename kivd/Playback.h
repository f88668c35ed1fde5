// Plays a scenario against the running service.
#pragma once

#include <string>

#include "Scenario.h"
#include "Timeline.h"

namespace kivd {

class KivdService;

// Starts the timeline of `scenario` (steps due at once run before this
// returns) and attaches its faults and status to `service`. Never destroyed,
// like the service: pool threads may still ask for the status while the
// process exits. An end step stops the daemon as SIGTERM does; an exit step
// ends the process at once with its code, as a crash would.
Timeline* startPlayback(KivdService* service, Scenario scenario, double speed, ResumePoint* resume);

}  // namespace kivd
