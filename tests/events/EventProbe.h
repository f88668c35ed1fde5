// What the event tests share: callbacks that record every call they get,
// registrations removed whatever way a test ends, and looks at the
// listener thread from outside.
#pragma once

#include <kivc/kivc.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support.h"

namespace evtest {

struct Call {
    int slot;  // which recording callback was called
    int value;
    std::string text;
    std::string key;
    pid_t tid;
    int getInt;  // thermal_client_get_int of the slot's record, read inside the callback
    double getFloat;
};

// The calls of the recording callbacks, from any thread.
class Recorder {
public:
    static Recorder& instance();
    void add(Call call);
    std::vector<Call> calls() const;
    size_t count() const;
    // True once at least `n` calls have come.
    bool waitForCount(size_t n, std::chrono::milliseconds deadline = kivtest::kDeadline) const;
    void clear();

    // The record a slot's callback reads back inside the call (null: none).
    void setRecord(int slot, thermal_cb_params* record);
    thermal_cb_params* recordOf(int slot) const;

    // Runs inside every recorded call, before it returns (null: nothing).
    void setHook(std::function<void(const Call&)> hook);

private:
    mutable std::mutex mLock;
    mutable std::condition_variable mAdded;
    std::vector<Call> mCalls;
    thermal_cb_params* mRecords[8] = {};
    std::function<void(const Call&)> mHook;
};

constexpr int kSlots = 8;
// recordingCallback(i) records its calls with slot i (0 <= i < kSlots).
thermal_client_cb recordingCallback(int slot);

// Registrations removed, in order, when the object goes (also when an
// assertion ends the test early); removals that hang end the test process.
class Registrations {
public:
    ~Registrations();
    int add(const char* name, thermal_client_cb callback, const char* altName = nullptr);
    void remove(int handle);
    void removeAll();
    const std::vector<int>& handles() const { return mHandles; }

private:
    std::vector<int> mHandles;
};

// Runs a call that may hang on a thread of its own. A call that misses its
// deadline ends the test process at once with a message: it still holds
// whatever it waits on, so any later step (the removals at the end of the
// test among them) would hang as well.
class Background {
public:
    explicit Background(std::function<void()> call);
    ~Background();  // finishes within kDeadline unless finish() was called
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits for the call to return; how long it took from the start.
    std::chrono::steady_clock::duration finish(
        const char* what, std::chrono::milliseconds deadline = kivtest::kDeadline);
    bool done() const;
    // The thread's id, once it runs.
    pid_t tid() const;

private:
    struct State;
    std::shared_ptr<State> mState;
    bool mFinished = false;
};

// Thread ids of this process's threads named `name`.
std::vector<pid_t> threadsNamed(const std::string& name);
size_t countNamed(const std::string& name);
// True while the thread is asleep in the kernel (state S): blocked on a
// lock, a read or a wait.
bool isAsleep(pid_t tid);

// The reply of an admin command to the daemon, or "<result>" on failure.
std::string adminText(const std::string& command);
// A number from the daemon's `stats`; -1 when it is not there.
long kivdStat(const std::string& key);

// What this process's descriptors refer to, for messages.
std::string openFdTargets();

// Log lines under `tag` logged since the capture was last cleared.
std::vector<kivtest::LogLine> linesTagged(const kivtest::LogCapture& log, const std::string& tag);

}  // namespace evtest
