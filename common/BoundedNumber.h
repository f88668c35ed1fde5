// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Whole numbers given as text by people: options, environment variables,
// commands. Header only, so that the host binder layer uses it as well as
// kivd and kiv without linking anything of theirs.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace common {

// `text` as a decimal number from `min` to `max`: digits, after a '-' for a
// negative one, and nothing else. A blank before or after, a '+', a
// fraction or a number out of range gives nothing, the same wherever the
// text comes from.
template <typename Int>
std::optional<Int> parseBounded(std::string_view text, Int min, Int max) {
    static_assert(std::is_integral_v<Int>, "whole numbers only");
    Int value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace common
