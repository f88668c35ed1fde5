// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// One source on purpose: whatever a test uses from it links the start-up
// code below, which gives the process its service directory before any test.
#include "Platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KIVTEST_SANITIZED 1
#endif
#endif

extern char** environ;

namespace kivtest {

// Tests the condition before the clock, so it runs at least once even with a deadline of 0. It is
// not called again after it held, which lets waitExit() use a condition that reaps the child.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// --- Service directories -----------------------------------------------------

namespace {

// FTW_DEPTH visits a directory after its contents, so that remove() finds it empty; FTW_PHYS
// removes symbolic links themselves and does not follow them out of the tree.
void removeTree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

struct ProcessDir {
    std::string path;
    const pid_t owner = getpid();
    ProcessDir() {
        char tmpl[] = "/tmp/kivtest-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        path = tmpl;
        // Set before any test starts a thread that could read the environment.
        setenv("HOST_BINDER_DIR", (path + "/binder").c_str(), 1);
    }
    ~ProcessDir() {
        // A forked child that returns through exit must not remove it.
        if (getpid() == owner) removeTree(path);
    }
};

// A function's static, so that start-up code which needs the directory earlier than
// kServiceDirReady still finds it made.
ProcessDir& processDir() {
    static ProcessDir instance;
    return instance;
}

// Created at start-up, on the main thread, before any test.
const bool kServiceDirReady = !processDir().path.empty();

// ThreadSanitizer starts a thread of its own with the process's first
// thread; start one here so that thread counts taken by tests are stable.
const bool kRuntimeThreadsStarted = runOnThread([] {});

// The process exits only once every thread its tests started has ended: the
// static destructors that exit runs would race with one still running (a
// listener outlives the removal that stopped it by a moment, a timed call's
// worker the call's return). The binder layer's pool threads stay by design.
class ThreadsEndBeforeExit : public ::testing::Environment {
public:
    void SetUp() override { mAtStart = threadIds(); }
    void TearDown() override {
        std::string left;
        // The condition stores its last look in left, so the message names the threads that were
        // still there at the deadline.
        EXPECT_TRUE(waitUntil([&] { return (left = startedAndRunning()).empty(); }))
            << "threads the tests started still run at the end:" << left;
    }

private:
    // " TID NAME" for each.
    std::string startedAndRunning() const {
        std::string list;
        for (pid_t tid : threadIds()) {
            if (std::find(mAtStart.begin(), mAtStart.end(), tid) != mAtStart.end()) continue;
            const std::string name = threadName(tid);
            // A thread that ended since the listing has an empty name and is still added; the next
            // look no longer lists it.
            if (name.rfind("binder:", 0) != 0) list += " " + std::to_string(tid) + " " + name;
        }
        return list;
    }

