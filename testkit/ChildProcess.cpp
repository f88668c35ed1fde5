// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// glibc 2.36's header declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

namespace kivc {
namespace testkit {

namespace {

// posix_spawn's attributes and file actions, destroyed with it.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::vector<int>& fds) {
    // Each source first moves above every target, so that no dup2 replaces
    // a source still to come.
    const int firstFree = static_cast<int>(fds.size());
    std::vector<UniqueFd> sources;
    for (int fd : fds) {
        sources.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, firstFree));
        if (!sources.back().valid()) throw systemError("cannot pass a descriptor to " + program);
    }
    SpawnSetup setup;
    int err = 0;
    for (int target = 0; target < firstFree && err == 0; ++target) {
        err = posix_spawn_file_actions_adddup2(&setup.actions, sources[target].get(), target);
    }
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstFree);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (err == 0) err = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (err == 0) {
        err = posix_spawnattr_setflags(&setup.attributes,
                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (err == 0) {
        err = posix_spawn(&mPid, program.c_str(), &setup.actions, &setup.attributes,
                          pointers(argv).data(), pointers(env).data());
    }
    if (err != 0) throw Error("cannot start " + program + ": " + strerror(err));
    // Until the child is reaped its pid stays its own; only a process that
    // ignores SIGCHLD has it reaped by the system, and the child cannot have
    // started, ended and left its pid to another process already.
    mPidfd = UniqueFd(pidfd_open(mPid, 0));
    if (!mPidfd.valid()) {
        Error error = systemError("cannot watch " + program);
        kill(mPid, SIGKILL);
        while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw error;
    }
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd watch = {mPidfd.get(), POLLIN, 0};
        const int n = poll(&watch, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n > 0) return true;
        if (n == 0 && left.count() <= 0) return false;
        if (n < 0 && errno != EINTR) throw systemError("cannot watch kivd");
    }
}

void ChildProcess::signal(int sig) const {
    if (pidfd_send_signal(mPidfd.get(), sig, nullptr, 0) != 0 && errno != ESRCH) {
        throw systemError("cannot signal kivd");
    }
}

ChildProcess::Status ChildProcess::reap() {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    int result;
    while ((result = waitid(P_PIDFD, static_cast<id_t>(mPidfd.get()), &info, WEXITED)) < 0 &&
           errno == EINTR) {
    }
    if (result < 0) {
        if (errno == ECHILD) return {Result::Ending::kUnknown, 0};
        throw systemError("cannot reap kivd");
    }
    if (info.si_code == CLD_EXITED) return {Result::Ending::kExited, info.si_status};
    return {Result::Ending::kSignalled, info.si_status};
}

}  // namespace testkit
}  // namespace kivc
