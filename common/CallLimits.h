// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How long kivd holds a call on purpose: an admin sleep, or a scenario's
// delay.
#pragma once

#include <cstdint>

namespace kivd {

inline constexpr uint32_t kMaxSleepMs = 600000;

}  // namespace kivd
