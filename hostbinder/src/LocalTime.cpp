// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "LocalTime.h"

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "PerProcess.h"

namespace android {
namespace hostbinder {

namespace {

std::atomic<long> gUtcOffset{0};  // seconds east of UTC

void format(char (&out)[kLocalTimeSize], int month, int day, int hour, int minute, int second) {
    snprintf(out, sizeof(out), "%02d-%02d %02d:%02d:%02d", month, day, hour, minute, second);
}

}  // namespace

void formatShiftedTime(time_t now, long utcOffset, char (&out)[kLocalTimeSize]) {
    const int64_t t = static_cast<int64_t>(now) + utcOffset;
    int64_t days = t / 86400;
    int64_t seconds = t % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days--;
    }
    // The civil date of a day count from 1970-01-01, in eras of 400 years
    // that start on 0000-03-01 (so that a leap day ends its year).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 for March
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    format(out, month, day, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
           static_cast<int>(seconds % 60));
}

void formatLocalTime(time_t now, char (&out)[kLocalTimeSize]) {
    struct tm local;
    if (processGeneration() != 0 || localtime_r(&now, &local) == nullptr) {
        formatShiftedTime(now, gUtcOffset.load(std::memory_order_relaxed), out);
        return;
    }
    gUtcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
    format(out, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void noteUtcOffset() {
    char unused[kLocalTimeSize];
    formatLocalTime(time(nullptr), unused);
}

}  // namespace hostbinder
}  // namespace android
