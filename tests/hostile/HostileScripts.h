// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The scripts of kivc_hostile_kivd: each names one kind of bad reply that the
// daemon gives to every transaction, shared by the daemon and its tests.
#pragma once

#include <cstddef>
#include <cstring>

#include "Frame.h"

namespace kivtest {
namespace hostile {

// An exception header followed by words that make no sense.
constexpr const char* kExceptionThenGarbage = "exception-then-garbage";
// An exception code and nothing of its message.
constexpr const char* kExceptionCutShort = "exception-cut-short";
// The device's reply-header marker where the exception code belongs.
constexpr const char* kReplyHeaderCode = "reply-header-code";
// An exception, and a descriptor behind it.
constexpr const char* kDescriptorBehindException = "descriptor-behind-exception";
// Nothing at all, with a success status.
constexpr const char* kNoHeaderAtAll = "no-header-at-all";
// A string length of 2^31-1 with a few words behind it.
constexpr const char* kStringLengthHuge = "string-length-huge";
// A string length of -2.
constexpr const char* kStringLengthNegative = "string-length-negative";
// The null string (length -1).
constexpr const char* kNullString = "null-string";
// Two characters, then more text where the terminating NUL belongs.
constexpr const char* kStringWithoutTerminator = "string-without-terminator";
// A lone integer where a string belongs.
constexpr const char* kIntegerForString = "integer-for-string";
// A descriptor where a string belongs (and where open wants one).
constexpr const char* kDescriptorForString = "descriptor-for-string";
// A string (kShortText) where a descriptor belongs.
constexpr const char* kStringForDescriptor = "string-for-descriptor";
// kShortText (not for open) followed by three descriptors.
constexpr const char* kExtraDescriptors = "extra-descriptors";
// kShortText (not for open) followed by as many descriptors as one frame
// carries, or one more.
constexpr const char* kMostDescriptorsAFrameCarries = "most-descriptors-a-frame-carries";
constexpr const char* kTooManyDescriptors = "too-many-descriptors";
// A reply of exactly 1 MiB (a string of kOneMiBTextUnits kFillUnit, or for
// open a descriptor and padding), or 4 bytes more.
constexpr const char* kExactlyOneMiB = "exactly-one-mib";
constexpr const char* kOverOneMiB = "over-one-mib";
// onTransact fails, with nothing written or after garbage.
constexpr const char* kErrorStatus = "error-status";
constexpr const char* kErrorStatusAfterGarbage = "error-status-after-garbage";
// The daemon exits inside the call, before any reply.
constexpr const char* kHangUpInsideTheCall = "hang-up-inside-the-call";

constexpr const char* kScripts[] = {
    kExceptionThenGarbage,
    kExceptionCutShort,
    kReplyHeaderCode,
    kDescriptorBehindException,
    kNoHeaderAtAll,
    kStringLengthHuge,
    kStringLengthNegative,
    kNullString,
    kStringWithoutTerminator,
    kIntegerForString,
    kDescriptorForString,
    kStringForDescriptor,
    kExtraDescriptors,
    kMostDescriptorsAFrameCarries,
    kTooManyDescriptors,
    kExactlyOneMiB,
    kOverOneMiB,
    kErrorStatus,
    kErrorStatusAfterGarbage,
    kHangUpInsideTheCall,
};

inline bool isScript(const char* name) {
    for (const char* s : kScripts) {
        if (strcmp(s, name) == 0) return true;
    }
    return false;
}

constexpr const char* kShortText = "seven";
constexpr char16_t kFillUnit = u'k';
// The largest reply a frame carries.
constexpr size_t kOneMiB = android::hostbinder::kMaxFrameData;
// Header, length and terminating NUL take the rest of the mebibyte.
constexpr size_t kOneMiBTextUnits = (kOneMiB - 8) / 2 - 1;
constexpr int kFrameDescriptorLimit = static_cast<int>(android::hostbinder::kMaxFrameFds);

}  // namespace hostile
}  // namespace kivtest
