// What the library's two units share beyond the public headers.
#pragma once

#include <stdint.h>
#include <time.h>
#include <utils/String8.h>

#define KIV_LOG_TAG "KIV.API"
#define KIV_THREAD_TAG "KIVClientThread"

// The direct admin and get calls, delivering the reply as a String8 instead
// of into a caller's buffer: the worker thread collects replies this way.
int kiv_admin_text(const char* command, android::String8* reply);
int kiv_get_text(const char* name, const char* property, android::String8* value);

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
