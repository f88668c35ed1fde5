// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Numbers given as text by people: options, environment variables,
// commands, scenario lines. Header only, so that the host binder layer uses
// it as well as kivd and kiv without linking anything of theirs.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace common {

// `text` as a decimal number from `min` to `max`, the same wherever the text
// comes from: digits, after a '-' only where `min` is negative, and nothing
// else; for a floating-point `Number` also a fraction and an exponent
// ("0.5", "1e3"). A blank before or after, a '+', "-0" where only numbers
// from 0 up are asked for, hexadecimal, infinity, NaN, a fraction for a
// whole number or a number out of range gives nothing.
template <typename Number>
std::optional<Number> parseBounded(std::string_view text, Number min, Number max) {
    static_assert(std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>, "numbers only");
    if (text.empty() || (text.front() == '-' && !(min < 0))) return std::nullopt;
    Number value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Written so that NaN, which compares false with everything, is refused.
    if (error != std::errc() || stop != end || !(min <= value && value <= max)) return std::nullopt;
    return value;
}

}  // namespace common
