// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Where answers and usage errors go: the answer line of every command on
// standard output (and nothing else goes there), usage details on standard
// error.
#pragma once

#include <string_view>

#include "Answer.h"
#include "Command.h"

namespace kiv {

// Prints `text` as the command's answer line.
void printAnswer(std::string_view text);

// Prints a reply: as one answer line, or with `lines` each of its lines as
// an answer line (none for an empty reply).
void printReply(std::string_view text, bool lines);

// Prints the failure's line; returns its exit code.
int reportFailure(const Failure& failure);

// Reports a library call that gave `result` (neither 0 nor a descriptor),
// with what kivd's reply said or the directory searched; returns the exit
// code.
int reportCallFailure(int result, std::string_view missing);

// Explains `error` on standard error, prints the answer line of bad usage;
// returns kExitUsage.
int reportUsage(const UsageError& error);

void printHelp();
void printVersion();

}  // namespace kiv