    std::vector<pid_t> mAtStart;
};

::testing::Environment* const kThreadsEndBeforeExit =
    ::testing::AddGlobalTestEnvironment(new ThreadsEndBeforeExit);

}  // namespace

const std::string& serviceDir() { return processDir().path; }

std::string writeTempFile(const std::string& name, const std::string& content) {
    std::string path = serviceDir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned. A file of the same name is overwritten.
    std::ofstream(path) << content;
    return path;
}

ScopedServiceDir::ScopedServiceDir() {
    std::string tmpl = serviceDir() + "/dir-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    mPath = tmpl;
    // Copied before setenv() below, which may invalidate what getenv() returned. mHadSaved tells
    // an unset variable from one set to an empty value.
    if (const char* saved = getenv("HOST_BINDER_DIR")) {
        mSaved = saved;
        mHadSaved = true;
    }
    setenv("HOST_BINDER_DIR", mPath.c_str(), 1);
}

// Puts back what the constructor found, so nested scopes must end in reverse order.
ScopedServiceDir::~ScopedServiceDir() {
    if (mHadSaved) {
        setenv("HOST_BINDER_DIR", mSaved.c_str(), 1);
    } else {
        unsetenv("HOST_BINDER_DIR");
    }
    removeTree(mPath);
}

// --- What /proc says about this process --------------------------------------

namespace {

// A directory that cannot be opened gives an empty list, so counts built on this read 0 for a
// process that is gone.
std::vector<std::string> listDir(const char* path) {
    std::vector<std::string> names;
    DIR* d = opendir(path);
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

std::string linkTarget(const std::string& link) {
    // readlink() adds no terminator: the zeroed buffer and the byte held back supply it. Targets
    // longer than 255 bytes are cut.
    char target[256] = {};
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) return "";
    return target;
}

// "pid (comm) state ppid ...": the comm may hold blanks and parentheses.
// Read with read(2): a task that ends meanwhile fails the read with ESRCH,
// which a stream buffer would throw instead of reporting.
bool readStat(const std::string& path, char* state, pid_t* parent) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return false;
    std::string text(buffer, static_cast<size_t>(n));
    // The last parenthesis ends the comm: in "12 (a) b) S 1" the scan starts behind "b)" and reads
    // state S and parent 1. From here on the name close hides close(2), which has been called
    // already.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    int ppid = 0;
    if (sscanf(text.c_str() + close + 1, " %c %d", state, &ppid) != 2) return false;
    if (parent != nullptr) *parent = ppid;
    return true;
}

#ifdef KIVTEST_SANITIZED
// A sanitizer starts a symbolizer as a child process the first time it
// matches a suppression or writes a report, and keeps two pipes to it open
// from then on: not descriptors of the code under test. They are the pipes
// of that child's standard input and output, as "pipe:[N]" (its standard
// error is this process's own).
std::set<std::string> symbolizerPipes() {
    std::set<std::string> pipes;
    const pid_t self = getpid();
    for (const std::string& pid : listDir("/proc")) {
        if (!isdigit(static_cast<unsigned char>(pid[0]))) continue;
        char state;
        pid_t parent = 0;
        if (!readStat("/proc/" + pid + "/stat", &state, &parent) || parent != self) continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "llvm-symbolizer") continue;
        for (const char* fd : {"0", "1"}) {
            const std::string target = linkTarget("/proc/" + pid + "/fd/" + fd);
            if (target.compare(0, 5, "pipe:") == 0) pipes.insert(target);
        }
    }
    return pipes;
}
#endif

// This process's descriptors but the listing's own and a sanitizer's, with
// their targets.
std::vector<std::pair<std::string, std::string>> openFds() {
    std::vector<std::pair<std::string, std::string>> fds;
    for (int fd : openFdNumbers()) fds.emplace_back(std::to_string(fd), fdTarget(fd));
#ifdef KIVTEST_SANITIZED
    // Both ends of a pipe have the same "pipe:[N]" target, so the targets seen in the child
    // identify this process's ends as well.
    const std::set<std::string> pipes = symbolizerPipes();
    if (!pipes.empty()) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto& fd : fds) {
            if (pipes.count(fd.second) == 0) kept.push_back(std::move(fd));
        }
        fds.swap(kept);
    }
#endif
    return fds;
}

}  // namespace

std::set<int> openFdNumbers() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    // opendir() itself holds a descriptor, which the listing shows and which would otherwise count
    // as open.
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

std::string fdTarget(int fd) { return linkTarget("/proc/self/fd/" + std::to_string(fd)); }

int openFdCount() { return static_cast<int>(openFds().size()); }

std::string openFdTargets() {
    std::string out;
    for (const auto& fd : openFds()) out += "\n  " + fd.first + " -> " + fd.second;
    return out;
}

int threadCount() { return static_cast<int>(listDir("/proc/self/task").size()); }

std::vector<pid_t> threadIds() {
    std::vector<pid_t> tids;
    for (const auto& tid : listDir("/proc/self/task")) tids.push_back(atoi(tid.c_str()));
    return tids;
}

int openFdCount(pid_t pid) {
    // The listing's descriptor belongs to this process, so it does not disturb the count of
    // another one. 0 when the directory cannot be read.
    return static_cast<int>(listDir(("/proc/" + std::to_string(pid) + "/fd").c_str()).size());
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // From "VmRSS:    5120 kB" the number is taken as 5120: stol() skips the blanks and stops
        // at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string threadName(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (pid_t tid : threadIds()) {
        std::string name = threadName(tid);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// The kernel keeps at most 15 characters of a thread's name, so a longer name given here matches
// nothing.
std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> tids;
    for (pid_t tid : threadIds()) {
        if (threadName(tid) == name) tids.push_back(tid);
    }
    return tids;
}

