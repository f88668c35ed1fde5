// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The daemon is killed (SIGKILL) and restarted at random moments while eight
// threads make direct and timed calls, one thread emits events and the
// listener receives them. Every call keeps to the interface's results, every
// call made while the daemon was up succeeds (a timed one may run out of
// time instead), events flow again after the last restart, and no descriptor
// or thread is left behind.
//
// The schedule comes from a seed printed at the start; KIVC_SOAK_SEED=N
// repeats it.
#include <android/log.h>
#include <binder/TextOutput.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"
#include "UpWindows.h"

namespace kivtest {
namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer builds run fewer rounds (see CMakeLists.txt); all run at least 50.
constexpr int kKills = KIVC_SOAK_KILLS;
constexpr int kCallers = 8;
constexpr int32_t kTimedCallMs = 300;
constexpr int kMinUpMs = 5;
constexpr int kMaxUpMs = 200;
constexpr auto kEmitPause = 10ms;
constexpr const char* kProps = "soak.fixed=42\nsoak.scratch=0\n";

enum class Call { kAdmin, kGet, kSet, kTimedAdmin, kTimedGet, kTimedSet, kEmit, kCount };
constexpr int kCallKinds = static_cast<int>(Call::kCount);
constexpr const char* kCallNames[kCallKinds] = {"admin",     "get",       "set", "timed admin",
                                                "timed get", "timed set", "emit"};

bool isTimed(Call c) {
    return c == Call::kTimedAdmin || c == Call::kTimedGet || c == Call::kTimedSet;
}
bool isSet(Call c) { return c == Call::kSet || c == Call::kTimedSet; }

bool isDecimal(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The only text a successful call may leave in its buffer.
bool expectedText(Call call, const std::string& text) {
    switch (call) {
        case Call::kAdmin:
        case Call::kTimedAdmin:
            return text == "pong";
        case Call::kGet:
        case Call::kTimedGet:
            return text == "42";
        case Call::kEmit:
            return isDecimal(text);
        default:
            return true;
    }
}

constexpr char kUntouched = '#';
constexpr size_t kBufferSize = 64;

struct Outcome {
    Call call;
    int result;
    std::string text;  // the buffer up to its first NUL
    bool touched;      // any byte of the buffer changed
};

Outcome makeCall(Call call, uint32_t number) {
    char buffer[kBufferSize];
    memset(buffer, kUntouched, sizeof buffer);
    const std::string value = std::to_string(number);
    int result = 0;
    switch (call) {
        case Call::kAdmin:
            result = kiv_admin("ping", buffer);
            break;
        case Call::kGet:
            result = kiv_get("soak", "fixed", buffer);
            break;
        case Call::kSet:
            result = kiv_set("soak", "scratch", value.c_str());
            break;
        case Call::kTimedAdmin:
            result = kiv_exec(KIV_OP_ADMIN, "ping", "", buffer, kTimedCallMs);
            break;
        case Call::kTimedGet:
            result = kiv_exec(KIV_OP_GET, "soak", "fixed", buffer, kTimedCallMs);
            break;
        case Call::kTimedSet: {
            std::vector<char> input(value.begin(), value.end());
            input.push_back('\0');
            result = kiv_exec(KIV_OP_SET, "soak", "scratch", input.data(), kTimedCallMs);
            break;
        }
        case Call::kEmit:
            result = kiv_admin(("emit soak.tick=" + value).c_str(), buffer);
            break;
        case Call::kCount:
            break;
    }
    Outcome o{call, result, "", false};
    const void* nul = memchr(buffer, '\0', sizeof buffer);
    if (nul != nullptr) o.text.assign(buffer, static_cast<const char*>(nul) - buffer);
    for (char c : buffer) o.touched = o.touched || c != kUntouched;
    return o;
}

// A timed call's answer when it ran out of time, found the worker still in
// an earlier call that did, or could not have the library lock in time:
// "NAN" and 0 for admin and get, -1 for a set.
bool timedOut(const Outcome& o) {
    if (!isTimed(o.call)) return false;
    return isSet(o.call) ? o.result == -1 : o.result == 0 && o.text == "NAN";
}

// Empty when the outcome is one the interface allows.
std::string judge(const Outcome& o, bool knownUp) {
    const bool setCall = isSet(o.call);
    const bool allowed =
        o.result == 0 || o.result == KIV_UNREACHABLE || (!setCall && o.result == -1) || timedOut(o);
    if (!allowed) return "result " + std::to_string(o.result);
    if (!setCall) {
        if (o.result == 0 && !expectedText(o.call, o.text) && !timedOut(o)) {
            return "result 0 with the text \"" + o.text + "\"";
        }
        if (o.result != 0 && o.touched) {
            return "result " + std::to_string(o.result) + " but the buffer was written";
        }
    }
    if (knownUp && o.result != 0 && !timedOut(o)) {
        return "result " + std::to_string(o.result) + " although the daemon was up throughout";
    }
    return "";
}

class Tally {
public:
    void add(const Outcome& o, bool knownUp, const std::string& problem) {
        std::lock_guard<std::mutex> lock(mLock);
        Counts& c = mCounts[static_cast<int>(o.call)];
        ++c.calls;
        if (o.result == 0) ++c.succeeded;
        if (knownUp) ++c.knownUp;
        if (timedOut(o)) ++c.timedOut;
        if (!problem.empty()) {
            ++mProblems;
            if (mExamples.size() < 20)
                mExamples.push_back(kCallNames[static_cast<int>(o.call)] + (": " + problem));
        }
    }

    int problems() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mProblems;
    }
    std::string examples() const {
        std::lock_guard<std::mutex> lock(mLock);
        std::string out;
        for (const std::string& e : mExamples) out += "  " + e + "\n";
        return out;
    }
    long knownUpCalls() const {
        std::lock_guard<std::mutex> lock(mLock);
        long n = 0;
        for (const Counts& c : mCounts) n += c.knownUp;
        return n;
    }
    void print() const {
        std::lock_guard<std::mutex> lock(mLock);
        for (int i = 0; i < kCallKinds; ++i) {
            const Counts& c = mCounts[i];
            printf("  %-12s %7ld calls, %7ld succeeded, %7ld while up, %5ld timed out\n",
                   kCallNames[i], c.calls, c.succeeded, c.knownUp, c.timedOut);
        }
    }

private:
    struct Counts {
        long calls = 0;
        long succeeded = 0;
        long knownUp = 0;
        long timedOut = 0;
    };
    mutable std::mutex mLock;
    Counts mCounts[kCallKinds];
    int mProblems = 0;
    std::vector<std::string> mExamples;
};

// --- What the listener delivers ----------------------------------------------

std::atomic<long> gEvents{0};
std::atomic<long> gBadEvents{0};
std::atomic<bool> gFinalSeen{false};

// Runs on the listener under the library lock: counts and checks only. Lines
// up to PIPE_BUF go out in one write, so even a daemon killed mid-emit never
// delivers part of one.
int onSoakEvent(int, char* valueText, char* key) {
    ++gEvents;
    const std::string k = key;
    std::string v = valueText;
    const bool newline = !v.empty() && v.back() == '\n';
    if (newline) v.pop_back();
    if (!newline || !isDecimal(v) ||
        (k != "soak.tick" && k != "soak.scratch" && k != "soak.final")) {
        ++gBadEvents;
    }
    if (k == "soak.final") gFinalSeen = true;
    return 0;
}

// The library logs every failed call, and admin prints two parcel dumps per
// success: tens of thousands of lines that would only slow the run down.
void discardLogLine(const __android_logger_data*, const char*) {}

class DiscardedText : public android::TextOutput {
public:
    android::status_t print(const char*, size_t) override { return android::NO_ERROR; }
    void moveIndent(int) override {}
};

uint32_t soakSeed() {
    if (const char* fixed = getenv("KIVC_SOAK_SEED"))
        return static_cast<uint32_t>(strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

// The callers and the emitter. Each call in flight is stamped so that one
// that hangs is noticed; hold() lets the killer restart the daemon while no
// call runs, so that the next calls meet the dead binder of a daemon that
// already has a successor.
class Load {
public:
    Load(uint32_t seed, const UpWindows& windows, Tally& tally)
        : mSeed(seed), mWindows(windows), mTally(tally), mStarted(kCallers + 1) {}

    void start() {
        for (int i = 0; i < kCallers; ++i) mThreads.emplace_back([this, i] { callerLoop(i); });
        mThreads.emplace_back([this] { emitterLoop(); });
    }

    // Callers inside one call for longer than `limit`.
    int stuck(std::chrono::milliseconds limit) const {
        const int64_t now = Clock::now().time_since_epoch().count();
        const int64_t limitTicks = std::chrono::duration_cast<Clock::duration>(limit).count();
        int n = 0;
        for (const auto& started : mStarted) {
            const int64_t t = started.load();
            if (t != 0 && now - t > limitTicks) ++n;
        }
        return n;
    }

    // Keeps every thread from starting a call; true once none is inside one.
    bool hold(std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(mLock);
        mHeld = true;
        return mChanged.wait_for(lock, deadline, [this] { return mInCall == 0; });
    }

    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        mHeld = false;
        mChanged.notify_all();
    }

    // True when every thread ended within `deadline`; the threads are joined then.
    bool stop(std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(mLock);
        mStopping = true;
        mChanged.notify_all();
        if (!mChanged.wait_for(lock, deadline, [this] { return mEnded == mThreads.size(); })) {
            return false;
        }
        lock.unlock();
        for (std::thread& t : mThreads) t.join();
        mThreads.clear();
        return true;
    }

private:
    // False when stopping instead.
    bool once(size_t slot, Call call, uint32_t number) {
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait(lock, [this] { return !mHeld || mStopping; });
            if (mStopping) return false;
            ++mInCall;
        }
        const UpWindows::Stamp begin = mWindows.now();
        mStarted[slot].store(Clock::now().time_since_epoch().count());
        const Outcome o = makeCall(call, number);
        mStarted[slot].store(0);
        const UpWindows::Stamp end = mWindows.now();
        const bool knownUp = UpWindows::upThroughout(begin, end);
        std::string problem = judge(o, knownUp);
        if (!problem.empty()) problem += " (daemon #" + std::to_string(end.generation) + ")";
        mTally.add(o, knownUp, problem);
        std::lock_guard<std::mutex> lock(mLock);
        --mInCall;
        mChanged.notify_all();
        return true;
    }

    void ended() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mEnded;
        mChanged.notify_all();
    }

