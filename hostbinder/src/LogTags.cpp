// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "LogTags.h"

#include <android/log.h>
#include <ctype.h>
#include <string.h>

#include <algorithm>

namespace android {
namespace hostbinder {

namespace {

// Turns a filter setting into priorities by tag and answers which priority a line needs. parse
// splits the setting at blanks and collects the rules in a local object, which replaces the
// caller's only once every rule has passed. Lookups then scan the tag rules in order and fall back
// to the "*" rule.
int priorityOf(char letter) {
    switch (tolower(static_cast<unsigned char>(letter))) {
        case 'v':
            return ANDROID_LOG_VERBOSE;
        case 'd':
            return ANDROID_LOG_DEBUG;
        case 'i':
            return ANDROID_LOG_INFO;
        case 'w':
            return ANDROID_LOG_WARN;
        case 'e':
            return ANDROID_LOG_ERROR;
        case 'f':
            return ANDROID_LOG_FATAL;
        case 's':
            return ANDROID_LOG_SILENT;
        default:
            return -1;
    }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

bool LogTags::parse(const char* setting, LogTags* out, std::string* error) {
    LogTags tags;
    const char* p = setting;
    for (;;) {
        while (blank(*p)) p++;
        if (*p == '\0') break;
        const char* end = p;
        while (*end != '\0' && !blank(*end)) end++;
        const std::string rule(p, end);
        p = end;
        const size_t colon = rule.find(':');
        // Exactly one letter must follow the first colon: "wifi:d" has its colon at 4 and size 6,
        // while "wifi:debug" has size 10 and gets -1.
        const int priority =
            colon != std::string::npos && colon + 2 == rule.size() ? priorityOf(rule.back()) : -1;
        if (colon == 0 || priority < 0) {
            *error = "'" + rule + "' is not TAG:P or *:P with P one of v d i w e f s";
            return false;
        }
        const std::string tag = rule.substr(0, colon);
        if (tag == "*") {
            tags.mDefault = priority;
        } else {
            // Put in front so that the scan in priorityFor meets the latest rule first: "a:d a:e"
            // is stored as e, d and gives error.
            tags.mRules.insert(tags.mRules.begin(), Rule{tag, priority});
        }
    }
    *out = std::move(tags);
    return true;
}

int LogTags::priorityFor(const char* tag) const {
    if (tag != nullptr) {
        for (const Rule& rule : mRules) {
            if (strcmp(rule.tag.c_str(), tag) == 0) return rule.priority;
        }
    }
    return mDefault;
}

int LogTags::lowest() const {
    // Starting from the "*" rule covers tags without a rule: "*:s a:d" gives debug, "*:i a:e"
    // info.
    int lowest = mDefault;
    for (const Rule& rule : mRules) lowest = std::min(lowest, rule.priority);
    return lowest;
}

}  // namespace hostbinder
}  // namespace android
