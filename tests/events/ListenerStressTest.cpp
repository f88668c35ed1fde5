// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Starts and stops under load: removals while events pour in never hang,
// leak nothing and close nobody else's descriptor; values read back from
// other threads meanwhile are always whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "EventProbe.h"
#include "FakeKivd.h"
#include "Support.h"

namespace {

using namespace std::chrono_literals;
using evtest::Recorder;
using evtest::recordingCallback;
using kivtest::admin;
using kivtest::Background;
using kivtest::kivdStat;
using kivtest::openFdCount;
using kivtest::threadCount;
using kivtest::waitUntil;

constexpr int kCycles = 1000;
// Generous: a thousand thread starts and stops under a sanitizer.
constexpr auto kCyclesDeadline = 240s;

// Opens the library's cached binding afresh, so that descriptor counts do
// not depend on how many connections earlier calls happened to leave idle.
int settledFdCount() {
    kiv_unbind();
    kiv_bind();
    return openFdCount();
}

// Keeps opening and checking descriptors of its own beside the library: one
// that is closed or replaced under it means the library closed a descriptor
// twice.
class Bystander {
public:
    Bystander() : mThread([this] { run(); }) {}
    ~Bystander() { stop(); }
    void stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    int foreignCloses() const { return mForeign; }

private:
    void run() {
        struct stat null {};
        if (stat("/dev/null", &null) != 0) return;
        while (!mStop) {
            int fds[4];
            for (int& fd : fds) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            std::this_thread::yield();
            for (int fd : fds) {
                struct stat now {};
                if (fd < 0) continue;
                if (fstat(fd, &now) != 0 || now.st_rdev != null.st_rdev) {
                    ++mForeign;
                    continue;  // not ours any more: leave it to whoever holds it
                }
                close(fd);
            }
        }
    }

    std::atomic<bool> mStop{false};
    std::atomic<int> mForeign{0};
    std::thread mThread;
};

// Emits an event through the daemon over and over until stopped.
class Flood {
public:
    explicit Flood(std::string command) : mCommand(std::move(command)) {
        mThread = std::thread([this] {
            std::vector<char> reply(64);
            while (!mStop) {
                if (kiv_admin(mCommand.c_str(), reply.data()) == 0) ++mSent;
            }
        });
    }
    ~Flood() { stop(); }
    void stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    long sent() const { return mSent; }

private:
    std::string mCommand;
    std::atomic<bool> mStop{false};
    std::atomic<long> mSent{0};
    std::thread mThread;
};

// One cycle; which kind depends on `i`. Every kind ends with no registration.
// Most remove at once, often before the listener has even begun; every tenth
// first waits until the listener is at work (dispatching events, or asking
// for the absent daemon).
void registerAndRemove(int i, bool flooding) {
    thermal_client_cb cb = recordingCallback(0);
    if (i % 10 == 9) {
        size_t before = Recorder::instance().count();
        int fan = thermal_client_register_callback("fan", cb, nullptr);
        if (flooding) {
            Recorder::instance().waitForCount(before + 1);
        } else {
            waitUntil([] { return kivtest::countNamed("fan") == 1; });
        }
        thermal_client_unregister_callback(fan);
        return;
    }
    switch (i % 3) {
        case 0: {
            int fan = thermal_client_register_callback("fan", cb, nullptr);
            thermal_client_unregister_callback(fan);
            break;
        }
        case 1: {
            int fan = thermal_client_register_callback("fan", cb, nullptr);
            int cpu = thermal_client_register_callback("cpu", cb, nullptr);
            thermal_client_unregister_callback(cpu);
            thermal_client_unregister_callback(fan);
            break;
        }
        default: {
            int nameless = thermal_client_register_callback(nullptr, cb, "fan");
            int fan = thermal_client_register_callback("fan", cb, nullptr);
            thermal_client_unregister_callback(fan);
            thermal_client_unregister_callback(nameless);
            break;
        }
    }
}

enum class Source { FloodingKivd, NoDaemon };

void PrintTo(Source source, std::ostream* os) {
    *os << (source == Source::FloodingKivd ? "kivd flooding" : "no daemon");
}

class RemovalCycles : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override { Recorder::instance().clear(); }
};