size_t countNamed(const std::string& name) { return threadsNamed(name).size(); }

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool isAsleep(pid_t tid) {
    char state = 0;
    // S is an interruptible sleep. Running, stopped and uninterruptible threads count as awake,
    // and so does one that has ended.
    return readStat("/proc/self/task/" + std::to_string(tid) + "/stat", &state, nullptr) &&
           state == 'S';
}

long syscallOf(pid_t tid) { return syscallOf(getpid(), tid); }

long syscallOf(pid_t pid, pid_t tid) {
    // "NR args... sp pc" while in a system call, "running" or "-1 ..." otherwise.
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                       "/syscall");
    long number = -1;
    // A failed extraction, as from "running", stores 0 in number, which is itself a system call
    // number on some architectures; hence the explicit -1.
    return file >> number ? number : -1;
}

// Both tests are needed: a thread inside read() may be running, and a sleeping one may wait for a
// lock. Newer architectures such as arm64 have no SYS_poll, SYS_select or SYS_epoll_wait, hence
// the guard in the set.
bool waitsForInput(pid_t tid) {
    static const std::set<long> kWaitsForInput = {
        SYS_read, SYS_readv,  SYS_recvfrom,   SYS_recvmsg, SYS_pselect6, SYS_ppoll, SYS_epoll_pwait,
#ifdef SYS_poll
        SYS_poll, SYS_select, SYS_epoll_wait,
#endif
    };
    return kWaitsForInput.count(syscallOf(tid)) != 0 && isAsleep(tid);
}

bool threadListed(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// --- Threads that are ending -------------------------------------------------

bool waitNoThreadNamed(const std::string& name, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return threadsNamed(name).empty(); }, deadline);
}

bool runOnThread(const std::function<void()>& call) {
    pid_t tid = 0;
    std::thread([&] {
        tid = currentTid();
        call();
    }).join();
    // join() can return a moment before the kernel drops the thread from /proc, where
    // threadCount() would still count it. False when it is still listed at the deadline.
    return waitUntil([tid] { return !threadListed(tid); });
}

// --- Child processes ---------------------------------------------------------

namespace {

std::mutex gChildrenLock;
// Children started and not yet reaped, guarded by gChildrenLock. killChildren() needs them when
// the process ends without running the destructors of Child.
std::set<pid_t> gChildren;

void track(pid_t pid, bool add) {
    std::lock_guard<std::mutex> lock(gChildrenLock);
    if (add) {
        gChildren.insert(pid);
    } else {
        gChildren.erase(pid);
    }
}

// True once the stream ended or a read failed, false at the deadline or when poll() fails. What
// was read so far stays in text either way.
bool readToEnd(int fd, std::string* text, std::chrono::steady_clock::time_point end) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        // The time left is cut to whole milliseconds, so less than 1 ms counts as expired.
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) return false;
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        text->append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace

// Sends the signal without reaping or forgetting the children.
void killChildren() {
    std::lock_guard<std::mutex> lock(gChildrenLock);
    for (pid_t pid : gChildren) ::kill(pid, SIGKILL);
}

Child::~Child() {
    kill();
    closePipes();
}

