// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A process that has used the library forks. Parent and child then use it at
// once: the child never touches its parent's connections, listener or worker,
// and a library lock that another thread of the parent held at the fork does
// not block the child (nor does the fork wait for it).
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Support.h"

namespace kivtest {
namespace {

std::string getText(const char* name, const char* property) {
    char value[256] = "";
    int result = kiv_get(name, property, value);
    return result == 0 ? value : "<" + std::to_string(result) + ">";
}

// What the callbacks of this process received.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    pid_t lastTid = 0;
    bool waitFor(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] {
            for (const std::string& l : lines)
                if (l == line) return true;
            return false;
        });
    }
};
Events events;

int recordEvent(int, char* text, char* key) {
    std::lock_guard<std::mutex> lock(events.mutex);
    std::string value = text;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    events.lines.push_back(std::string(key) + "=" + value);
    events.lastTid = currentTid();
    events.changed.notify_all();
    return 0;
}

std::vector<std::string> props() {
    return {"--props", writeTempFile("fork.props", "p.a=parent\nc.b=child\n")};
}

TEST(Fork, ParentAndChildCallAtOnceEachWithItsOwnReplies) {
    Kivd kivd(props());
    ASSERT_TRUE(kivd.start());
    ASSERT_EQ(getText("p", "a"), "parent");
    constexpr int kCalls = 300;

    std::atomic<int> parentWrong{0};
    std::string child = inChild(
        [] {
            for (int i = 0; i < kCalls; ++i) {
                std::string value = getText("c", "b");
                if (value != "child") return "call " + std::to_string(i) + " got " + value;
            }
            char reply[16] = "";
            if (kiv_exec(KIV_OP_GET, "c", "b", reply, 30000) != 0 || strcmp(reply, "child") != 0)
                return std::string("the timed get got ") + reply;
            return std::string();
        },
        [&] {
            for (int i = 0; i < kCalls; ++i) parentWrong += getText("p", "a") != "parent";
        });
    EXPECT_EQ(child, "");
    EXPECT_EQ(parentWrong, 0);
    EXPECT_EQ(getText("p", "a"), "parent");
}

// The parent listens, and its worker is still inside a timed call that ran
// out of time. The child finds its registration as a record, runs no listener
// of its own until it registers, removes the inherited registration at once,
// has its own worker and its own listener, and none of that reaches the
// parent's listener: it still has its one pipe and gets its events.
TEST(Fork, ChildLeavesTheParentsListenerAndWorkerAlone) {
    Kivd kivd(props());
    ASSERT_TRUE(kivd.start());
    int fan = thermal_client_register_callback("fan", recordEvent, nullptr);
    ASSERT_GE(fan, 0);
    ASSERT_TRUE(waitUntil([] { return kivdStat("pipes.open") == 1; }));
    ASSERT_EQ(admin("emit fan=1"), "1");
    ASSERT_TRUE(events.waitFor("fan=1"));
    const pid_t listener = events.lastTid;
    char reply[16] = "";
    ASSERT_EQ(kiv_exec(KIV_OP_ADMIN, "sleep 120000", "", reply, 100), 0);
    ASSERT_STREQ(reply, "NAN");
    const long opensBefore = kivdStat("calls.open");
    ASSERT_TRUE(othersAsleep());

    std::string child = inChild([fan] {
        thermal_cb_params* inherited = thermal_client_find("fan");
        if (inherited == nullptr || strcmp(inherited->name, "fan") != 0)
            return std::string("the inherited registration is no record");
        if (getText("c", "b") != "child") return std::string("no get");
        if (countNamed("fan") != 0) return std::string("a listener runs in the child");

        char pong[16] = "";
        if (kiv_exec(KIV_OP_ADMIN, "ping", "", pong, 30000) != 0 || strcmp(pong, "pong") != 0)
            return std::string("the timed ping got ") + pong;

        int cpu = thermal_client_register_callback("cpu", recordEvent, nullptr);
        if (!waitUntil([] { return countNamed("fan") == 1; }))
            return std::string("no listener after a registration");
        // The child's listener has its pipe once an emit reaches two readers.
        if (!waitUntil([] { return admin("emit cpu=7") == "2"; }))
            return std::string("the child's listener has no pipe");
        if (!events.waitFor("cpu=7")) return std::string("the child got no event");

        thermal_client_unregister_callback(fan);
        thermal_client_unregister_callback(cpu);
        if (!waitUntil([] { return countNamed("fan") == 0; }))
            return std::string("the child's listener did not end");
        return std::string();
    });
    EXPECT_EQ(child, "");

    // The child's one pipe came and went; the parent's listener kept its own.
    EXPECT_TRUE(waitUntil([] { return kivdStat("pipes.open") == 1; }));
    EXPECT_EQ(kivdStat("calls.open"), opensBefore + 1);
    EXPECT_EQ(admin("emit fan=2"), "1");
    EXPECT_TRUE(events.waitFor("fan=2"));
    EXPECT_EQ(events.lastTid, listener);
    thermal_client_unregister_callback(fan);
    // The worker's call ends with the daemon; it must be back before the
    // process ends.
    kivd.kill();
    EXPECT_TRUE(waitUntil([] {
        char pong[16] = "";
        return kiv_exec(KIV_OP_ADMIN, "ping", "", pong, 30000) == KIV_UNREACHABLE;
    }));
}

// Another thread holds the library lock (a callback that runs on) when the
// process forks: the fork does not wait for it, and the child's registry and
// timed calls do not wait for it either.
TEST(Fork, LibraryLockHeldAtTheForkDoesNotBlockTheChild) {
    Kivd kivd(props());
    ASSERT_TRUE(kivd.start());
    static std::mutex gateMutex;
    static std::condition_variable gateChanged;
    static bool inside = false;
    static bool open = false;
    thermal_client_cb slow = [](int, char*, char*) {
        std::unique_lock<std::mutex> lock(gateMutex);
        inside = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [] { return open; });
        return 0;
    };
    int handle = thermal_client_register_callback("slow", slow, nullptr);
    std::thread holder([] {
        char line[] = "slow=1";
        thermal_client_invoke(line);
    });
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, kDeadline, [] { return inside; }));
    }
    ASSERT_TRUE(waitUntil([] { return kivdStat("pipes.open") == 1; }));
    ASSERT_TRUE(othersAsleep());

    std::string child = inChild([handle] {
        if (thermal_client_find("slow") == nullptr) return std::string("no inherited record");
        char pong[16] = "";
        if (kiv_exec(KIV_OP_ADMIN, "ping", "", pong, 30000) != 0 || strcmp(pong, "pong") != 0)
            return std::string("the timed ping got ") + pong;
        thermal_client_unregister_callback(handle);
        if (thermal_client_find("slow") != nullptr) return std::string("the removal did not take");
        return std::string();
    });
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    holder.join();
    EXPECT_EQ(child, "");
    EXPECT_NE(thermal_client_find("slow"), nullptr);
    thermal_client_unregister_callback(handle);
}

}  // namespace
}  // namespace kivtest
