// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The local time of a log line ("12-25 17:43:57", month, day and time to
// the second), safe in a forked child.
//
// glibc's localtime and gmtime take its time-zone lock. A thread of the
// parent that was inside one at the fork leaves that lock held for good in
// the child, whose first log line would then wait on it forever. So only
// the process that loaded the layer asks glibc; each answer also notes the
// UTC offset, and a forked child adds the last offset noted to the UTC time
// and works out the calendar itself.
#pragma once

#include <stddef.h>
#include <time.h>

namespace android {
namespace hostbinder {

constexpr size_t kLocalTimeSize = 32;  // "MM-DD HH:MM:SS", its NUL and room to spare

// Writes `now` as local time into `out`.
void formatLocalTime(time_t now, char (&out)[kLocalTimeSize]);

// `now` plus `utcOffset` seconds, as formatLocalTime writes it, from the
// calendar alone.
void formatShiftedTime(time_t now, long utcOffset, char (&out)[kLocalTimeSize]);

// Notes the offset in force now; at load, for a child forked before the
// first log line.
void noteUtcOffset();

}  // namespace hostbinder
}  // namespace android
