// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "HostileTest.h"

#include <fcntl.h>
#include <kivc/kivc.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "HostileScripts.h"

namespace kivtest {

namespace {

constexpr char kUntouched = '#';
constexpr int32_t kTimedCallMs = static_cast<int32_t>(kDeadline.count());
constexpr const char* kSoundProps = "sound.check=ok\n";

// Room for the longest reply any case gives.
std::vector<char> freshBuffer() { return std::vector<char>(hostile::kOneMiB + 64, kUntouched); }

bool untouched(const std::vector<char>& buffer) {
    // The whole buffer is scanned, so a stray write far behind a short text is noticed too.
    for (char c : buffer) {
        if (c != kUntouched) return false;
    }
    return true;
}

std::string textIn(const std::vector<char>& buffer) {
    // The bounded length keeps a text without a NUL from being read past the buffer.
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// The first bytes of a long text, for a readable failure.
std::string shown(const std::string& text) {
    // A text of 40 bytes is shown whole; one of 41 becomes its first 40 followed by "... (41
    // bytes)".
    return text.size() <= 40
               ? text
               : text.substr(0, 40) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

const char* callName(CallKind kind) {
    switch (kind) {
        case CallKind::kAdmin:
            return "kiv_admin";
        case CallKind::kGet:
            return "kiv_get";
        case CallKind::kSet:
            return "kiv_set";
        case CallKind::kOpen:
            return "kiv_open";
        case CallKind::kTimedAdmin:
            return "kiv_exec(admin)";
        case CallKind::kTimedGet:
            return "kiv_exec(get)";
    }
    return "?";
}

// The order matters: a direct and a timed call first make the library create what it keeps, then
// the daemon is killed and one more call finds it unreachable. Only then is the baseline counted,
// so it includes nothing that belongs to a live connection.
void HostileTest::SetUp() {
    mAout = std::make_unique<AoutCapture>();
    Kivd kivd({"--props", writeTempFile("sound.props", kSoundProps)});
    ASSERT_TRUE(kivd.start());
    std::vector<char> buffer = freshBuffer();
    ASSERT_EQ(kiv_admin("ping", buffer.data()), 0);
    ASSERT_EQ(kiv_exec(KIV_OP_ADMIN, "ping", "", buffer.data(), kTimedCallMs), 0);
    kivd.kill();
    ASSERT_EQ(kiv_get("sound", "check", buffer.data()), KIV_UNREACHABLE);
    countResources();
}

// The call comes before the base class's check because it is what drops the proxy of the daemon
// expectRecovered() started; checked earlier, that proxy could count as a leak.
void HostileTest::TearDown() {
    std::vector<char> buffer = freshBuffer();
    EXPECT_EQ(kiv_get("sound", "check", buffer.data()), KIV_UNREACHABLE);
    LeakCheckedTest::TearDown();
}

// The four calls that return text leave their result for the shared checks at the end. Set and
// open have no buffer to check and return from inside the switch.
void HostileTest::expectCall(CallKind kind, const Expected& expected) {
    SCOPED_TRACE(callName(kind));
    std::vector<char> buffer = freshBuffer();
    int result = 0;
    switch (kind) {
        case CallKind::kAdmin:
            result = kiv_admin("ping", buffer.data());
            break;
        case CallKind::kGet:
            result = kiv_get("sound", "check", buffer.data());
            break;
        case CallKind::kTimedAdmin:
            result = kiv_exec(KIV_OP_ADMIN, "ping", "", buffer.data(), kTimedCallMs);
            break;
        case CallKind::kTimedGet:
            result = kiv_exec(KIV_OP_GET, "sound", "check", buffer.data(), kTimedCallMs);
            break;
        case CallKind::kSet:
            // The result is 0 whatever the daemon did, so `expected` is not consulted.
            EXPECT_EQ(kiv_set("sound", "check", "changed"), 0);
            return;
        case CallKind::kOpen: {
            const int fd = kiv_open("*", 0777);
            if (expected.descriptor) {
                EXPECT_GE(fd, 0);
                EXPECT_NE(fd, KIV_UNREACHABLE);
                EXPECT_GE(fcntl(fd, F_GETFD), 0) << "not an open descriptor: " << fd;
                // Closed here, or the later leak check would blame the library for it.
                if (fd >= 0) close(fd);
            } else {
                EXPECT_EQ(fd, -1);
            }
            return;
        }
    }
    EXPECT_EQ(result, expected.text);
    if (result == 0) {
        const std::string text = textIn(buffer);
        // Compared with EXPECT_TRUE because the longest text has about half a million characters,
        // which EXPECT_EQ would print in full.
        EXPECT_TRUE(text == expected.value) << "the buffer holds \"" << shown(text) << "\"";
    } else {
        // A failed call must leave the fill as it was; expected.value plays no part here.
        EXPECT_TRUE(untouched(buffer)) << "written although the call failed";
    }
}

void HostileTest::expectRecovered() {
    std::vector<char> buffer = freshBuffer();
    EXPECT_EQ(kiv_get("sound", "check", buffer.data()), KIV_UNREACHABLE);
    // Checked before the sound daemon starts, so that nothing of the new connection is counted.
    expectNoLeaks();

    Kivd kivd({"--props", writeTempFile("sound.props", kSoundProps)});
    ASSERT_TRUE(kivd.start());
    EXPECT_EQ(kiv_admin("ping", buffer.data()), 0);
    EXPECT_STREQ(buffer.data(), "pong");
    // "ok" is the value kSoundProps gives sound.check, which shows that the reply comes from the
    // new daemon's properties.
    EXPECT_EQ(kiv_get("sound", "check", buffer.data()), 0);
    EXPECT_STREQ(buffer.data(), "ok");
    EXPECT_EQ(kiv_exec(KIV_OP_GET, "sound", "check", buffer.data(), kTimedCallMs), 0);
    EXPECT_STREQ(buffer.data(), "ok");
    const int fd = kiv_open("*", 0777);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

}  // namespace kivtest
