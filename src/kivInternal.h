// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the library's sources share beyond the public headers.
#pragma once

#include <kivc/IKivService.h>
#include <kivc/KIVClientThread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <utils/String8.h>

#include <atomic>

#define KIV_LOG_TAG "KIV.API"
#define KIV_THREAD_TAG "KIVClientThread"

namespace kivc {
class LineBuffer;
}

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

namespace kivc {
class Binding;

// Where the library's own calls put a reply's text: its UTF-16 units, as the
// reply holds them while it lives.
class ReplyText {
public:
    virtual void take(const char16_t* text, size_t length) = 0;

protected:
    ~ReplyText() = default;
};
}  // namespace kivc

// The operations of the library's own proxy on its remote binder, with the
// caller's UTF-8 written straight into the request: the transactions, dumps
// and log lines of KivClient's admin, get_property, set_property and open.
// admin and get: 0 once the reply text went to `out`, -1 when there was none.
int kiv_proxy_admin(android::IBinder* remote, const char* command, kivc::ReplyText& out);
int kiv_proxy_get(android::IBinder* remote, const char* name, const char* property,
                  kivc::ReplyText& out);
void kiv_proxy_set(android::IBinder* remote, const char* name, const char* property,
                   const char* value);
int kiv_proxy_open(android::IBinder* remote, const char* name, int mode);
// The open transaction on `bound`, giving the library's own copy of the
// descriptor (close-on-exec from its creation, above 2), or -1.
int kiv_proxy_open_for_library(const kivc::Binding& bound, const char* name, int mode);

// Dispatches the lines that `buffer` has ready, in order, under one hold of
// api_lock, as thermal_client_invoke does each, while `listening` holds;
// logs the lines dropped for their length. `listener`: the listener whose
// read this is.
void kiv_dispatch_read(kivc::LineBuffer& buffer, const std::atomic<bool>& listening,
                       const KIVClientThread* listener);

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
