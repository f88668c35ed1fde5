#include "Support.h"

#include <android/log.h>
#include <binder/TextOutput.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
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

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

namespace {

struct ServiceDir {
    std::string path;
    ServiceDir() {
        char tmpl[] = "/tmp/kivtest-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        path = tmpl;
        // Set before any test starts a thread that could read the environment.
        setenv("HOST_BINDER_DIR", (path + "/binder").c_str(), 1);
    }
    ~ServiceDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    }
};

ServiceDir& dir() {
    static ServiceDir instance;
    return instance;
}

// Created at start-up, on the main thread, before any test.
const bool kServiceDirReady = !dir().path.empty();

// ThreadSanitizer starts a thread of its own with the process's first
// thread; start one here so that thread counts taken by tests are stable.
const bool kRuntimeThreadsStarted = [] {
    std::thread([] {}).join();
    return true;
}();

}  // namespace

const std::string& serviceDir() { return dir().path; }

std::string writeTempFile(const std::string& name, const std::string& content) {
    std::string path = serviceDir() + "/" + name;
    std::ofstream(path) << content;
    return path;
}

Kivd::Kivd(std::vector<std::string> args, std::string program)
    : mArgs(std::move(args)), mProgram(std::move(program)) {}

Kivd::~Kivd() { kill(); }

bool Kivd::start() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {mProgram, "--ready-fd", "3"};
    argv.insert(argv.end(), mArgs.begin(), mArgs.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // fork and exec rather than posix_spawn, to have the daemon killed with the
    // test process: a test that dies must not leave a daemon holding ctest's
    // output pipe. The signal follows the forking thread, so only a daemon
    // started from the main thread gets it.
    const pid_t parent = getpid();
    const bool fromMainThread = gettid() == parent;
    mPid = fork();
    if (mPid == 0) {
        if (fromMainThread) prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int devNull = open("/dev/null", O_WRONLY);
        if (dup2(ready[1], 3) < 0 || devNull < 0 || dup2(devNull, 1) < 0) _exit(127);
        execve(mProgram.c_str(), cargv.data(), environ);
        _exit(127);
    }
    close(ready[1]);
    if (mPid < 0) {
        mPid = -1;
        close(ready[0]);
        return false;
    }
    pollfd pfd{ready[0], POLLIN, 0};
    char byte;
    bool ok =
        poll(&pfd, 1, static_cast<int>(kDeadline.count())) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!ok) kill();
    return ok;
}

void Kivd::kill() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    int status;
    waitpid(mPid, &status, 0);
    mPid = -1;
}

int Kivd::terminate() {
    if (mPid <= 0) return -1;
    ::kill(mPid, SIGTERM);
    return waitForExit();
}

int Kivd::waitForExit() {
    if (mPid <= 0) return -1;
    int status = 0;
    pid_t pid = mPid;
    bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill();
        return -1;
    }
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {
std::mutex gLogMutex;
std::vector<LogLine> gLog;
}  // namespace

LogCapture::LogCapture() {
    clear();
    __android_log_set_logger(&LogCapture::logger);
}

LogCapture::~LogCapture() { __android_log_set_logger(__android_log_stderr_logger); }

void LogCapture::logger(const ::__android_logger_data* data, const char* message) {
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.push_back({data->priority, data->tag != nullptr ? data->tag : "", message,
                        std::chrono::steady_clock::now()});
    }
    __android_log_stderr_logger(data, message);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLog;
}

size_t LogCapture::count(const std::string& tag, const std::string& message) const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    size_t n = 0;
    for (const auto& line : gLog) n += line.tag == tag && line.message == message;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
}

struct AoutCapture::Sink : android::TextOutput {
    mutable std::mutex mutex;
    std::string text;
    android::status_t print(const char* txt, size_t len) override {
        std::lock_guard<std::mutex> lock(mutex);
        text.append(txt, len);
        return android::NO_ERROR;
    }
    void moveIndent(int) override {}
};

AoutCapture::AoutCapture() : mSink(new Sink) { android::setAoutSinkForHost(mSink); }

AoutCapture::~AoutCapture() {
    android::setAoutSinkForHost(nullptr);
    delete mSink;
}

std::string AoutCapture::text() const {
    std::lock_guard<std::mutex> lock(mSink->mutex);
    return mSink->text;
}

void AoutCapture::clear() {
    std::lock_guard<std::mutex> lock(mSink->mutex);
    mSink->text.clear();
}

namespace {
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

#ifdef KIVTEST_SANITIZED
// A sanitizer starts a symbolizer as a child process the first time it
// matches a suppression or writes a report, and keeps two pipes to it open
// from then on: not descriptors of the code under test. They are the pipes
// of that child's standard input and output, as "pipe:[N]" (its standard
// error is this process's own).
std::set<std::string> symbolizerPipes() {
    std::set<std::string> pipes;
    const std::string self = std::to_string(getpid());
    for (const std::string& pid : listDir("/proc")) {
        if (!isdigit(static_cast<unsigned char>(pid[0]))) continue;
        std::ifstream statFile("/proc/" + pid + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        // "pid (comm) state ppid ...", where comm may hold anything
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != self || stat.compare(open + 1, close - open - 1, "llvm-symbolizer") != 0) {
            continue;
        }
        for (const char* fd : {"0", "1"}) {
            char target[64] = {};
            const std::string link = "/proc/" + pid + "/fd/" + fd;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                strncmp(target, "pipe:", 5) == 0) {
                pipes.insert(target);
            }
        }
    }
    return pipes;
}
#endif

}  // namespace

int openFdCount() {
    const std::vector<std::string> fds = listDir("/proc/self/fd");
    int count = static_cast<int>(fds.size()) - 1;  // minus the DIR's own
#ifdef KIVTEST_SANITIZED
    const std::set<std::string> pipes = symbolizerPipes();
    for (const std::string& fd : fds) {
        if (pipes.empty()) break;
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + fd;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && pipes.count(target) != 0) {
            --count;
        }
    }
#endif
    return count;
}

int threadCount() { return static_cast<int>(listDir("/proc/self/task").size()); }

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& tid : listDir("/proc/self/task")) {
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace kivtest
