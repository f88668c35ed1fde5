// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the library's two units share beyond the public headers.
#pragma once

#include <kivc/IKivService.h>
#include <kivc/KIVClientThread.h>
#include <stdint.h>
#include <time.h>
#include <utils/String8.h>

#include <atomic>

#define KIV_LOG_TAG "KIV.API"
#define KIV_THREAD_TAG "KIVClientThread"

// The direct admin, get and set calls past their argument checks, which the
// timed call has made already; admin and get deliver the reply as a String8
// instead of into a caller's buffer, which is how the worker collects it.
int kiv_admin_text(const char* command, android::String8* reply);
int kiv_get_text(const char* name, const char* property, android::String8* value);
int kiv_set_text(const char* name, const char* property, const char* value);

// The listener's open of the event pipe: 0 with the library's own copy of the
// descriptor in `fd` (close-on-exec, above 2), -1 when the daemon gave none,
// KIV_UNREACHABLE when it cannot be reached.
int kiv_open_event_pipe(int* fd);
// The open transaction on `service`, giving the library's own copy of the
// descriptor (close-on-exec from its creation, above 2), or -1.
int kiv_proxy_open_for_library(const android::sp<IKivService>& service,
                               const android::String16& name, int mode);

// Dispatches lines as thermal_client_invoke does, all under one hold of
// api_lock, taken at the first line that has an "=" and released by end()
// (or the destructor). The holder must not block on anything but the
// callbacks it runs meanwhile.
class KivDispatchBatch {
public:
    // `listener`: the listener whose thread dispatches, or null.
    explicit KivDispatchBatch(const KIVClientThread* listener = nullptr) : mListener(listener) {}
    ~KivDispatchBatch() { end(); }
    KivDispatchBatch(const KivDispatchBatch&) = delete;
    KivDispatchBatch& operator=(const KivDispatchBatch&) = delete;

    // REQUIRES: `line` non-null, NUL-terminated and writable.
    void dispatch(char* line);
    // Dispatches each line of [begin, end) that ends in a newline, NUL-
    // terminating it in place for its dispatch (the byte behind it is put
    // back after), while `more` holds; returns where the rest begins.
    // REQUIRES: end[0] writable (it is overwritten).
    char* dispatchLines(char* begin, char* end, const std::atomic<bool>& more);
    void end();

    // The batch whose hold of api_lock this thread is inside, running a
    // callback; null when the thread holds no such lock.
    static KivDispatchBatch* holding();
    // A callback removed the last named registration and `listener` is
    // stopping: waited for once the hold ends, unless it is the listener
    // that dispatches (which ends by itself once its dispatch returns).
    void awaitAfterHold(const android::sp<KIVClientThread>& listener);

private:
    void lock();
    const KIVClientThread* const mListener;
    const thermal_cb_params** mCurrent = nullptr;  // set while api_lock is held
    android::sp<KIVClientThread> mStopping;
};

// --- Descriptors and fork ----------------------------------------------------

// In the child of a fork: closes the descriptors the library tracks, before
// the child's own code can reuse their numbers.
void kiv_close_tracked_for_fork();

// Counts the forks this process descends from since the library was loaded:
// objects made under an older count belong to a parent, whose threads do not
// exist here.
uint32_t kiv_fork_generation();

// The absolute CLOCK_MONOTONIC deadline `timeout_ns` after `now`: the
// nanoseconds carried into the seconds, and the seconds clamped to the
// 32-bit range that the deadline's time_t field holds on 32-bit devices.
inline timespec kiv_deadline(int32_t now_sec, int32_t now_nsec, int64_t timeout_ns) {
    constexpr int64_t kNsPerSec = 1000000000;
    int64_t add_sec = timeout_ns / kNsPerSec;
    int64_t nsec = int64_t{now_nsec} + timeout_ns % kNsPerSec;
    if (nsec >= kNsPerSec) {
        nsec -= kNsPerSec;
        add_sec += 1;
    }
    int64_t sec;
    if (__builtin_add_overflow(int64_t{now_sec}, add_sec, &sec)) sec = INT64_MAX;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(sec < INT32_MAX ? sec : INT32_MAX);
    deadline.tv_nsec = static_cast<long>(nsec);
    return deadline;
}

// The CLOCK_MONOTONIC deadline `timeout_ns` from now.
inline timespec kiv_deadline_after(int64_t timeout_ns) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return kiv_deadline(static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec),
                        timeout_ns);
}

// Nanoseconds from now until `deadline` on CLOCK_MONOTONIC; negative once past.
inline int64_t kiv_nanos_until(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t{deadline.tv_sec} - now.tv_sec) * 1000000000 + (deadline.tv_nsec - now.tv_nsec);
}
