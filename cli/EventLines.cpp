// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "EventLines.h"

#include <cstdio>

#include "TemplateText.h"

namespace kiv {

std::string secondsText(int64_t ms) {
    char text[32];
    // Padding keeps the fraction's place value: 2005 ms gives "2.005s", where an unpadded
    // remainder would read "2.5s".
    snprintf(text, sizeof text, "%lld.%03llds", static_cast<long long>(ms / 1000),
             static_cast<long long>(ms % 1000));
    return text;
}

std::string emitStep(int64_t ms, std::string_view line) {
    // Only the event's text is escaped; the words before it are the step's own syntax.
    return "at " + secondsText(ms) + " emit " + common::escapeTemplate(line);
}

}  // namespace kiv