void Child::closePipes() {
    for (int* fd : {&mIn, &mOut, &mErr}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Makes the pipes, forks and, when readyFd is set, waits for the child's readiness text. May be
// called again: an earlier child is killed and its output dropped. On false no child is left
// running.
bool Child::start() {
    if (mPid > 0) kill();
    closePipes();
    mReadiness.clear();
    mStdout.clear();
    mStderr.clear();

    // Pipes as [parent's end, child's end]; -1 where none.
    int ready[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // After a failure the later pipes are skipped. The ends not made stay -1, which the common
    // clean-up below passes over.
    bool ok = mOptions.readyFd < 0 || pipe2(ready, O_CLOEXEC) == 0;
    if (ok && mOptions.in == Stream::kPipe) {
        ok = pipe2(in, O_CLOEXEC) == 0;
        // pipe2() gives the read end first, but the child reads its standard input, so the ends
        // swap to keep the parent's in front.
        std::swap(in[0], in[1]);
    }
    if (ok && mOptions.out == Stream::kPipe) ok = pipe2(out, O_CLOEXEC) == 0;
    if (ok && mOptions.err == Stream::kPipe) ok = pipe2(err, O_CLOEXEC) == 0;
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The argument and environment arrays are built before the fork, since allocating is not
    // async-signal-safe. They point into the strings, which must not change until execve().
    std::vector<char*> argv;
    for (std::string& a : mOptions.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = mEnv;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        // The length includes the '=', so that names match whole: for "A=1" it is 2, and "A=2" in
        // mEnv replaces it while "AB=2" does not.
        const size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - *e) + 1 : strlen(*e);
        bool replaced = false;
        for (const std::string& mine : mEnv) {
            replaced |= mine.compare(0, nameLen, *e, nameLen) == 0;
        }
        if (!replaced) envStrings.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ok = ok && devNull >= 0 && !mOptions.argv.empty();

    // The child's stream: the pipe's end, /dev/null, or its own (-1).
    auto source = [&](Stream s, int childEnd) {
        return s == Stream::kPipe ? childEnd : s == Stream::kNull ? devNull : -1;
    };
    const int sources[3] = {source(mOptions.in, in[1]), source(mOptions.out, out[1]),
                            source(mOptions.err, err[1])};
    const pid_t parent = getpid();
    // PR_SET_PDEATHSIG fires when the thread that forked ends, not the whole process. Set from a
    // short-lived thread, it would kill the child too early.
    const bool fromMainThread = currentTid() == parent;
    pid_t pid = ok ? fork() : -1;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (fromMainThread) prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl() took effect, and then no signal would come. The
        // changed parent pid shows it.
        if (getppid() != parent) _exit(127);
        // Each source first moves above every target, so that no dup2 below
        // replaces a source still to come (a test may have closed 0 to 2).
        int moved[4] = {-1, -1, -1, -1};
        const int targets[4] = {0, 1, 2, mOptions.readyFd};
        // Without a readyFd, ready[1] is -1 and the fourth entry is skipped in both loops.
        const int from[4] = {sources[0], sources[1], sources[2], ready[1]};
        for (int i = 0; i < 4; ++i) {
            if (from[i] >= 0 && (moved[i] = fcntl(from[i], F_DUPFD_CLOEXEC, 64)) < 0) _exit(127);
        }
        for (int i = 0; i < 4; ++i) {
            // dup2() leaves close-on-exec off on the target, while the moved copies carry it, so
            // of these the new program keeps just the targets.
            if (moved[i] >= 0 && dup2(moved[i], targets[i]) < 0) _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends, or its reads would never reach the end of the stream.
    // This also runs when no child was made.
    for (int fd : {ready[1], in[1], out[1], err[1], devNull}) {
        if (fd >= 0) close(fd);
    }
    mIn = in[0];
    mOut = out[0];
    mErr = err[0];
    if (pid < 0) {
        if (ready[0] >= 0) close(ready[0]);
        closePipes();
        return false;
    }
    mPid = pid;
    track(pid, true);
    // Nothing tells here whether execve() worked; a failure appears later as exit code 127.
    if (ready[0] < 0) return true;
    // Read to the end: the child closes its end once ready, so its own
    // descriptors are settled when this returns.
    const bool ended =
        readToEnd(ready[0], &mReadiness, std::chrono::steady_clock::now() + kDeadline);
    close(ready[0]);
    // An end without any text means that the child closed the descriptor or ended before it
    // reported, as after a failed execve().
    if (!ended || mReadiness.empty()) {
        kill();
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    // The check matters: kill() with -1 would signal every process this one may signal.
    if (mPid > 0) ::kill(mPid, sig);
}

void Child::kill() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    // Reaping frees the pid for reuse, so it is forgotten right after, and a later signal() does
    // nothing.
    waitpid(mPid, &mStatus, 0);
    track(mPid, false);
    mPid = -1;
}

// Reaps the child in both cases. After the deadline status tells of the SIGKILL sent here, unless
// the child ended just before it.
bool waitExit(pid_t pid, int* status, std::chrono::milliseconds deadline) {
    if (waitUntil([&] { return waitpid(pid, status, WNOHANG) == pid; }, deadline)) return true;
    ::kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

int exitCode(int status) {
    // A signal maps as in a shell: death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::wait(std::chrono::milliseconds deadline) {
    if (mPid <= 0) return -1;
    const bool ended = waitExit(mPid, &mStatus, deadline);
    track(mPid, false);
    mPid = -1;
    // -1 stands for no child and for a missed deadline, after which the child has been killed.
    // mPid is reset either way, so a second wait() gives -1.
    return ended ? exitCode(mStatus) : -1;
}

int Child::terminate() {
    signal(SIGTERM);
    return wait();
}

bool Child::pause() {
    if (mPid <= 0 || ::kill(mPid, SIGSTOP) != 0) return false;
    const pid_t pid = mPid;
    int status = 0;
    // kill() returns before the child has stopped; WUNTRACED makes waitpid() report the moment it
    // has.
    return waitUntil(
        [&] { return waitpid(pid, &status, WUNTRACED | WNOHANG) == pid && WIFSTOPPED(status); });
}

void Child::resume() { signal(SIGCONT); }

bool Child::write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take part of the text, so the loop goes on from done. Blocks while the pipe
        // is full.
        ssize_t n = ::write(mIn, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Child::closeInput() {
    if (mIn >= 0) close(mIn);
    mIn = -1;
}

// Reads at most one chunk from each stream that has something. True means that a stream is still
// open, not that text came; false means both have ended.
bool Child::pump(int ms) {
    pollfd fds[] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    std::string* sinks[] = {&mStdout, &mStderr};
    if (mOut < 0 && mErr < 0) return false;
    // A timeout or an interrupted poll() leaves both streams open. poll() skips negative
    // descriptors, so a stream that ended can stay in the array.
    if (poll(fds, 2, ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
        if (n > 0) {
            sinks[i]->append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i].fd);
            (i == 0 ? mOut : mErr) = -1;
        }
    }
    return mOut >= 0 || mErr >= 0;
}

// Looks through all output so far, so a line that came before the call counts, as does a last line
// whose newline has not arrived.
bool Child::waitForLine(const std::string& line) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    auto holds = [&] {
        std::istringstream lines(mStdout);
        for (std::string l; std::getline(lines, l);) {
            if (l == line) return true;
        }
        return false;
    };
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end || !pump(100)) return holds();
    }
    return true;
}

int Child::finish() {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    // Draining comes before the wait, since a child blocked on a full pipe would not end. Both
    // share one deadline; with no time left, wait() still looks once.
    while (pump(100) && std::chrono::steady_clock::now() < end) {
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return wait(std::max(left, std::chrono::milliseconds(0)));
}

Child::Result Child::run(std::vector<std::string> argv, const std::string& input) {
    Child child({std::move(argv), -1, Stream::kPipe, Stream::kPipe, Stream::kPipe});
    if (!child.start()) return {-1, "", "cannot start the program"};
    if (!input.empty()) child.write(input);
    // A program that reads its input to the end goes on only after this.
    child.closeInput();
    int status = child.finish();
    return {status, child.out(), child.err()};
}

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& args) {
    Options& o = options();
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = o.out = o.err = Stream::kPipe;
    // A constructor cannot return the failure, so it is recorded with gtest and the test goes on
    // without a child.
    if (!start()) ADD_FAILURE() << "cannot start " << program;
}

// Empty lines are kept, but a final newline starts no further line: "a\n\nb\n" gives "a", "" and
// "b", and an empty text gives no lines.
Lines splitLines(const std::string& text) {
    Lines lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Other lines may lie between the expected ones. With lines a, b, c and expected a, c, next
// becomes 1 at a, stays at b and becomes 2 at c: true. A line expected twice must occur twice, and
// an empty expectation holds.
bool inOrder(const Lines& lines, const Lines& expected) {
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < expected.size() && line == expected[next]) ++next;
    }
    return next == expected.size();
}

bool hasLine(const Lines& lines, const std::string& line) { return inOrder(lines, {line}); }

// --- Calls that may hang -----------------------------------------------------

struct Background::State {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    // Published without a lock, so that nothing can block the thread between
    // it and the call.
    std::atomic<pid_t> tid{0};
    // Set when the state is made, before the thread exists, so the measured time includes starting
    // the thread.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point end;
};

Background::Background(std::function<void()> call) : mState(std::make_shared<State>()) {
    // The thread holds its own reference to the state, so the notification after the unlock has a
    // valid object whatever became of the Background. Detached, because joining a call that hangs
    // would hang too.
    std::thread([state = mState, call = std::move(call)] {
        state->tid = currentTid();
        call();
        {
            std::lock_guard<std::mutex> lock(state->lock);
            state->done = true;
            state->end = std::chrono::steady_clock::now();
        }
        state->changed.notify_all();
    }).detach();
}

// Waits, so that the call does not outlive what it refers to in the test.
Background::~Background() {
    if (!mFinished) finish("a background call");
}

std::chrono::steady_clock::duration Background::finish(const char* what,
                                                       std::chrono::milliseconds deadline) {
    mFinished = true;
    // Ends the process at once, without static destructors, because the stuck thread may still use
    // what they destroy. The children are killed first, since no destructor of Child will run.
    auto fatal = [&](const char* failure) {
        fprintf(stderr, "FATAL: %s%s within %lld ms\n", what, failure,
                static_cast<long long>(deadline.count()));
        fflush(stderr);
        killChildren();
        _exit(1);
    };
    {
        std::unique_lock<std::mutex> lock(mState->lock);
        if (!mState->changed.wait_for(lock, deadline, [this] { return mState->done; })) {
            fatal(" did not return");
        }
    }
    // The thread ends right after it has said so; a thread count taken once
    // this returns no longer holds it.
    const pid_t tid = mState->tid;
    // The deadline starts anew here, so finish() may take up to about twice its length.
    if (!waitUntil([tid] { return !threadListed(tid); }, deadline))
        fatal(": its thread did not end");
    // Needs no lock: done was seen under it, and the thread has ended.
    return mState->end - mState->start;
}

bool Background::done() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    return mState->done;
}

