// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The test kit for clients of kivd (host only; libkivc_testkit, pkg-config
// libkivc-testkit, CMake kivc::testkit). A test makes a kivc::testkit::Kivd:
// it starts a private kivd, the one installed beside this library, in a
// fresh service directory of its own and waits until it serves; the test
// runs its client; then stop() ends kivd and says how its scenario's
// expectations went, and calls() tells every transaction kivd received.
//
//     kivc::testkit::Options options;
//     options.scenario = "at 1s set cpu.temp=85\nat 1s expect set throttle.level=2 within 500ms\n";
//     kivc::testkit::Kivd kivd(options);
//     ... run the client ...
//     kivc::testkit::Result result = kivd.stop();
//     EXPECT_TRUE(result.passed()) << result.output;
//
// The process's service directory. From its construction until its
// destruction a Kivd makes its directory this process's service directory
// (android::hostbinder::setServiceDirectory, never setenv, so threads of the
// library may run meanwhile): libkivc's calls in this process reach the
// private kivd. Programs the test starts need HOST_BINDER_DIR=directory()
// in their environment. One Kivd lives at a time in a process: a second
// one is refused (Error) while the first lives.
//
// Processes. kivd is started with posix_spawn, with the default signal mask
// and dispositions, and only the descriptors it needs (standard input from
// /dev/null; standard output and error to files of the directory). The kit
// waits for its own child only (never for any child, and it leaves SIGCHLD
// as it is, ignored included) and starts no thread. kivd ends with the
// process that made the Kivd, even when that is killed. In a child made by
// fork (a death test), destroying the inherited Kivd neither stops the
// parent's kivd nor removes its directory.
//
// Errors are thrown as kivc::testkit::Error, whose text says what kivd
// printed on standard error when it failed to start. A Kivd is used from one
// thread at a time; calls(), waitForCall(), output() and errors() may also be
// called from other threads while none calls stop().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Exported from the library, which hides everything else.
#pragma GCC visibility push(default)

namespace kivc {
namespace testkit {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- The call log: one record for each transaction kivd received ----------

struct Call {
    std::string line;         // the JSON line as kivd wrote it
    int start = 0;            // which start of kivd took it: 1, then 2, ... after restarts
    double ms = 0;            // milliseconds since that kivd process started
    std::optional<double> t;  // the timeline's time in seconds, while a scenario plays
    long pid = 0;             // the caller's
    long uid = 0;
    long kivdPid = 0;  // the kivd that was started (its supervisor, with --restart-after)
    std::string call;  // "admin", "get_property", "set_property", "open" or "unknown"

    // Its arguments, those the call has (empty or 0 otherwise). A text of
    // more than 256 bytes is cut; `fullBytes` then holds its whole length.
    std::string command;   // admin
    std::string name;      // get_property, set_property, open
    std::string property;  // get_property, set_property
    std::string value;     // set_property
    long mode = 0;         // open
    long code = 0;         // unknown: the transaction code

    // Its result: one of these.
    bool ok = false;                   // a set that was stored
    std::optional<std::string> reply;  // the text answered to admin and get_property
    std::optional<bool> fd;            // open: whether a descriptor came with the answer
    std::optional<long> exception;     // an exception's code, with `message`
    std::string message;
    std::optional<std::string> refused;  // why kivd refused it before reading its arguments

    long long us = 0;  // how long kivd took for it, in microseconds
    // The whole length in bytes of each text that was cut, by where it is:
    // "args.value", "args.command", "result.value", "result.message", ...
    std::map<std::string, long long> fullBytes;

    // "name.property"
    std::string key() const { return name + "." + property; }
};

// The records of every complete line of `text` (a last line without its
// newline is still being written, and left out). Throws Error naming the
// line for a line that is no such record.
std::vector<Call> readCallLog(std::string_view text);

// --- The verdict on a scenario's expectations -------------------------------

struct Expectation {
    enum class State { kMet, kMissed, kViolated };
    std::string text;  // the whole line, as kivd printed it
    std::string file;  // the scenario file and the expectation's line in it
    int line = 0;
    State state = State::kMissed;
    // When, in seconds of the timeline, and by which process: for a call
    // that met or violated it (an "expect no" that held has neither).
    std::optional<double> at;
    long pid = 0;
    std::string call;  // violated: the call that broke it, escaped as kivd logs text
    std::string step;  // the step as written after "expect"
};

struct Verdict {
    bool found = false;  // kivd printed one (it does only for a scenario with expectations)
    std::vector<Expectation> expectations;  // in the file's order
    int met = 0, missed = 0, violated = 0;
    bool passed = false;  // every expectation held
};

// The verdict among the lines kivd printed on standard output; none found
// when there is none. Throws Error for verdict lines that do not parse or
// do not add up.
Verdict readVerdict(std::string_view output);

// --- A private kivd ----------------------------------------------------------

struct Options {
    // The scenario to play: its text, or the path of its file (not both).
    std::string scenario;
    std::string scenarioFile;
    // Start-up properties, lines name.property=value (see kivd --props).
    std::string props;
    // More options for kivd, such as {"--speed", "4"} or {"--start-on-open"}.
    std::vector<std::string> arguments;
    // The program to start; empty for the kivd installed beside this library.
    std::string kivd;
    // How long kivd may take to serve, and to end after SIGTERM before it
    // is killed.
    std::chrono::milliseconds readyTimeout{30000};
    std::chrono::milliseconds stopTimeout{10000};
};

struct Result {
    enum class Ending {
        kExited,     // `code` is its exit code
        kSignalled,  // `code` is the signal that ended it
        kUnknown,    // reaped by the system: this process ignores SIGCHLD
    };
    Ending ending = Ending::kUnknown;
    int code = 0;
    bool killed = false;  // it did not end on SIGTERM in time, and SIGKILL ended it
    Verdict verdict;
    std::string output;  // what kivd printed on standard output
    std::string errors;  // and on standard error

    // kivd ended cleanly (exit code 0, or unknown after SIGTERM) and every
    // expectation, if the scenario has any, held.
    bool passed() const;
};

class Kivd {
public:
    // Starts kivd and returns once it serves; throws Error otherwise.
    explicit Kivd(const Options& options = Options());
    // Stops kivd (as stop()) if it still runs, and removes the directory
    // without following any symbolic link in it.
    ~Kivd();
    Kivd(const Kivd&) = delete;
    Kivd& operator=(const Kivd&) = delete;

    // The private service directory; it also holds the kit's files.
    const std::string& directory() const;
    pid_t pid() const;
    // Until stop(): whether kivd still runs (a scenario may end it).
    bool running() const;

    // The call log so far.
    std::vector<Call> calls() const;
    // The first call of the log that `match` accepts, waiting for it up to
    // `timeout` (or until kivd has ended); none when it did not come.
    std::optional<Call> waitForCall(const std::function<bool(const Call&)>& match,
                                    std::chrono::milliseconds timeout) const;
    // What kivd printed so far.
    std::string output() const;
    std::string errors() const;

    // SIGTERM, and SIGKILL when kivd has not ended within the stop timeout
    // (nothing to send when it ended by itself); then reaps it and reads its
    // verdict. Later calls answer the same.
    Result stop();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace testkit
}  // namespace kivc

#pragma GCC visibility pop
