// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What every hostile-daemon case checks: each call of the interface gives a
// result the interface allows (the one the case expects), nothing is left
// open once the hostile daemon is gone, and a sound daemon is served again.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Support.h"

namespace kivtest {

// What the calls give against one hostile daemon. kiv_set always gives 0.
struct Expected {
    int text;           // kiv_admin, kiv_get and their timed forms: 0 or -1
    std::string value;  // what a 0 leaves in the buffer
    bool descriptor;    // kiv_open hands out a descriptor; otherwise -1
};

enum class CallKind { kAdmin, kGet, kSet, kOpen, kTimedAdmin, kTimedGet };
constexpr CallKind kEveryCall[] = {CallKind::kAdmin, CallKind::kGet,        CallKind::kSet,
                                   CallKind::kOpen,  CallKind::kTimedAdmin, CallKind::kTimedGet};
const char* callName(CallKind kind);

class HostileTest : public LeakCheckedTest {
protected:
    // Lets the library and the binder layer create what they keep for the
    // whole process, against the real daemon, and counts descriptors and
    // threads then.
    void SetUp() override;
    // The last daemon's proxy goes at the next call: then nothing is left.
    void TearDown() override;

    // One call of `kind`, checked against `expected`.
    void expectCall(CallKind kind, const Expected& expected);

    // Once the hostile daemon is gone: the proxy is dropped at the next
    // call, no descriptor or thread is left, and the real daemon answers
    // every call.
    void expectRecovered();

private:
    std::unique_ptr<AoutCapture> mAout;  // keeps the parcel dumps out of the output
};

}  // namespace kivtest
