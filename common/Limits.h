// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Limits that more than one program states, so that each says the same.
#pragma once

namespace common {

// How long a client may leave a request unfinished, or a reply untaken, at
// most: the host binder's HOST_BINDER_STALL_MS and kivd's --stall-ms.
inline constexpr int kMaxStallMs = 3600000;

}  // namespace common
