// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Log priorities by tag, in the platform's filter syntax (ANDROID_LOG_TAGS):
// rules "TAG:P" or "*:P" separated by blanks, P one of v d i w e f s
// (verbose, debug, info, warning, error, fatal, silent), in either case. A
// line shows when its priority is at least its tag's rule, else the "*"
// rule, else info, liblog's own default. A later rule for a tag wins.
#pragma once

#include <android/log.h>

#include <string>
#include <vector>

namespace android {
namespace hostbinder {

class LogTags {
public:
    // False, with `*error` saying what is wrong, when `setting` breaks the
    // syntax; `*out` is then left as it was.
    static bool parse(const char* setting, LogTags* out, std::string* error);

    // The lowest priority a line under `tag` (null: no tag) needs to show.
    int priorityFor(const char* tag) const;
    // The lowest priority any rule lets through.
    int lowest() const;

private:
    struct Rule {
        std::string tag;
        int priority;
    };
    std::vector<Rule> mRules;         // tag rules, the last given first
    int mDefault = ANDROID_LOG_INFO;  // the "*" rule
};

}  // namespace hostbinder
}  // namespace android
