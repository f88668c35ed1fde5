// A stand-in for the daemon inside the test process, for what the real one
// cannot be made to do on cue: it hands out event pipes whose write ends the
// test holds (so it writes, splits and ends the stream itself), and it can
// refuse or hold up opens and hold an admin call until released.
//
// Registered as "kivd" in this process's service directory, so the library
// reaches it through the ordinary lookup; calls run on the caller's thread.
#pragma once

#include <binder/Binder.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "Support.h"

namespace kivtest {

class ScriptedKivd : public android::BBinder {
public:
    // Registered under "kivd"; null when the registration failed. A process
    // publishes at most one, for its whole life.
    static android::sp<ScriptedKivd> publish();

    // The write end of the next event pipe handed out, which the caller owns
    // and closes to end the stream; -1 when none was opened by the deadline.
    int takeWriter(std::chrono::milliseconds deadline = kDeadline);
    // Event pipes handed out so far, and open calls answered or waiting.
    int opens() const;
    int attempts() const;

    // While refusing, open answers without a descriptor.
    void refuseOpens(bool refuse);
    // While holding, open waits before it answers.
    void holdOpens(bool hold);
    // Opens that are waiting now.
    int heldOpens() const;

    // The admin command "hold" waits until released and answers "released";
    // every other command answers "pong".
    void releaseAdmin();
    int heldAdmins() const;

private:
    ScriptedKivd() = default;
    ~ScriptedKivd() override;
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override;
    android::status_t open(android::Parcel* reply);
    android::status_t admin(const android::Parcel& data, android::Parcel* reply);

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<int> mWriters;  // write ends not yet taken
    int mOpens = 0;
    int mAttempts = 0;
    bool mRefuse = false;
    bool mHoldOpens = false;
    int mHeldOpens = 0;
    bool mAdminReleased = false;
    int mHeldAdmins = 0;
};

}  // namespace kivtest
