// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A private kivd for one test: started in the kit's directory with the
// descriptors below, waited for, read and stopped.
//
//   0  /dev/null
//   1  DIR/stdout   (the verdict is read from it at the end)
//   2  DIR/stderr   (shown when kivd fails to start)
//   3  --ready-fd   a pipe: one byte once kivd serves, or its end when it fails
//   4  --calls-fd   DIR/calls, appended to; the call log
//   5  --parent-fd  a pipe whose write end only this process holds: when
//                   this process ends, however, kivd sees its end and stops
//
// Files, not pipes, for kivd's output: nobody has to drain them while the
// test runs, so kivd never waits for the test.
#include <binder/HostServiceDirectory.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ChildProcess.h"
#include "InstalledKivd.h"
#include "PrivateDirectory.h"
#include "System.h"

extern char** environ;

namespace kivc {
namespace testkit {

namespace {

using std::chrono::milliseconds;

// How long a kivd that SIGKILL was sent to may take to end.
constexpr milliseconds kKillDeadline{30000};

// Set while a Kivd lives: the process has one service directory.
std::atomic<bool> gKitLives{false};

// The environment, with HOST_BINDER_DIR naming `dir`.
std::vector<std::string> environmentFor(const std::string& dir) {
    static const std::string kName = "HOST_BINDER_DIR=";
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, kName.c_str(), kName.size()) != 0) env.push_back(*entry);
    }
    env.push_back(kName + dir);
    return env;
}

// Waits up to `timeout` for readiness on `readyFd`: true for the byte,
// false for the end of the pipe (kivd failed) or the deadline (`*late`).
bool waitForReady(int readyFd, milliseconds timeout, bool* late) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready = {readyFd, POLLIN, 0};
        const int n = poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw systemError("cannot wait for kivd");
        if (n == 0 && left.count() <= 0) {
            *late = true;
            return false;
        }
        if (n == 0) continue;
        char byte;
        const ssize_t got = read(readyFd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 1;
    }
}

std::string describe(const ChildProcess::Status& status) {
    switch (status.ending) {
        case Result::Ending::kExited:
            return "it exited with code " + std::to_string(status.code);
        case Result::Ending::kSignalled:
            return std::string("it was ended by signal ") + strsignal(status.code);
        case Result::Ending::kUnknown:
            break;
    }
    return "it ended (how is unknown: this process ignores SIGCHLD)";
}

}  // namespace

bool Result::passed() const {
    const bool clean =
        ending == Ending::kExited ? code == 0 : ending == Ending::kUnknown && !killed;
    return clean && (!verdict.found || verdict.passed);
}

struct Kivd::State {
    const pid_t owner = getpid();
    const Options options;
    bool claimed = false;  // this one set gKitLives
    PrivateDirectory dir;
    UniqueFd parentEnd;  // kivd's --parent-fd reaches its end when this closes
    UniqueFd out, err, calls;
    std::unique_ptr<ChildProcess> child;
    std::optional<Result> result;

    explicit State(const Options& o) : options(o) {}
    ~State();

    // Ends kivd (SIGTERM, then SIGKILL after the stop timeout) and reaps it.
    ChildProcess::Status end(bool* killed);
};

Kivd::State::~State() {
    // In a child made by fork, the parent's kivd and directory stay the
    // parent's: only this process's copies of the descriptors close.
    if (getpid() != owner) return;
    if (child != nullptr && !result) {
        try {
            bool killed = false;
            end(&killed);
        } catch (const Error&) {
            // Nothing more can be done here.
        }
    }
    dir.remove();
    if (claimed) {
        android::hostbinder::setServiceDirectory("");
        gKitLives = false;
    }
}

ChildProcess::Status Kivd::State::end(bool* killed) {
    if (!child->ended()) {
        child->signal(SIGTERM);
        if (!child->waitForEnd(options.stopTimeout)) {
            child->signal(SIGKILL);
            *killed = true;
            if (!child->waitForEnd(kKillDeadline)) {
                throw Error("kivd (pid " + std::to_string(child->pid()) +
                            ") has not ended 30 s after SIGKILL");
            }
        }
    }
    parentEnd.reset();
    return child->reap();
}

