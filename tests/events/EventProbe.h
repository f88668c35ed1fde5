// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the event tests share: callbacks that record every call they get,
// registrations removed whatever way a test ends, and a probe of the pipes
// the listener reads.
#pragma once

#include <kivc/kivc.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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

// True once the reading end of the pipe behind `writer` is closed.
bool readerClosed(int writer);
// Writes all of `text` (blocking); false when the pipe failed.
bool writeAll(int fd, const std::string& text);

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

}  // namespace evtest
