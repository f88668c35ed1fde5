// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The text commands of the admin transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivd {

struct AdminCommand {
    enum class Kind { Ping, Props, Emit, Sleep, CloseEvents, Stats };
    Kind kind;
    std::string line;      // Emit: the event line, without a newline
    uint32_t sleepMs = 0;  // Sleep
};

// Parses "ping", "props", "stats", "close-events", "emit LINE" and
// "sleep MS". Exact: one space between the word and its argument, nothing
// around them, MS plain decimal digits up to common::kMaxSleepMs, LINE
// non-empty, without a newline or a NUL, and at most kMaxEventLine bytes. On
// failure returns nothing and says why in `error`.
std::optional<AdminCommand> parseAdminCommand(std::string_view text, std::string* error);

}  // namespace kivd