Kivd::Kivd(const Options& options) : mState(new State(options)) {
    State& s = *mState;
    if (!options.scenario.empty() && !options.scenarioFile.empty()) {
        throw Error("Options: a scenario's text or its file, not both");
    }
    if (gKitLives.exchange(true)) {
        throw Error("a kivc::testkit::Kivd lives already: one at a time in a process");
    }
    s.claimed = true;
    android::hostbinder::setServiceDirectory(s.dir.path());

    const std::string program = options.kivd.empty() ? installedKivd() : options.kivd;
    std::vector<std::string> argv = {program, "--ready-fd",  "3", "--calls-fd",
                                     "4",     "--parent-fd", "5"};
    if (!options.scenario.empty()) s.dir.write("scenario", options.scenario);
    const std::string scenario =
        options.scenario.empty() ? options.scenarioFile : s.dir.pathOf("scenario");
    if (!scenario.empty()) argv.insert(argv.end(), {"--scenario", scenario});
    if (!options.props.empty()) {
        s.dir.write("props", options.props);
        argv.insert(argv.end(), {"--props", s.dir.pathOf("props")});
    }
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());

    const UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.valid()) throw systemError("cannot open /dev/null");
    const UniqueFd outFile = s.dir.create("stdout", O_WRONLY | O_APPEND);
    const UniqueFd errFile = s.dir.create("stderr", O_WRONLY | O_APPEND);
    const UniqueFd callsFile = s.dir.create("calls", O_WRONLY | O_APPEND);
    s.out = s.dir.open("stdout");
    s.err = s.dir.open("stderr");
    s.calls = s.dir.open("calls");
    UniqueFd readyRead, readyWrite, parentRead;
    makePipe(&readyRead, &readyWrite);
    makePipe(&parentRead, &s.parentEnd);

    s.child.reset(new ChildProcess(program, argv, environmentFor(s.dir.path()),
                                   {input.get(), outFile.get(), errFile.get(), readyWrite.get(),
                                    callsFile.get(), parentRead.get()}));
    readyWrite.reset();  // from now on only kivd holds it: its end says kivd failed

    bool late = false;
    if (waitForReady(readyRead.get(), options.readyTimeout, &late)) return;
    if (late) s.child->signal(SIGKILL);
    bool killed = false;
    const ChildProcess::Status status = s.end(&killed);
    s.result = Result();
    std::string why = late ? "it was not ready within " +
                                 std::to_string(options.readyTimeout.count()) + " ms and was killed"
                           : describe(status);
    throw Error("kivd (" + program + ") did not start: " + why + "; its standard error:\n" +
                readWhole(s.err.get(), "kivd's standard error"));
}

Kivd::~Kivd() = default;

const std::string& Kivd::directory() const { return mState->dir.path(); }

pid_t Kivd::pid() const { return mState->child->pid(); }

bool Kivd::running() const { return !mState->result && !mState->child->ended(); }

std::vector<Call> Kivd::calls() const {
    return readCallLog(readWhole(mState->calls.get(), "the call log"));
}

std::optional<Call> Kivd::waitForCall(const std::function<bool(const Call&)>& match,
                                      milliseconds timeout) const {
    const State& s = *mState;
    // Watched before the first read, so that no line comes unnoticed between.
    const UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch.valid() ||
        inotify_add_watch(watch.get(), s.dir.pathOf("calls").c_str(), IN_MODIFY) < 0) {
        throw systemError("cannot watch the call log");
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Once kivd has ended, the log holds everything it wrote.
        const bool ended = s.result || s.child->ended();
        for (const Call& call : calls()) {
            if (match(call)) return call;
        }
        const auto left =
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (ended || left.count() <= 0) return std::nullopt;
        pollfd events[2] = {{watch.get(), POLLIN, 0}, {s.child->pidfd(), POLLIN, 0}};
        if (poll(events, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw systemError("cannot wait for the call log");
        }
        char drained[4096];
        while (read(watch.get(), drained, sizeof(drained)) > 0) {
        }
    }
}

std::string Kivd::output() const { return readWhole(mState->out.get(), "kivd's standard output"); }

std::string Kivd::errors() const { return readWhole(mState->err.get(), "kivd's standard error"); }

Result Kivd::stop() {
    State& s = *mState;
    if (s.result) return *s.result;
    if (getpid() != s.owner) {
        throw Error("stop() in a child of the process that started kivd: only that one stops it");
    }
    Result result;
    const ChildProcess::Status status = s.end(&result.killed);
    result.ending = status.ending;
    result.code = status.code;
    result.output = output();
    result.errors = errors();
    s.result = result;
    try {
        s.result->verdict = readVerdict(result.output);
    } catch (const Error& e) {
        throw Error(std::string(e.what()) + "\nkivd's standard output:\n" + result.output);
    }
    return *s.result;
}

}  // namespace testkit
}  // namespace kivc
