/*
 * Starts a program with pipes on its standard streams, collects what it prints and reaps it.
 * Output is read only in pump(), which waitForLine() and wait() call in a loop, so the collected
 * text grows only during those two calls. A descriptor of -1 marks a stream that is closed, and a
 * positive mPid marks a child the destructor must still kill and reap.
 */
#include "Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "Support.h"

extern char** environ;

namespace kivtest {

// Empty lines are kept and an unfinished last line counts: "a\n\nb" gives "a", "" and "b", while
// "a\n" gives just "a".
Lines splitLines(const std::string& text) {
    Lines lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// One pass with an index to the next line wanted: a line repeated in `expected` must occur as
// often in `lines`, and an empty `expected` always holds.
bool inOrder(const Lines& lines, const Lines& expected) {
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < expected.size() && line == expected[next]) ++next;
    }
    return next == expected.size();
}

bool hasLine(const Lines& lines, const std::string& line) { return inOrder(lines, {line}); }

Process::Process(const std::string& program, const Lines& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return;
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on 0, 1 and 2 lose the close-on-exec flag, while the original pipe ends vanish at
    // exec. The child therefore holds no writer of its own input, and closeInput() can give it an
    // end of file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, cargv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        mPid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go from this process too: with a writer of the outputs still open
    // here, pump() would never see their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    mIn = in[1];
    mOut = out[0];
    mErr = err[0];
}

Process::~Process() {
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    for (int fd : {mIn, mOut, mErr}) {
        if (fd >= 0) close(fd);
    }
}

void Process::write(const std::string& text) {
    ASSERT_EQ(::write(mIn, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void Process::closeInput() {
    close(mIn);
    mIn = -1;
}

bool Process::waitForLine(const std::string& line) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!hasLine(splitLines(mStdout), line)) {
        if (std::chrono::steady_clock::now() > end || !pump(100)) return false;
    }
    return true;
}

int Process::wait() {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    // Draining comes before reaping, since a child blocked on a full pipe could not exit.
    while (pump(100) && std::chrono::steady_clock::now() < end) {
    }
    int status = 0;
    pid_t pid = mPid;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now()))) {
        ADD_FAILURE() << "the program did not end in time; output so far:\n" << mStdout << mStderr;
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
    }
    // The pid is reaped and may be reused, so the destructor must not signal it.
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::signal(int sig) { kill(mPid, sig); }

bool Process::pump(int ms) {
    pollfd fds[] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    std::string* sinks[] = {&mStdout, &mStderr};
    if (mOut < 0 && mErr < 0) return false;
    // A timeout or an interrupted poll counts as "not ended yet"; callers keep their own deadline.
    // poll skips a stream already set to -1.
    if (poll(fds, 2, ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
        if (n > 0) {
            sinks[i]->append(chunk, static_cast<size_t>(n));
        } else {
            close(fds[i].fd);
            (i == 0 ? mOut : mErr) = -1;
        }
    }
    return mOut >= 0 || mErr >= 0;
}

}  // namespace kivtest