TEST_P(RemovalCycles, FinishAndLeaveNoDescriptorOrThread) {
    kivtest::Kivd kivd;
    const bool flooding = GetParam() == Source::FloodingKivd;
    if (flooding) {
        ASSERT_TRUE(kivd.start());
    }
    const int baseFds = settledFdCount();
    const int baseThreads = threadCount();

    {
        std::unique_ptr<Flood> flood;
        if (flooding) flood = std::make_unique<Flood>("emit fan=1");
        Bystander bystander;
        kivtest::Background cycles([flooding] {
            for (int i = 0; i < kCycles; ++i) registerAndRemove(i, flooding);
        });
        cycles.finish("1000 register and unregister cycles", kCyclesDeadline);
        bystander.stop();
        EXPECT_EQ(bystander.foreignCloses(), 0);
        if (flooding) {
            flood->stop();
            EXPECT_GT(flood->sent(), 0);
            EXPECT_GE(Recorder::instance().count(), static_cast<size_t>(kCycles / 10));
        }
    }

    EXPECT_TRUE(waitUntil([&] { return threadCount() == baseThreads; }))
        << threadCount() << " threads, " << baseThreads << " before";
    EXPECT_TRUE(waitUntil([&] { return settledFdCount() == baseFds; }))
        << openFdCount() << " descriptors, " << baseFds << " before:" << kivtest::openFdTargets();
    if (flooding) {
        EXPECT_TRUE(waitUntil([] { return kivtest::kivdStat("pipes.open") == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, RemovalCycles,
                         ::testing::Values(Source::FloodingKivd, Source::NoDaemon),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return std::string(info.param == Source::FloodingKivd
                                                    ? "WhileKivdFloods"
                                                    : "WithoutDaemon");
                         });

TEST(ListenerStress, CountsAreBackAfterDaemonRestarts) {
    Recorder::instance().clear();
    kivtest::Kivd kivd;
    ASSERT_TRUE(kivd.start());
    const int baseFds = settledFdCount();
    const int baseThreads = threadCount();

    evtest::Registrations registrations;
    registrations.add("fan", recordingCallback(0));
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(waitUntil([] { return kivtest::kivdStat("pipes.open") == 1; }));
        EXPECT_EQ(admin("emit fan=" + std::to_string(round)), "1");
        ASSERT_TRUE(Recorder::instance().waitForCount(round));
        EXPECT_EQ(Recorder::instance().calls().back().value, round);
        if (round < 4) {
            ASSERT_TRUE(kivd.restart());
        }
    }
    registrations.removeAll();

    EXPECT_TRUE(waitUntil([&] { return threadCount() == baseThreads; }));
    EXPECT_TRUE(waitUntil([&] { return settledFdCount() == baseFds; }))
        << openFdCount() << " descriptors, " << baseFds << " before:" << kivtest::openFdTargets();
}

// Values read back from another thread while lines of changing lengths pour
// in and streams end (so the listener grows, reuses and frees its line
// buffers): only the numbers of whole lines, never of reused text.
TEST(ListenerStress, ValuesReadFromAnotherThreadDuringAFloodAreWhole) {
    Recorder::instance().clear();
    android::sp<kivtest::FakeKivd> daemon = kivtest::FakeKivd::forEvents();
    ASSERT_NE(daemon, nullptr);
    evtest::Registrations registrations;
    registrations.add("fan", recordingCallback(0));
    thermal_cb_params* fan = thermal_client_find("fan");
    Recorder::instance().setRecord(0, fan);

    constexpr int kStreams = 40;
    constexpr int kLinesPerStream = 200;
    constexpr size_t kLines = kStreams * kLinesPerStream;
    std::atomic<long> reads{0};
    std::atomic<int> torn{0};
    // Reads once after every arrival, while the listener is already at the
    // next line; waiting between reads keeps it from starving the feeder
    // where threads share one CPU (valgrind).
    std::thread reader([&] {
        for (size_t seen = 0; seen < kLines;) {
            int value = thermal_client_get_int(fan);
            double number = thermal_client_get_float(fan);
            if (value != -1 && value != 7) ++torn;
            if (!std::isnan(number) && number != 7.0) ++torn;
            ++reads;
            if (!Recorder::instance().waitForCount(seen + 1)) return;
            seen = Recorder::instance().count();
        }
    });
    std::thread feeder([&] {
        for (int s = 0; s < kStreams; ++s) {
            int writer = daemon->takeWriter();
            if (writer < 0) return;
            std::string lines;
            for (int i = 0; i < kLinesPerStream; ++i) {
                // One number in lines of changing lengths, behind keys of two
                // lengths: text read after the buffer was reused for the next
                // line gives another number, or the buffer is gone.
                lines += std::string(i % 2 ? "fanx" : "fan") + "=7" +
                         std::string((i * 37) % 3000, 'y') + "\n";
            }
            size_t offset = 0;
            while (offset < lines.size()) {
                ssize_t n = write(writer, lines.data() + offset, lines.size() - offset);
                if (n <= 0) break;
                offset += static_cast<size_t>(n);
            }
            close(writer);
        }
    });

    bool arrived = Recorder::instance().waitForCount(kLines);
    feeder.join();
    reader.join();
    ASSERT_TRUE(arrived) << Recorder::instance().count() << " lines arrived";
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    for (const evtest::Call& call : Recorder::instance().calls()) {
        ASSERT_EQ(call.value, 7);
        ASSERT_EQ(call.getInt, 7);
        ASSERT_EQ(call.getFloat, 7.0);
    }
}

}  // namespace
