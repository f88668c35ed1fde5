// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How listen and record write the events they receive. Pure, like Command.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// Milliseconds as seconds with three decimals and the unit: "1.250s".
std::string secondsText(int64_t ms);

// `line` as a scenario step that emits it again at `ms`, escaped so that it
// reads back byte for byte (common::escapeTemplate).
std::string emitStep(int64_t ms, std::string_view line);

}  // namespace kiv
