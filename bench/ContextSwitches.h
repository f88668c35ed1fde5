// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Context switches of one thread: the calling thread's own from getrusage,
// another process's thread from its /proc status. Voluntary ones are the
// thread going to sleep (a blocking receive that found nothing); involuntary
// ones, the scheduler taking its CPU.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace kivbench {

struct Switches {
    long voluntary = 0;
    long involuntary = 0;

    Switches operator-(const Switches& o) const {
        return {voluntary - o.voluntary, involuntary - o.involuntary};
    }
    Switches& operator+=(const Switches& o) {
        voluntary += o.voluntary;
        involuntary += o.involuntary;
        return *this;
    }
};

inline Switches ownSwitches() {
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return {};
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// A thread of another process, its status kept open and read again from the
// start for each count.
class ThreadSwitches {
public:
    ThreadSwitches(pid_t pid, pid_t tid)
        : mFd(open(
              ("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status").c_str(),
              O_RDONLY | O_CLOEXEC)) {}
    ~ThreadSwitches() {
        if (mFd >= 0) close(mFd);
    }
    ThreadSwitches(const ThreadSwitches&) = delete;
    ThreadSwitches& operator=(const ThreadSwitches&) = delete;

    bool ok() const { return mFd >= 0; }

    Switches read() const {
        char text[4096];
        const ssize_t n = pread(mFd, text, sizeof(text) - 1, 0);
        if (n <= 0) return {};
        text[n] = '\0';
        return {field(text, "\nvoluntary_ctxt_switches:"),
                field(text, "\nnonvoluntary_ctxt_switches:")};
    }

private:
    static long field(const char* text, const char* name) {
        const char* at = strstr(text, name);
        return at != nullptr ? strtol(at + strlen(name), nullptr, 10) : 0;
    }

    const int mFd;
};

// Every thread of process `pid` together (threads that ended since are not
// counted); nothing for pid 0.
inline Switches processSwitches(pid_t pid) {
    Switches sum;
    if (pid == 0) return sum;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return sum;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        sum += ThreadSwitches(pid, static_cast<pid_t>(strtol(e->d_name, nullptr, 10))).read();
    }
    closedir(dir);
    return sum;
}

}  // namespace kivbench
