// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The daemon's binder object: decodes the four transactions and runs them.
#pragma once

#include <binder/Binder.h>
#include <kivc/KivProtocol.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "AdminCommands.h"
#include "CallLog.h"
#include "CallRecord.h"
#include "EventHub.h"
#include "Faults.h"
#include "Properties.h"
#include "Timeline.h"

namespace kivd {

class KivdService : public android::BBinder {
public:
    enum : uint32_t {
        ADMIN = kivc::kAdminTransaction,
        GET_PROPERTY = kivc::kGetPropertyTransaction,
        SET_PROPERTY = kivc::kSetPropertyTransaction,
        OPEN = kivc::kOpenTransaction,
    };

    // The interface token every request starts with.
    static const android::String16& descriptor();

    // The serving threads the daemon may start (--threads): one for each
    // connection with calls, so that a call never waits while a thread could
    // take it; as many as one client's library keeps connections for its
    // calling threads. Admin "sleep" may hold half of those that serve at
    // once: the others stay free for other calls.
    static constexpr int kDefaultThreads = 64;
    static constexpr int kMaxThreads = 4096;

    explicit KivdService(Properties initial);

    const android::String16& getInterfaceDescriptor() const override;

    // Wakes every admin "sleep" so that no pool thread outlives the stop by
    // long; they answer with an exception.
    void shutdown();

    // With a scenario, before serving: the faults its steps set, the answer
    // of `admin scenario`, what to do once an event pipe is handed out, and
    // the clock that times the calls.
    void playScenario(const Faults* faults, std::function<std::string()> status,
                      std::function<void()> opened, TimelineClock clock);
    // Before serving: `observer` is told of every transaction from now on.
    void observeCalls(CallObserver* observer) { mObservers.push_back(observer); }
    // Before serving: every transaction goes to `log`, and `stats` counts its lines.
    void logCalls(CallLog* log);
    // What the steps of a scenario do.
    size_t emit(const std::string& line) { return mEvents.publish(line); }
    void store(const std::string& name, const std::string& property, const std::string& value);
    size_t closeEvents() { return mEvents.closeAll(); }

protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override;

private:
    struct Outcome;

    // The transaction itself; `record`, when observed, learns what it was.
    android::status_t serve(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                            CallRecord* record);
    Outcome admin(const android::Parcel& data, CallRecord* record);
    android::status_t getProperty(const android::Parcel& data, android::Parcel* reply,
                                  CallRecord* record);
    // Empty when stored; else why not.
    std::optional<Outcome> setProperty(const android::Parcel& data, CallRecord* record);
    android::status_t open(const android::Parcel& data, android::Parcel* reply, CallRecord* record);

    Outcome answerAdmin(const std::string& text);
    Outcome runAdmin(const AdminCommand& command);
    Outcome sleepFor(uint32_t ms);
    std::string formatStats();
    // The scenario's delay and fail for this call: an outcome when it fails.
    std::optional<Outcome> applyFaults(FaultCall call, const std::string& subject);

    std::shared_mutex mLock;  // guards mProps; taken before the hub's own lock
    Properties mProps;
    EventHub mEvents;

    std::mutex mSleepLock;
    std::condition_variable mSleepWake;
    bool mStopping = false;
    size_t mSleeping = 0;

    static constexpr size_t kCountShards = 8;
    struct alignas(64) CallCounts {
        std::atomic<uint64_t> calls[4] = {};
    };
    CallCounts mCalls[kCountShards];

    const Faults* mFaults = nullptr;  // null without a scenario
    std::function<std::string()> mScenarioStatus;
    std::function<void()> mOpened;
    std::optional<TimelineClock> mClock;

    std::vector<CallObserver*> mObservers;  // set before serving
    const CallLog* mCallLog = nullptr;
};

}  // namespace kivd
