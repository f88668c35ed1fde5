// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Utf8.h"

#include <unistr.h>

namespace common {

namespace {
const uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}
}  // namespace

std::optional<size_t> invalidUtf8At(std::string_view text) {
    // u8_check returns null when everything is valid, otherwise a pointer to where the first bad
    // sequence starts, so the subtraction below gives an offset into `text`.
    const uint8_t* bad = u8_check(bytesOf(text), text.size());
    if (bad == nullptr) return std::nullopt;
    return static_cast<size_t>(bad - bytesOf(text));
}

size_t utf8CharLength(std::string_view text) {
    ucs4_t unused;
    const int length = u8_mbtoucr(&unused, bytesOf(text), text.size());
    // Negative results, for an invalid or a cut-off sequence, both become 0.
    return length > 0 ? static_cast<size_t>(length) : 0;
}

}  // namespace common
