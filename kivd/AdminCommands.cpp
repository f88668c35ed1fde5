// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "AdminCommands.h"

#include <utility>

#include "BoundedNumber.h"
#include "EventHub.h"
#include "Limits.h"

namespace kivd {

namespace {

// Turns the text of one admin request into a typed command, or into a reason for refusing it. The
// parser splits at the first space, tries the words that stand alone, and then the two that carry
// an argument. Each refusal goes through one helper, which fills `error` and yields the empty
// result, so `error` is written on failure only and must then point to a string.
std::optional<AdminCommand> fail(std::string* error, std::string why) {
    *error = std::move(why);
    return std::nullopt;
}

}  // namespace

std::optional<AdminCommand> parseAdminCommand(std::string_view text, std::string* error) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    // A trailing space counts as an argument: "ping " is refused although nothing follows the
    // space, while "ping" passes.
    bool hasArg = space != std::string_view::npos;
    std::string_view arg = hasArg ? text.substr(space + 1) : std::string_view();

    struct Plain {
        std::string_view word;
        AdminCommand::Kind kind;
    };
    static constexpr Plain kPlain[] = {
        {"ping", AdminCommand::Kind::Ping},
        {"props", AdminCommand::Kind::Props},
        {"stats", AdminCommand::Kind::Stats},
        {"close-events", AdminCommand::Kind::CloseEvents},
    };
    for (const Plain& plain : kPlain) {
        if (word != plain.word) continue;
        if (hasArg) return fail(error, std::string(word) + " takes no argument");
        return AdminCommand{plain.kind, {}, 0};
    }

    if (word == "emit") {
        if (arg.empty()) return fail(error, "usage: emit LINE");
        if (arg.find('\n') != std::string_view::npos || arg.find('\0') != std::string_view::npos) {
            return fail(error, "emit: the line holds a newline or a NUL");
        }
        // With a PIPE_BUF of 4096, a line of 4095 bytes passes, as its newline makes 4096; one
        // byte more is refused.
        if (arg.size() > kMaxEventLine) {
            return fail(error,
                        "emit: the line is " + std::to_string(arg.size()) +
                            " bytes long; an event line holds at most " +
                            std::to_string(kMaxEventLine) +
                            " (PIPE_BUF with its newline), so that it reaches readers whole");
        }
        return AdminCommand{AdminCommand::Kind::Emit, std::string(arg), 0};
    }
    if (word == "sleep") {
        std::optional<uint32_t> ms = common::parseBounded<uint32_t>(arg, 0, common::kMaxSleepMs);
        // Tests for a missing value, not for zero: a parsed 0 is a valid sleep.
        if (!ms) {
            return fail(error,
                        "usage: sleep MS, MS from 0 to " + std::to_string(common::kMaxSleepMs));
        }
        return AdminCommand{AdminCommand::Kind::Sleep, {}, *ms};
    }
    return fail(error, "unknown command '" + std::string(word) +
                           "' (commands: ping, props, emit, sleep, close-events, stats)");
}

}  // namespace kivd
