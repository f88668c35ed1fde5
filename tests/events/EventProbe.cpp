#include "EventProbe.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace evtest {

Recorder& Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

void Recorder::add(Call call) {
    std::function<void(const Call&)> hook;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(call);
        hook = mHook;
    }
    mAdded.notify_all();
    if (hook) hook(call);
}

std::vector<Call> Recorder::calls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls;
}

size_t Recorder::count() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls.size();
}

bool Recorder::waitForCount(size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mAdded.wait_for(lock, deadline, [&] { return mCalls.size() >= n; });
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mCalls.clear();
}

void Recorder::setRecord(int slot, thermal_cb_params* record) {
    std::lock_guard<std::mutex> lock(mLock);
    mRecords[slot] = record;
}

thermal_cb_params* Recorder::recordOf(int slot) const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRecords[slot];
}

void Recorder::setHook(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> lock(mLock);
    mHook = std::move(hook);
}

namespace {

template <int Slot>
int record(int value, char* text, char* key) {
    Recorder& recorder = Recorder::instance();
    thermal_cb_params* params = recorder.recordOf(Slot);
    recorder.add({Slot, value, text != nullptr ? text : "<null>", key != nullptr ? key : "<null>",
                  static_cast<pid_t>(syscall(SYS_gettid)),
                  params != nullptr ? thermal_client_get_int(params) : -1,
                  params != nullptr ? thermal_client_get_float(params) : 0.0});
    return 0;
}

const thermal_client_cb kCallbacks[kSlots] = {record<0>, record<1>, record<2>, record<3>,
                                              record<4>, record<5>, record<6>, record<7>};

}  // namespace

thermal_client_cb recordingCallback(int slot) { return kCallbacks[slot]; }

Registrations::~Registrations() { removeAll(); }

int Registrations::add(const char* name, thermal_client_cb callback, const char* altName) {
    int handle = thermal_client_register_callback(name, callback, altName);
    if (handle >= 0) mHandles.push_back(handle);
    return handle;
}

void Registrations::remove(int handle) {
    for (auto it = mHandles.begin(); it != mHandles.end(); ++it) {
        if (*it == handle) {
            mHandles.erase(it);
            break;
        }
    }
    thermal_client_unregister_callback(handle);
}

void Registrations::removeAll() {
    std::vector<int> handles;
    handles.swap(mHandles);
    if (handles.empty()) return;
    // A removal that hangs fails the test here rather than at ctest's timeout.
    Background removals([handles] {
        for (int handle : handles) thermal_client_unregister_callback(handle);
    });
    removals.finish("removing the test's registrations");
}

struct Background::State {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    // Published without a lock, so that nothing can block the thread between
    // it and the call.
    std::atomic<pid_t> tid{0};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point end;
};

namespace {

// The daemons this process started would outlive an _exit.
void killChildren() {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    const pid_t self = getpid();
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int parent = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self) {
            kill(pid, SIGKILL);
        }
    }
    closedir(d);
}

}  // namespace

Background::Background(std::function<void()> call) : mState(std::make_shared<State>()) {
    std::thread([state = mState, call = std::move(call)] {
        state->tid = static_cast<pid_t>(syscall(SYS_gettid));
        call();
        {
            std::lock_guard<std::mutex> lock(state->lock);
            state->done = true;
            state->end = std::chrono::steady_clock::now();
        }
        state->changed.notify_all();
    }).detach();
}

Background::~Background() {
    if (!mFinished) finish("a background call");
}

std::chrono::steady_clock::duration Background::finish(const char* what,
                                                       std::chrono::milliseconds deadline) {
    mFinished = true;
    std::unique_lock<std::mutex> lock(mState->lock);
    if (!mState->changed.wait_for(lock, deadline, [this] { return mState->done; })) {
        fprintf(stderr, "FATAL: %s did not return within %lld ms\n", what,
                static_cast<long long>(deadline.count()));
        fflush(stderr);
        killChildren();
        _exit(1);
    }
    return mState->end - mState->start;
}

bool Background::done() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    return mState->done;
}

pid_t Background::tid() const {
    kivtest::waitUntil([this] { return mState->tid != 0; });
    return mState->tid;
}

std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> tids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return tids;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) tids.push_back(atoi(e->d_name));
    }
    closedir(d);
    return tids;
}

size_t countNamed(const std::string& name) { return threadsNamed(name).size(); }

bool isAsleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ...: the comm may hold blanks and parentheses.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

std::string openFdTargets() {
    std::string targets;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return targets;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) < 0) continue;
        targets += std::string(" ") + e->d_name + "->" + target;
    }
    closedir(d);
    return targets;
}

std::string adminText(const std::string& command) {
    std::vector<char> reply(1 << 16);
    int result = kiv_admin(command.c_str(), reply.data());
    return result == 0 ? std::string(reply.data()) : "<" + std::to_string(result) + ">";
}

long kivdStat(const std::string& key) {
    std::istringstream stats(adminText("stats"));
    std::string line;
    while (std::getline(stats, line)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

std::vector<kivtest::LogLine> linesTagged(const kivtest::LogCapture& log, const std::string& tag) {
    std::vector<kivtest::LogLine> tagged;
    for (auto& line : log.lines()) {
        if (line.tag == tag) tagged.push_back(line);
    }
    return tagged;
}

}  // namespace evtest
