// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Limits that more than one program states, so that each says the same.
#pragma once

#include <cstdint>

namespace common {

// How long a client may leave a request unfinished, or a reply untaken, at
// most: the host binder's HOST_BINDER_STALL_MS and kivd's --stall-ms.
inline constexpr int kMaxStallMs = 3600000;

// How long a program waits on purpose, at most: kivd's admin sleep, a
// scenario's delay and the pause of --restart-after; a kiv batch's sleep.
inline constexpr uint32_t kMaxSleepMs = 600000;

}  // namespace common
