// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Whether bytes are UTF-8 as RFC 3629 has it (shortest forms, no surrogates,
// nothing above U+10FFFF): kivd answers its texts as UTF-16, which holds
// nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace common {

// The offset of the first byte that starts no valid character; nothing
// when all of `text` is valid.
std::optional<size_t> invalidUtf8At(std::string_view text);

// The length of the valid character at the start of `text`, or 0 when its
// first byte starts none (`text` not empty).
size_t utf8CharLength(std::string_view text);

}  // namespace common
