// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// One transaction that kivd's service took, what it asked for and what it
// was answered: the call log writes it, the expectations judge it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivd {

struct CallRecord {
    enum class Call { Admin, GetProperty, SetProperty, Open, Unknown };
    enum class Result {
        Value,         // admin and get_property: `text` is the reply
        Stored,        // set_property
        Descriptor,    // open, with a descriptor
        NoDescriptor,  // open, without one
        Exception,     // `exception` with `text` as its message
        Refused,       // before its arguments were read: `text` says why
    };

    Call call = Call::Unknown;
    uint32_t code = 0;  // the transaction code
    pid_t pid = 0;      // the caller's
    uid_t uid = 0;
    std::chrono::steady_clock::time_point arrival;
    // On the timeline's clock at `arrival`; none without a scenario, or
    // before its clock started.
    std::optional<int64_t> timelineUs;
    std::chrono::steady_clock::duration took{};

    // The arguments of `call`, once read: admin `command`; get_property
    // `name`, `property`; set_property those and `value`; open `name`,
    // `mode`. UTF-8, converted from the request's UTF-16.
    bool argumentsRead = false;
    std::string command, name, property, value;
    int32_t mode = 0;

    Result result = Result::Refused;
    int32_t exception = 0;
    std::string text;
};

// Told of every transaction, on the thread that served it, once its reply is
// written (before it is sent). Must not block.
class CallObserver {
public:
    virtual ~CallObserver() = default;
    virtual void observe(const CallRecord& call) = 0;
};

// How much kivd shows of a client's text in its call log and its verdict.
inline constexpr size_t kMaxShownText = 256;

// What kivd shows of a client's text: at most `max` bytes, cut before a
// character that would not fit whole.
std::string_view shownPrefix(std::string_view text, size_t max = kMaxShownText);

}  // namespace kivd
