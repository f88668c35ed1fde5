// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// When a process started, from the line /proc/PID/stat holds. Pure, so that
// awkward lines can be tested without making such processes.
#pragma once

#include <stdint.h>

#include <string_view>

namespace android {
namespace hostbinder {

// Field 22 of `line`, in clock ticks after boot; 0 when the line has none.
// The fields are counted after the command name, which stands in
// parentheses and may itself hold blanks and parentheses (a process names
// itself), so from the last ')'.
uint64_t startTimeFromStat(std::string_view line);

}  // namespace hostbinder
}  // namespace android