pid_t Background::tid() const {
    // The thread may not have run yet. If it has not by the default deadline, the result is 0.
    waitUntil([this] { return mState->tid != 0; });
    return mState->tid;
}

// --- Leaks -------------------------------------------------------------------

void LeakCheckedTest::countResources() {
    // A library thread left from before would be in the starting count, and its later end would
    // look like a difference.
    EXPECT_TRUE(waitNoThreadNamed(kLibraryThreadName))
        << "a " << kLibraryThreadName << " thread still runs: the counts would hold it";
    mFds = openFdCount();
    mThreads = threadCount();
}

void LeakCheckedTest::expectNoLeaks() {
    // Retried, because threads may need a moment to end. The counts must be equal, so fewer
    // threads than at the start fail as well.
    EXPECT_TRUE(waitUntil([this] { return threadCount() == mThreads; }))
        << threadCount() << " threads, " << mThreads << " at the start";
    if (!mCheckFds) return;
    EXPECT_TRUE(waitUntil([this] { return openFdCount() == mFds; }))
        << openFdCount() << " descriptors open, " << mFds << " at the start:" << openFdTargets();
}

DescriptorsExhausted::DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &mSaved);
    // A low limit keeps the fillers few; it must lie above the open ones.
    rlimit low = mSaved;
    // With descriptors 0 to 11 open and a soft limit of 1024, the limit becomes 12 + 64 = 76 and
    // 64 fillers fit. The hard limit stays, so the destructor can raise the soft one again.
    low.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, static_cast<rlim_t>(openFdCount()) + 64);
    setrlimit(RLIMIT_NOFILE, &low);
    // open() takes the lowest free number, so gaps fill up too. The first failure ends the loop,
    // and further opens fail until a descriptor is closed.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) mFillers.push_back(fd);
}

DescriptorsExhausted::~DescriptorsExhausted() {
    for (int fd : mFillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &mSaved);
}

}  // namespace kivtest