    void callerLoop(int index) {
        static constexpr Call kMix[] = {Call::kAdmin,      Call::kGet,      Call::kSet,
                                        Call::kTimedAdmin, Call::kTimedGet, Call::kTimedSet};
        std::mt19937 rng(mSeed + 1 + static_cast<uint32_t>(index));
        while (once(index, kMix[rng() % std::size(kMix)], rng() % 1000)) {
        }
        ended();
    }

    void emitterLoop() {
        uint32_t tick = 0;
        while (once(kCallers, Call::kEmit, ++tick)) {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait_for(lock, kEmitPause, [this] { return mStopping; });
        }
        ended();
    }

    const uint32_t mSeed;
    const UpWindows& mWindows;
    Tally& mTally;
    std::vector<std::atomic<int64_t>> mStarted;  // per thread: when its call began, 0 when idle
    std::vector<std::thread> mThreads;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mStopping = false;
    bool mHeld = false;
    int mInCall = 0;
    size_t mEnded = 0;
};

// Counts are taken once the process holds what it keeps for good.
class KillRestartSoak : public LeakCheckedTest {
protected:
    void SetUp() override {}
};

TEST_F(KillRestartSoak, CallsKeepToTheInterfaceAndNothingLeaks) {
    const uint32_t seed = soakSeed();
    printf("soak seed %u (KIVC_SOAK_SEED=%u repeats it), %d kills\n", seed, seed, kKills);
    fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    const int threadsBefore = threadCount();

    DiscardedText discarded;
    android::setAoutSinkForHost(&discarded);
    __android_log_set_logger(discardLogLine);

    // Everything the library and the binder layer create once per process
    // (the timed-call worker, the client's serving state) exists before the
    // descriptors are counted; the daemon is then gone and nothing is bound.
    Kivd kivd({"--props", writeTempFile("soak.props", kProps)});
    ASSERT_TRUE(kivd.start());
    char buffer[kBufferSize];
    ASSERT_EQ(kiv_admin("ping", buffer), 0);
    ASSERT_EQ(kiv_exec(KIV_OP_ADMIN, "ping", "", buffer, static_cast<int32_t>(kDeadline.count())),
              0);
    kivd.kill();
    ASSERT_EQ(kiv_get("soak", "fixed", buffer), KIV_UNREACHABLE);
    ASSERT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }));
    countResources();

    const int handle = thermal_client_register_callback("soak", onSoakEvent, nullptr);
    ASSERT_GE(handle, 0);

    UpWindows windows;
    Tally tally;
    Load load(seed, windows, tally);
    ASSERT_TRUE(kivd.start());
    windows.opened();
    load.start();

    const Clock::time_point soakStart = Clock::now();
    std::mt19937 schedule(seed);
    std::uniform_int_distribution<int> upMs(kMinUpMs, kMaxUpMs);
    int kills = 0;
    bool restarted = true;
    bool quiet = true;
    while (kills < kKills && restarted && quiet && load.stuck(kDeadline) == 0) {
        // The random up time is the fault schedule, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(upMs(schedule)));
        // Every other restart, at random, happens while no call runs.
        const bool held = schedule() % 2 == 0;
        if (held) quiet = load.hold(kDeadline);
        windows.closing();
        kivd.kill();
        ++kills;
        restarted = kivd.start();
        if (restarted) windows.opened();
        if (held) load.release();
    }
    const double soakSeconds = std::chrono::duration<double>(Clock::now() - soakStart).count();
    EXPECT_TRUE(restarted) << "the daemon did not restart after kill " << kills;
    EXPECT_TRUE(quiet) << "calls were still running " << kDeadline.count() << " ms after the hold";
    EXPECT_EQ(load.stuck(kDeadline), 0)
        << "a call has been running for over " << kDeadline.count() << " ms";
    EXPECT_EQ(kills, kKills) << "stopped early";

    if (!load.stop(kDeadline)) {
        // A call that never returns: with the daemon gone every transaction
        // ends, so whatever is still stuck is stuck in the library.
        ADD_FAILURE() << load.stuck(0ms) << " call(s) did not return; killing the daemon";
        kivd.kill();
        if (!load.stop(kDeadline)) {
            fprintf(stderr, "calls still hang with the daemon gone; aborting\n");
            fflush(nullptr);
            abort();
        }
    }

    EXPECT_EQ(tally.problems(), 0) << tally.examples();
    EXPECT_GT(tally.knownUpCalls(), 0);

    // After the last restart events flow again: the listener may be in its
    // pause after finding the daemon down, so emit until one arrives.
    Clock::time_point lastEmit;
    EXPECT_TRUE(waitUntil([&] {
        if (Clock::now() - lastEmit > 50ms) {
            lastEmit = Clock::now();
            char reply[kBufferSize];
            kiv_admin("emit soak.final=1", reply);
        }
        return gFinalSeen.load();
    })) << "no event reached the callback after the last restart";
    EXPECT_EQ(gBadEvents.load(), 0);

    thermal_client_unregister_callback(handle);
    kivd.kill();
    // Finding the daemon gone drops the proxy and its connections.
    EXPECT_EQ(kiv_get("soak", "fixed", buffer), KIV_UNREACHABLE);
    expectNoLeaks();

    printf("%d kills in %.1f s, %ld events received\n", kills, soakSeconds, gEvents.load());
    tally.print();
    __android_log_set_logger(__android_log_stderr_logger);
    android::setAoutSinkForHost(nullptr);
}

}  // namespace
}  // namespace kivtest
