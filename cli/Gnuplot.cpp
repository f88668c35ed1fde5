// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Gnuplot.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kiv {

namespace {

// gnuplot's descriptors are 0 to 3; it gets none above.
constexpr int kFirstPrivateFd = 4;
// gnuplot's standard error, as much of it as an error line shows.
constexpr size_t kMaxErrorBytes = 4096;

// A file in memory, close-on-exec.
class MemoryFile {
public:
    explicit MemoryFile(const char* name) : mFd(memfd_create(name, MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (mFd >= 0) close(mFd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return mFd; }

    // The whole text, and the offset back at its start for the reader.
    bool fill(const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(mFd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return lseek(mFd, 0, SEEK_SET) == 0;
    }

    // What was written to it, up to `limit` bytes.
    std::string contents(size_t limit = static_cast<size_t>(-1)) const {
        std::string text;
        char chunk[65536];
        for (off_t at = 0; text.size() < limit;) {
            const ssize_t n = pread(mFd, chunk, sizeof chunk, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(chunk, std::min(static_cast<size_t>(n), limit - text.size()));
            at += n;
        }
        return text;
    }

private:
    int mFd;
};

GnuplotRun notRun(std::string why) {
    GnuplotRun run;
    run.outcome = GnuplotRun::Outcome::NotRun;
    run.details = std::move(why);
    return run;
}

GnuplotRun failed(std::string why, std::string errors = {}) {
    GnuplotRun run;
    run.outcome = GnuplotRun::Outcome::Failed;
    run.details = std::move(why);
    run.errors = std::move(errors);
    return run;
}

// Every signal the child may catch, for it to start with their defaults
// (kiv blocks SIGINT and SIGTERM for its signal watcher; whoever started kiv
// may have left some ignored).
sigset_t catchableSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&set, signal);
    }
    return set;
}

// The exit status, or -1 when waiting failed.
int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string howItEnded(int status) {
    if (status < 0) return "cannot wait for gnuplot: " + std::string(strerror(errno));
    if (WIFSIGNALED(status)) {
        return "gnuplot was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "gnuplot ended with exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

GnuplotRun runGnuplot(const std::string& script, const std::string& data) {
    // Made in the order of the numbers they take in the child: one that got
    // a number from 0 to 2 (kiv started with some of them closed) is placed
    // before that number is overwritten.
    MemoryFile input("kiv-plot-script"), output("kiv-plot-image"), errors("kiv-plot-errors"),
        table("kiv-plot-data");
    for (const MemoryFile* file : {&input, &output, &errors, &table}) {
        if (file->fd() < 0) {
            return failed("cannot make a file in memory: " + std::string(strerror(errno)));
        }
    }
    if (!input.fill(script) || !table.fill(data)) {
        return failed("cannot write gnuplot's input: " + std::string(strerror(errno)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.fd(), 0);
    posix_spawn_file_actions_adddup2(&actions, output.fd(), 1);
    posix_spawn_file_actions_adddup2(&actions, errors.fd(), 2);
    posix_spawn_file_actions_adddup2(&actions, table.fd(), 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPrivateFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults = catchableSignals();
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // An ignored SIGCHLD, which kiv may have inherited, would have the
    // system reap gnuplot before kiv learns how it ended.
    signal(SIGCHLD, SIG_DFL);
    char program[] = "gnuplot";
    char defaultSettings[] = "-d";
    char* argv[] = {program, defaultSettings, nullptr};
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error == ENOENT) return notRun("no gnuplot on PATH");
    if (error != 0) return notRun("cannot run gnuplot: " + std::string(strerror(error)));

    const int status = waitFor(pid);
    if (status != 0) return failed(howItEnded(status), errors.contents(kMaxErrorBytes));
    GnuplotRun run;
    run.image = output.contents();
    if (run.image.empty()) return failed("gnuplot wrote no image", errors.contents(kMaxErrorBytes));
    run.outcome = GnuplotRun::Outcome::Drawn;
    return run;
}

}  // namespace kiv
