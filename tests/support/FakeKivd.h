// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// An in-process "kivd" for what the real daemon cannot be made to do on cue:
// each test scripts its answers (texts, exceptions, descriptors, failed
// transactions, event pipes whose write ends the test holds), holds requests
// until it releases them, and reads back every request as it arrived.
//
// Registered as "kivd" in this process's service directory, so the library
// reaches it through the ordinary lookup; calls run on the caller's thread.
#pragma once

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <kivc/KivProtocol.h>
#include <utils/Errors.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Support.h"

namespace kivtest {

enum : uint32_t {
    kAdmin = kivc::kAdminTransaction,
    kGetProperty = kivc::kGetPropertyTransaction,
    kSetProperty = kivc::kSetPropertyTransaction,
    kOpen = kivc::kOpenTransaction,
};

// What the daemon answers one request with.
struct Answer {
    // Not 0: an exception header with this code, and nothing behind it.
    int32_t exception = 0;
    // Written behind a no-exception header; none: the header alone.
    std::optional<std::u16string> text;
    // Written behind a no-exception header, still owned by the test; -1: none.
    int fd = -1;
    // Not NO_ERROR: onTransact fails with it and leaves the reply empty.
    android::status_t status = android::NO_ERROR;
    // A fresh pipe's read end behind a no-exception header; the test takes
    // the write end with takeWriter().
    bool eventPipe = false;
    // Waits for release() of its code before it is written.
    bool untilReleased = false;

    static Answer withText(std::u16string text) { return {0, std::move(text), -1}; }
    static Answer withException(int32_t code) { return {code, std::nullopt, -1}; }
    static Answer withFd(int fd) { return {0, std::nullopt, fd}; }
    static Answer failing(android::status_t status) { return {0, std::nullopt, -1, status}; }
    static Answer newEventPipe() {
        Answer a;
        a.eventPipe = true;
        return a;
    }
    Answer heldUntilReleased() const {
        Answer a = *this;
        a.untilReleased = true;
        return a;
    }
};

// One request as it arrived.
struct Request {
    uint32_t code = 0;
    uint32_t flags = 0;
    bool tokenOk = false;                 // headed by the interface token "kivd"
    std::vector<std::u16string> strings;  // the String16 arguments, in order
    std::optional<int32_t> mode;          // open: the int32 behind the name
    size_t trailing = 0;                  // bytes left behind the expected fields
    std::vector<uint8_t> bytes;           // the whole request, as it arrived (not compared)

    bool operator==(const Request& o) const {
        return code == o.code && flags == o.flags && tokenOk == o.tokenOk && strings == o.strings &&
               mode == o.mode && trailing == o.trailing;
    }
};

void PrintTo(const Request& request, std::ostream* os);

class FakeKivd : public android::BBinder {
public:
    using Script = std::function<Answer(const Request&)>;

    // The process's daemon, registered as "kivd" on first use; null when the
    // registration failed.
    static android::sp<FakeKivd> instance();

    // Every later request of `code` is answered with `answer`, or with what
    // `script` makes of it. Unscripted codes get the header alone.
    void answer(uint32_t code, Answer answer);
    void script(uint32_t code, Script script);

    std::vector<Request> requests() const;
    // Requests of `code` so far, answered or waiting.
    int requestCount(uint32_t code) const;
    // Forgets the requests, scripts and holds, and closes the write ends of
    // event pipes not taken.
    void reset();

    // Requests of `code` wait from now on, until release(code), which also
    // lets answers held until released go.
    void hold(uint32_t code);
    void release(uint32_t code);
    // Requests of `code` waiting now.
    int held(uint32_t code) const;

    // The write end of the next event pipe handed out, which the caller owns
    // and closes to end the stream; -1 when none was handed out by the deadline.
    int takeWriter(std::chrono::milliseconds deadline = kDeadline);
    // Event pipes handed out so far.
    int pipesHandedOut() const;

    // The reply to `answer`, written as the daemon writes it (an event pipe
    // written as no descriptor).
    static android::status_t writeAnswer(const Answer& answer, android::Parcel* reply);

    // The process's daemon, reset and scripted as a source of events: open
    // hands out event pipes, the admin command "hold" answers "released"
    // once release(kAdmin) was called, every other command "pong", and any
    // other code fails.
    static android::sp<FakeKivd> forEvents();

protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override;

private:
    FakeKivd() = default;
    ~FakeKivd() override;
    void resetLocked();
    struct Gate;
    Gate& gateLocked(uint32_t code);

    struct Gate {
        bool holding = false;
        bool released = false;
        int waiting = 0;
    };

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::map<uint32_t, Script> mScripts;
    Script mOtherCodes;  // when set, for every code without a script
    std::vector<Request> mRequests;
    // A request waits on the gate of its code as it was when it arrived.
    std::map<uint32_t, std::shared_ptr<Gate>> mGates;
    std::deque<int> mWriters;  // write ends not yet taken
    int mPipes = 0;
};

// The fixture of tests against the in-process daemon, reset for each test,
// which leaves no descriptor or thread behind.
class FakeKivdTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        mKivd = FakeKivd::instance();
        ASSERT_NE(mKivd, nullptr) << "could not register the scripted daemon as kivd";
        mKivd->reset();
        countResources();
    }
    void TearDown() override {
        if (mKivd != nullptr) mKivd->reset();
        LeakCheckedTest::TearDown();
    }

    android::sp<FakeKivd> mKivd;
};

}  // namespace kivtest
