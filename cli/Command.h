// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What one kiv command line asks for, and how command lines and batch lines
// are parsed into it. Pure: no library call, so the tests link it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class Verb { Help, Admin, Get, Set, Open, Listen, Record, Plot, Sleep, WaitUp };

// The longest a batch's wait-up waits for kivd to answer.
inline constexpr int32_t kMaxWaitSeconds = 3600;

struct Command {
    Verb verb = Verb::Help;
    // admin: the words joined by one space; get/set/open: the name.
    std::string name;
    std::string property;
    std::string value;
    bool lines = false;              // admin: the reply's lines each on a line of their own
    int32_t mode = 511;              // open
    bool timed = false;              // admin/get/set through the library's timed call
    int32_t timeoutMs = 1000;        // timed
    std::vector<std::string> names;  // listen, record
    int64_t count = 0;               // listen, record: events to wait for; 0 for no limit
    int64_t forMs = 0;               // record: how long; 0 for no limit
    bool timestamps = false;         // listen: each event with its time
    std::string file;                // record: the one written; plot: the one read
    std::string output;              // plot: the image
    bool png = false;                // plot: PNG (OUT ends in .png), else SVG
    int32_t width = 960;             // plot: the image's size, in pixels
    int32_t height = 0;              // plot: 0 for room enough for each panel
    int32_t sleepMs = 0;             // sleep
    int32_t waitSeconds = 10;        // wait-up
};

// A command line that could not be parsed: why, and the synopsis to show
// (none when the form is right and a text in it is not).
struct UsageError {
    std::string reason;
    std::string synopsis;
};

struct ParsedCommand {
    std::optional<Command> command;
    UsageError error;  // meaningful when there is no command
};

// Where the words come from: the program's arguments, or a batch line, where
// "sleep" and "wait-up" are allowed and a nested batch is not.
enum class Source { Arguments, BatchLine };

ParsedCommand parseCommand(const std::vector<std::string>& words, Source source);

// The program's arguments (without argv[0]): options first (-v, --verbose;
// --version), then one command or the batch switch.
struct Invocation {
    enum Kind { Single, Batch, Version, Usage } kind = Usage;
    ParsedCommand parsed;  // Single: the command; Usage: the error
    bool verbose = false;  // the library's output and log on standard error
};

Invocation parseInvocation(const std::vector<std::string>& args);

// A batch line split on blanks; empty for a blank line or a comment (a line
// whose first non-blank character is '#').
std::vector<std::string> splitBatchLine(std::string_view line);

// Every synopsis, one per line, for the help text.
const char* allSynopses();

}  // namespace kiv
