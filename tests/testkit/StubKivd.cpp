// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A stand-in for kivd that the kit's tests start instead, to see what the
// kit hands a kivd and to script how it starts and ends. It takes kivd's
// options (--ready-fd, --calls-fd, --parent-fd, --scenario FILE, others
// ignored) and first writes what it inherited to $HOST_BINDER_DIR/stub.report:
//
//     fd N TARGET r|w|rw [append]   one line per open descriptor
//     blocked N ...                 the signals blocked at its start
//     ignored N ...                 the signals ignored at its start
//     dir PATH                      HOST_BINDER_DIR
//
// Then it runs its scenario file, one command a line:
//
//     stderr TEXT       prints TEXT on standard error
//     exit N            ends at once with N, not ready
//     hang              never reports ready
//     ignore-term       ignores SIGTERM from now on
//     call JSON         writes JSON as a line of the call log
//     at-stop TEXT      prints TEXT on standard output when stopped
//     stop-code N       the exit code when stopped (default 0)
//
// and, ready, waits for SIGTERM or SIGINT, or for the end of --parent-fd.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string report() {
    std::string text;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "no /proc/self/fd\n";
    while (const dirent* entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
        char target[4096] = "";
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0) target[n] = '\0';
        const int flags = fcntl(fd, F_GETFL);
        const int access = flags & O_ACCMODE;
        text += "fd " + std::to_string(fd) + " " + target + " " +
                (access == O_RDONLY   ? "r"
                 : access == O_WRONLY ? "w"
                                      : "rw") +
                ((flags & O_APPEND) != 0 ? " append" : "") + "\n";
    }
    closedir(dir);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::string blockedLine = "blocked", ignoredLine = "ignored";
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&blocked, sig) == 1) blockedLine += " " + std::to_string(sig);
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            ignoredLine += " " + std::to_string(sig);
        }
    }
    const char* dirEnv = getenv("HOST_BINDER_DIR");
    return text + blockedLine + "\n" + ignoredLine + "\ndir " + (dirEnv ? dirEnv : "") + "\n";
}

void writeLine(int fd, const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(120);
}

int numberAfter(const char* option, int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], option) == 0) return atoi(argv[i + 1]);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string inherited = report();  // before this opens anything
    const char* dir = getenv("HOST_BINDER_DIR");
    if (dir == nullptr) return 121;
    std::ofstream(std::string(dir) + "/stub.report") << inherited;

    const int readyFd = numberAfter("--ready-fd", argc, argv);
    const int callsFd = numberAfter("--calls-fd", argc, argv);
    const int parentFd = numberAfter("--parent-fd", argc, argv);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    std::vector<std::string> atStop;
    int stopCode = 0;
    bool ready = true;

    std::string scenario;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--scenario") == 0) scenario = argv[i + 1];
    }
    std::ifstream script(scenario);
    for (std::string line; std::getline(script, line);) {
        const size_t blank = line.find(' ');
        const std::string word = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (word == "stderr") writeLine(2, rest);
        if (word == "exit") return atoi(rest.c_str());
        if (word == "hang") ready = false;
        if (word == "ignore-term") {
            signal(SIGTERM, SIG_IGN);
            sigdelset(&stops, SIGTERM);
        }
        if (word == "call") writeLine(callsFd, rest);
        if (word == "at-stop") atStop.push_back(rest);
        if (word == "stop-code") stopCode = atoi(rest.c_str());
    }

    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
    if (ready) {
        writeLine(readyFd, "R");
        close(readyFd);
    }
    pollfd waits[2] = {{signals, POLLIN, 0}, {parentFd, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) continue;
        if (waits[0].revents != 0) break;
        char byte;
        if (waits[1].revents != 0 && read(parentFd, &byte, 1) <= 0) return 0;
    }
    for (const std::string& line : atStop) writeLine(1, line);
    return stopCode;
}
