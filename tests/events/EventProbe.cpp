// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "EventProbe.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace evtest {

Recorder& Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

// The hook is copied under the lock but run after it is released, so a hook may call back into the
// recorder without deadlocking on mLock. The call is stored and waiters are woken first, so
// waitForCount() can return while the hook is still running.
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

// Calls that came before the wait count too, as the predicate is tested before sleeping. At the
// deadline the result is whatever the predicate says then.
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

// The callback signature has no room for a context pointer, so each slot gets a function of its
// own and the template argument tells it which slot it is.
template <int Slot>
int record(int value, char* text, char* key) {
    Recorder& recorder = Recorder::instance();
    thermal_cb_params* params = recorder.recordOf(Slot);
    // A null pointer is stored as "<null>", which keeps it apart from an empty string. Without a
    // record the two readings are -1 and 0.0.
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

bool readerClosed(int writer) {
    pollfd pfd{writer, POLLOUT, 0};
    // POLLERR is reported on a pipe's writing end once no reader is left, even though only POLLOUT
    // was requested. The zero timeout makes this a snapshot, so callers that expect a change must
    // poll repeatedly.
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR) != 0;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Registrations::~Registrations() { removeAll(); }

int Registrations::add(const char* name, thermal_client_cb callback, const char* altName) {
    int handle = thermal_client_register_callback(name, callback, altName);
    // A negative handle goes back to the caller but is not kept, so removeAll() never tries to
    // remove it.
    if (handle >= 0) mHandles.push_back(handle);
    return handle;
}

void Registrations::remove(int handle) {
    for (auto it = mHandles.begin(); it != mHandles.end(); ++it) {
        if (*it == handle) {
            // Forgotten here so that the destructor does not unregister the same handle again.
            mHandles.erase(it);
            break;
        }
    }
    thermal_client_unregister_callback(handle);
}

void Registrations::removeAll() {
    std::vector<int> handles;
    // Emptying the list first makes a second call, such as the destructor's after an explicit
    // removeAll(), do nothing.
    handles.swap(mHandles);
    if (handles.empty()) return;
    // A removal that hangs fails the test here rather than at ctest's timeout.
    kivtest::Background removals([handles] {
        for (int handle : handles) thermal_client_unregister_callback(handle);
    });
    removals.finish("removing the test's registrations");
}

}  // namespace evtest
