// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Whether a text is UTF-8 as the library takes it (RFC 3629: shortest forms
// only, no surrogates, nothing above U+10FFFF), so that kiv and kivd refuse
// what it would refuse, and say where.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace common {

// The offset of the first byte that does not begin or continue a valid
// sequence (for a sequence cut short by the end, where it begins); none when
// all of `text` is valid, or when the C library cannot decode at all.
std::optional<size_t> invalidUtf8Offset(std::string_view text);

}  // namespace common
