// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The commands that call the library. Each prints its answer and returns
// its exit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "Command.h"
#include "Session.h"

namespace kiv {

// Any command.
int runCommand(const Command& command, Session& session);

// admin, get or set through kiv_exec.
int runTimed(const Command& command, Session& session);

int runOpen(const Command& command, Session& session);
int runListen(const Command& command, Session& session);
int runRecord(const Command& command, Session& session);
// Calls no library function: draws a scenario file through gnuplot.
int runPlot(const Command& command);

// Receives each event line of listen and record (without its newline) with
// the milliseconds since the registrations, on the library's listener thread.
using EventSink = std::function<void(const std::string& line, int64_t ms)>;
// The registrations of listen and record, until the command's count, its
// time or a stop request.
int listenFor(const Command& command, Session& session, const EventSink& sink);

// Commands read from `input` until its end or a stop request; the status of
// the last one.
int runBatch(FILE* input, Session& session);

}  // namespace kiv
