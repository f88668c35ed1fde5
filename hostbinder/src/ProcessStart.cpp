// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ProcessStart.h"

#include <optional>

#include "BoundedNumber.h"

namespace android {
namespace hostbinder {

namespace {

// The start time is field 22; the state, field 3, follows the name.
constexpr int kFieldsAfterState = 22 - 3;

}  // namespace

uint64_t startTimeFromStat(std::string_view line) {
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos) return 0;
    std::string_view rest = line.substr(nameEnd + 1);
    // " S 1 ..." : each field is preceded by one blank.
    for (int field = 0; field <= kFieldsAfterState; ++field) {
        if (rest.empty() || rest.front() != ' ') return 0;
        rest.remove_prefix(1);
        const size_t end = rest.find_first_of(" \n");
        if (field == kFieldsAfterState) {
            const std::optional<uint64_t> ticks =
                common::parseBounded<uint64_t>(rest.substr(0, end), 0, UINT64_MAX);
            return ticks.value_or(0);
        }
        if (end == std::string_view::npos) return 0;
        rest.remove_prefix(end);
    }
    return 0;
}

}  // namespace hostbinder
}  // namespace android
