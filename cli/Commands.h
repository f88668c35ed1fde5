// The commands that call the library. Each prints its answer and returns
// its exit code.
#pragma once

#include <cstdio>

#include "Command.h"
#include "Session.h"

namespace kiv {

// Any command.
int runCommand(const Command& command, Session& session);

// admin, get or set through kiv_exec.
int runTimed(const Command& command, Session& session);

int runOpen(const Command& command, Session& session);
int runListen(const Command& command, Session& session);

// Commands read from `input` until its end or a stop request; the status of
// the last one.
int runBatch(FILE* input, Session& session);

}  // namespace kiv
