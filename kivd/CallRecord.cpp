// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "CallRecord.h"

#include <algorithm>

#include "Utf8.h"

namespace kivd {

std::string_view shownPrefix(std::string_view text, size_t max) {
    const std::string_view prefix = text.substr(0, std::min(text.size(), max));
    // A character cut in two reads as invalid where it starts.
    return prefix.substr(0, common::invalidUtf8At(prefix).value_or(prefix.size()));
}

}  // namespace kivd
