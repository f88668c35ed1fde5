// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The daemon as a child process, reached through the host binder client API.
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/String8.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RawCalls.h"
#include "Support.h"

namespace {

using kivtest::kDeadline;
using namespace rawcalls;

// One line without its newline, "<eof>" at the end of the stream, "<timeout>"
// when nothing complete arrives by the deadline.
std::string readLine(int fd) {
    // The deadline covers the whole line, not each byte: a writer that sends one byte now and then
    // cannot stretch the wait beyond kDeadline. On a timeout the bytes gathered so far are
    // discarded.
    std::string line;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // A closed write end also makes poll return 1, with POLLHUP, so the end of the stream is
        // found by the read below and not by waiting out the deadline.
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
            return "<timeout>";
        }
        char c;
        // Reading byte by byte leaves whatever follows the newline in the pipe, so the next call
        // starts at the next line. A larger read would swallow lines that the caller has not asked
        // for yet.
        ssize_t n = read(fd, &c, 1);
        // A line cut off by the end of the stream keeps its text: "fan" without a newline gives
        // "fan<eof>", which cannot be taken for a complete "fan". A read error is reported in the
        // same way.
        if (n <= 0) return line.empty() ? "<eof>" : line + "<eof>";
        if (c == '\n') return line;
        line += c;
    }
}

bool hasServiceSocket() {
    // HOST_BINDER_DIR must be set, because a std::string cannot be built from the null that getenv
    // returns for an unset name.
    std::string path = getenv("HOST_BINDER_DIR");
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        // The match is on part of the name, so an entry such as "kivd-ready" counts as much as
        // "kivd" itself. Tests that leave entries behind in this directory have to keep "kivd" out
        // of their names.
        found = found || std::string(entry->d_name).find("kivd") != std::string::npos;
    }
    closedir(dir);
    return found;
}

// Gives each test a daemon of its own with three known properties, and a binder proxy to it.
// Properties, counters and pipes therefore start fresh, which the exact counts and listings in the
// tests rely on.
class KivdTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string props =
            "# start-up values\n"
            "fan.speed=42\n"
            "fan.mode=auto\n"
            "\n"
            "gpu.temp=40\n";
        // mKivd is set before the first ASSERT because gtest runs TearDown even after SetUp has
        // failed, and TearDown dereferences it.
        mKivd = std::make_unique<kivtest::Kivd>(
            std::vector<std::string>{"--props", kivtest::writeTempFile("kivd.props", props)});
        ASSERT_TRUE(mKivd->start());
        mService = android::defaultServiceManager()->getService(String16("kivd"));
        ASSERT_NE(mService, nullptr);
    }

    void TearDown() override {
        // The proxy is given up before the daemon stops, so the fixture does not hold a reference
        // to a service whose process is gone.
        mService.clear();
        // Some tests stop the daemon themselves; the exit code is then checked there and not a
        // second time here.
        if (mKivd->running()) {
            EXPECT_EQ(mKivd->terminate(), 0);
        }
    }

    std::unique_ptr<kivtest::Kivd> mKivd;
    sp<IBinder> mService;
};

TEST_F(KivdTest, AdminCommandsAnswer) {
    struct Case {
        const char* command;
        int32_t exception;
        const char* text;
    };
    // "props" lists its entries sorted by key, whatever their order in the file, and leaves out
    // the comment and the blank line. "sleep 600001" is one above the 600000 that other tests use
    // as a valid sleep. A refused command carries an exception and no text.
    const Case cases[] = {
        {"ping", Status::EX_NONE, "pong"},
        {"props", Status::EX_NONE, "fan.mode=auto\nfan.speed=42\ngpu.temp=40"},
        {"sleep 1", Status::EX_NONE, "ok"},
        {"emit fan=1", Status::EX_NONE, "0"},  // no pipe is open
        {"close-events", Status::EX_NONE, "0"},
        {"reboot", Status::EX_ILLEGAL_ARGUMENT, ""},
        {"ping now", Status::EX_ILLEGAL_ARGUMENT, ""},
        {"sleep 600001", Status::EX_ILLEGAL_ARGUMENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Reply reply = admin(mService, c.command);
        EXPECT_EQ(reply.exception, c.exception);
        EXPECT_EQ(reply.text, c.text);
    }
}

// The exact counts hold because the fixture's daemon is new: getService in SetUp adds to none of
// them. A call inserted before the "stats" request changes the expected text.
TEST_F(KivdTest, StatsCountCallsAndListOpenPipes) {
    call(mService, GET_PROPERTY, {"fan", "speed"});
    call(mService, GET_PROPERTY, {"no", "such"});
    int fd = openEvents(mService, "fan");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(admin(mService, "emit fan=1").text, "1");
    // calls.admin is 2 because the "emit" and this "stats" request both count, the latter before
    // its answer is written. The failed lookup of "no.such" counts in calls.get_property like the
    // successful one.
    EXPECT_EQ(admin(mService, "stats").text,
              "calls.admin=2\n"
              "calls.get_property=2\n"
              "calls.set_property=0\n"
              "calls.open=1\n"
              "pipes.open=1\n"
              "pipes.dropped=0\n"
              "lines.lost=0\n"
              "pipe.1.filter=fan\n"
              "pipe.1.sent=1\n"
              "pipe.1.lost=0");

    // A reader that closes its end no longer counts as open.
    close(fd);
    // No line is emitted between the close and this request, so the daemon has to notice the
    // missing reader while answering "stats", not on its next write.
    std::string stats = admin(mService, "stats").text;
    EXPECT_NE(stats.find("pipes.open=0\npipes.dropped=1\n"), std::string::npos) << stats;
}

TEST_F(KivdTest, PropertiesAreReadAndSet) {
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "speed"}).text, "42");
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "nope"}).exception, Status::EX_ILLEGAL_ARGUMENT);

    setProperty(mService, "fan", "speed", "50");
    setProperty(mService, "cpu", "freq", "1000 MHz");
    // One-way calls: wait until the daemon has handled both.
    EXPECT_TRUE(kivtest::waitUntil([&] {
        // Both values are checked in one condition, so the wait ends when the two sets are visible
        // together. The listing below would otherwise depend on how far the daemon had got.
        return call(mService, GET_PROPERTY, {"fan", "speed"}).text == "50" &&
               call(mService, GET_PROPERTY, {"cpu", "freq"}).text == "1000 MHz";
    }));
    EXPECT_EQ(admin(mService, "props").text,
              "cpu.freq=1000 MHz\nfan.mode=auto\nfan.speed=50\ngpu.temp=40");
}

TEST_F(KivdTest, WrongTokenIsRefused) {
    struct Case {
        uint32_t code;
        std::vector<std::string> args;
    };
    // The OPEN case has no mode and would be malformed even under the right token. That it still
    // yields EX_SECURITY shows that the token is checked before the arguments.
    const Case cases[] = {
        {ADMIN, {"ping"}},
        {GET_PROPERTY, {"fan", "speed"}},
        {SET_PROPERTY, {"fan", "speed", "1"}},
        {OPEN, {"*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(call(mService, c.code, c.args, "kive").exception, Status::EX_SECURITY);
    }
}

TEST_F(KivdTest, MalformedRequestsAreAnsweredWithAnException) {
    struct Case {
        const char* label;
        uint32_t code;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"AdminWithoutCommand", ADMIN, {}},
        {"GetWithoutProperty", GET_PROPERTY, {"fan"}},
        {"OpenWithoutMode", OPEN, {"*"}},  // the name, but no int32 behind it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(call(mService, c.code, c.args).exception, Status::EX_ILLEGAL_ARGUMENT);
    }

    // This parcel is built by hand because a null string is neither an empty nor an absent one: it
    // is written as a length of -1 with no characters behind it.
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    data.writeString16(nullptr, 0);
    mService->transact(ADMIN, data, &reply, 0);
    EXPECT_EQ(reply.readExceptionCode(), Status::EX_ILLEGAL_ARGUMENT) << "null command";

    // A daemon that answered the malformed requests and then died or hung would pass the checks
    // above; the ping shows that it still serves.
    EXPECT_EQ(admin(mService, "ping").text, "pong");
}

TEST_F(KivdTest, UnpairedSurrogatesAreRefusedAndNothingIsStored) {
    struct Case {
        const char* label;
        uint32_t code;
        std::vector<std::u16string> args;
    };
    // The literal with "eed" has to be split, because a hexadecimal escape takes in every hex
    // digit that follows: u"\xD800eed" would be a single escape, too large for a char16_t, and not
    // a surrogate followed by three letters.
    const Case cases[] = {
        {"AdminHighAtEnd", ADMIN, {u"ping\xD800"}},
        {"GetNameLoneLow", GET_PROPERTY, {u"f\xDC00n", u"speed"}},
        {"GetPropertyHighBeforeLetter",
         GET_PROPERTY,
         {u"fan",
          u"sp\xD800"
          u"eed"}},
        {"SetName", SET_PROPERTY, {u"fan\xDBFF", u"speed", u"1"}},
        {"SetProperty",
         SET_PROPERTY,
         {u"fan",
          u"\xDFFF"
          u"speed",
          u"2"}},
        {"SetValueReversedPair", SET_PROPERTY, {u"fan", u"speed", u"\xDC00\xD800"}},
        {"SetValueHighHigh",
         SET_PROPERTY,
         {u"fan", u"mode",
          u"\xD800\xD800"
          u"x"}},
        {"OpenName", OPEN, {u"f\xD800"}},
    };
    // The pipe is opened before the refused calls, so a line announced by any of them would lie in
    // it ahead of the marker.
    int events = openEvents(mService, "*");
    ASSERT_GE(events, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The sets sent here are answered, unlike the one-way ones of setProperty, so their
        // refusal can be read back.
        EXPECT_EQ(callUtf16(mService, c.code, c.args), Status::EX_ILLEGAL_ARGUMENT);
    }
    // Nothing was stored or announced: the next line is the marker's.
    ASSERT_EQ(admin(mService, "emit marker=1").text, "1");
    // The pipe keeps the order of writing, so reading the marker first proves that nothing was
    // written before it, without waiting for a line that should not come.
    EXPECT_EQ(readLine(events), "marker=1");
    EXPECT_EQ(admin(mService, "props").text, "fan.mode=auto\nfan.speed=42\ngpu.temp=40");

    // A pair is a character like any other.
    EXPECT_EQ(callUtf16(mService, SET_PROPERTY, {u"fan", u"mode", u"\U0001F600"}), Status::EX_NONE);
    // U+1F600 goes out as the two units D83D DE00 and must come back as one four-byte UTF-8
    // sequence. Converting each half by itself would give six bytes that are not valid UTF-8.
    EXPECT_EQ(readLine(events), "fan.mode=\xF0\x9F\x98\x80");
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "mode"}).text, "\xF0\x9F\x98\x80");
    close(events);
}

// A request whose texts cannot be read is refused with what it lacks, or
// which of its texts is not UTF-16, named as that transaction names them.
TEST_F(KivdTest, UnreadableTextsAreRefusedSayingWhichAndWhy) {
    struct Case {
        const char* label;
        uint32_t code;
        std::vector<std::u16string> texts;
        bool withMode;  // OPEN only
        std::string message;
    };
    // OpenIllFormedWithoutMode has two faults at once, a lone surrogate and no mode, and expects
    // the message about the name. So the name is judged before the mode is missed.
    const Case cases[] = {
        {"AdminWithoutCommand", ADMIN, {}, false, "admin: no command"},
        {"AdminIllFormed", ADMIN, {u"ping\xD800"}, false, "admin: command not valid UTF-16"},
        {"GetWithoutProperty",
         GET_PROPERTY,
         {u"fan"},
         false,
         "get_property: missing name or property"},
        {"GetIllFormed",
         GET_PROPERTY,
         {u"fan", u"\xDC00"},
         false,
         "get_property: name or property not valid UTF-16"},
        {"SetWithoutValue",
         SET_PROPERTY,
         {u"fan", u"speed"},
         false,
         "set_property: missing name, property or value"},
        {"SetIllFormed",
         SET_PROPERTY,
         {u"fan", u"speed", u"\xD800"},
         false,
         "set_property: name, property or value not valid UTF-16"},
        {"OpenWithoutName", OPEN, {}, false, "open: missing name or mode"},
        {"OpenWithoutMode", OPEN, {u"*"}, false, "open: missing name or mode"},
        {"OpenIllFormedWithoutMode", OPEN, {u"\xD800"}, false, "open: name not valid UTF-16"},
        {"OpenIllFormed", OPEN, {u"\xD800"}, true, "open: name not valid UTF-16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Reply reply = callUtf16Reply(mService, c.code, c.texts, c.withMode);
        EXPECT_EQ(reply.exception, Status::EX_ILLEGAL_ARGUMENT);
        EXPECT_EQ(reply.message, c.message);
    }
}

TEST_F(KivdTest, UnknownCodeIsUnknownTransaction) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    // An unknown code is reported as the status of transact itself, not as an exception inside the
    // reply, so there is nothing to read from the parcel.
    EXPECT_EQ(mService->transact(5, data, &reply, 0), android::UNKNOWN_TRANSACTION);
    EXPECT_EQ(admin(mService, "ping").text, "pong");
}

TEST_F(KivdTest, EventPipesCarryLinesByKeyPrefix) {
    int all = openEvents(mService, "*");
    int fan = openEvents(mService, "fan");
    ASSERT_GE(all, 0);
    ASSERT_GE(fan, 0);

    // "emit" answers with the number of pipes that got the line: 2 here, since "fan.speed" matches
    // both filters, and 1 for "gpu", which the "*" pipe alone takes.
    EXPECT_EQ(admin(mService, "emit fan.speed=1").text, "2");
    EXPECT_EQ(admin(mService, "emit gpu=3").text, "1");
    // A line without '=' has no key that could match "fan", so it reaches the "*" pipe alone.
    EXPECT_EQ(admin(mService, "emit no key here").text, "1");
    setProperty(mService, "fanout", "x", "a=b");

    // The set of "fanout.x" is one-way, but no wait is needed, because readLine blocks until the
    // line arrives. Its value holds an '=' of its own, which must pass unchanged.
    for (const char* line : {"fan.speed=1", "gpu=3", "no key here", "fanout.x=a=b"}) {
        EXPECT_EQ(readLine(all), line);
    }
    // The filter compares characters, not the parts between dots: "fan" also takes "fanout.x". The
    // two lines in between must be missing here.
    EXPECT_EQ(readLine(fan), "fan.speed=1");
    EXPECT_EQ(readLine(fan), "fanout.x=a=b");

    // Both pipes have been read up to the line of the one-way set by now. Closing them earlier
    // could overtake that set, and its line would reach nobody.
    EXPECT_EQ(admin(mService, "close-events").text, "2");
    EXPECT_EQ(readLine(all), "<eof>");
    EXPECT_EQ(readLine(fan), "<eof>");
    close(all);
    close(fan);
}

TEST_F(KivdTest, SleepDoesNotHoldUpOtherCalls) {
    // The thread below captures this and other locals by reference, so it must be joined before
    // the test returns. That is why the checks in between are EXPECT and not ASSERT: an early
    // return would destroy a joinable thread and end the process.
    std::atomic<bool> sleeperDone{false};
    std::thread sleeper([&] {
        admin(mService, "sleep 600000");
        sleeperDone = true;
    });
    // Received calls are counted on arrival: the sleep has begun once the
    // count runs one ahead of our own stats calls.
    int polls = 0;
    EXPECT_TRUE(kivtest::waitUntil([&] {
        // On the first poll our own request makes the count 1, so 2 means that the sleep has
        // arrived as well; on the third poll the sign is 4. Counting the polls is needed because
        // each look raises the number it looks at.
        ++polls;
        // The newline belongs to the comparison: without it "calls.admin=2" would also match a
        // count of 20.
        std::string expected = "calls.admin=" + std::to_string(polls + 1) + "\n";
        return admin(mService, "stats").text.rfind(expected, 0) == 0;
    }));
    EXPECT_EQ(admin(mService, "ping").text, "pong");
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "speed"}).text, "42");
    // The answers above prove something only if the sleep was still running when they came.
    EXPECT_FALSE(sleeperDone);

    // Stopping wakes the sleeper.
    EXPECT_EQ(mKivd->terminate(), 0);
    // The join returns once the stopping daemon has let the sleeping call end; the sleep itself
    // would last ten minutes.
    sleeper.join();
}

TEST_F(KivdTest, SleepsBeyondTheirShareAreRefusedSoAPingIsAnsweredMeanwhile) {
    // As many sleeps as the daemon may have serving threads; 7 of them may run.
    ASSERT_EQ(mKivd->terminate(), 0);
    // The second daemon takes the place of the fixture's own, which has already been stopped, so
    // the name "kivd" is free again. TearDown then looks after this one. It starts without a
    // properties file.
    mKivd = std::make_unique<kivtest::Kivd>(std::vector<std::string>{"--threads", "15"});
    ASSERT_TRUE(mKivd->start());
    mService = android::defaultServiceManager()->getService(String16("kivd"));
    ASSERT_NE(mService, nullptr);
    constexpr size_t kSleeps = 15;
    constexpr size_t kShare = 7;
    // Guards replies, to which up to 15 threads append while the main thread reads its size.
    std::mutex lock;
    std::vector<Reply> replies;
    std::vector<std::thread> sleepers;
    for (size_t i = 0; i < kSleeps; ++i) {
        sleepers.emplace_back([&] {
            Reply reply = admin(mService, "sleep 600000");
            std::lock_guard<std::mutex> guard(lock);
            replies.push_back(reply);
        });
    }
    auto returned = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return replies.size();
    };
    // The refused ones return at once; the others sleep until the daemon stops.
    const bool refused = kivtest::waitUntil([&] { return returned() == kSleeps - kShare; });
    EXPECT_TRUE(refused) << returned() << " sleeps returned";
    // Without the refusals the sleeps might hold every serving thread, and the ping would then
    // wait as long as they do.
    if (refused) {
        EXPECT_EQ(admin(mService, "ping").text, "pong");
        EXPECT_EQ(returned(), kSleeps - kShare) << "a sleep ended before the ping";
    }
    EXPECT_EQ(mKivd->terminate(), 0);
    for (std::thread& t : sleepers) t.join();
    // The threads are joined, so replies can be read without the lock from here on.
    ASSERT_EQ(replies.size(), kSleeps);
    // Replies are stored in the order in which the calls returned. The first 8 were seen before
    // the daemon was stopped, so they are the refused ones; the 7 behind them ended with the
    // daemon.
    for (size_t i = 0; i < kSleeps - kShare; ++i) {
        EXPECT_EQ(replies[i].exception, Status::EX_ILLEGAL_STATE);
        EXPECT_NE(replies[i].message.find("7 sleeps are running, the most at once"),
                  std::string::npos)
            << replies[i].message;
    }
}

TEST_F(KivdTest, LongLinesReachALaggingReaderWholeOrNotAtAllAndTheRestIsCounted) {
    // With its newline such a line is PIPE_BUF bytes long, the largest write that POSIX guarantees
    // to enter a pipe in one piece. One byte more and a reader could see part of a line.
    constexpr size_t kMaxLine = PIPE_BUF - 1;  // without the newline
    int events = openEvents(mService, "*");
    ASSERT_GE(events, 0);
    // The capacity belongs to the pipe and not to one end of it, so the reader can shrink it for
    // the daemon's writes as well. It has to be small enough for the six sendable lines of a batch
    // to overflow it.
    ASSERT_GT(fcntl(events, F_SETPIPE_SZ, 4 * PIPE_BUF), 0);  // room for four such lines

    // Values of the longest line, and one in three a byte over it: stored,
    // sent to no pipe.
    std::vector<std::string> values, arrivable;
    size_t sets = 0;
    std::string data;
    for (int batch = 0; batch < 2; ++batch) {
        for (int i = 0; i < 9; ++i) {
            const std::string property = "p" + std::to_string(sets);
            const std::string key = "big." + property;
            // Picks sets 2, 5, 8, 11, 14 and 17, so 6 of the 18 are too long and 12 remain that
            // could arrive.
            const bool over = sets % 3 == 2;
            // For "big.p0" and a PIPE_BUF of 4096 this is 4095 - 6 - 1 = 4088 characters, so that
            // key, '=' and value fill the line exactly. Each set has its own letter, 'a' to 'r',
            // so a line pieced together from two sets would match neither.
            const std::string value(kMaxLine - key.size() - 1 + (over ? 1 : 0),
                                    static_cast<char>('a' + sets));
            setProperty(mService, "big", property, value);
            if (!over) arrivable.push_back(key + "=" + value);
            values.push_back(value);
            ++sets;
        }
        // One-way sets of one thread run in order: the last one stored, all are.
        const std::string last = "p" + std::to_string(sets - 1);
        // The pipe is left unread until the whole batch has been handled; reading earlier would
        // make room and the overflow might not occur.
        ASSERT_TRUE(kivtest::waitUntil([&] {
            return call(mService, GET_PROPERTY, {"big", last}).text == values.back();
        }));
        // The reader catches up only now.
        fcntl(events, F_SETFL, fcntl(events, F_GETFL) | O_NONBLOCK);
        char buf[4096];
        // The daemon keeps its end open, so a blocking read would hang once the pipe is empty.
        // With O_NONBLOCK it returns -1 there and the loop ends.
        for (ssize_t n; (n = read(events, buf, sizeof(buf))) > 0;) {
            data.append(buf, static_cast<size_t>(n));
        }
    }
    // Storing and announcing are separate: the values whose lines were too long or found the pipe
    // full must be readable too.
    for (size_t i = 0; i < sets; ++i) {
        EXPECT_EQ(call(mService, GET_PROPERTY, {"big", "p" + std::to_string(i)}).text, values[i])
            << "every value is stored";
    }

    // Whole lines only, each one that was set, in order.
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(data.back(), '\n');
    // arrived counts the lines read; next is the position in arrivable and moves forward only. A
    // line that is cut, unknown or out of order finds no match from there on and drives next to
    // the end, where the check fails.
    size_t arrived = 0, next = 0;
    for (size_t start = 0; start < data.size(); ++arrived) {
        const size_t end = data.find('\n', start);
        const std::string line = data.substr(start, end - start);
        while (next < arrivable.size() && arrivable[next] != line) ++next;
        EXPECT_LT(next, arrivable.size()) << "torn or unknown line of " << line.size() << " bytes";
        start = end + 1;
    }
    const std::string stats = admin(mService, "stats").text;
    // Lines too long to send and lines that found the pipe full go into the same count. If four
    // lines of each batch arrive, that is 18 - 8 = 10.
    EXPECT_NE(stats.find("lines.lost=" + std::to_string(sets - arrived) + "\n"), std::string::npos)
        << arrived << " of " << sets << " arrived; " << stats;
    // Falling behind costs a reader lines but not its pipe.
    EXPECT_NE(stats.find("pipes.open=1\npipes.dropped=0\n"), std::string::npos) << stats;
    close(events);
}

TEST_F(KivdTest, EventPipesAreBoundedPerProcessAndClosedOnesFreeTheirPlace) {
    constexpr size_t kPerProcess = 16;
    std::vector<int> pipes;
    // All of these come from the one test process, so they count against the same limit. The
    // vector owns the descriptors and closing them is left to the test.
    for (size_t i = 0; i < kPerProcess; ++i) {
        pipes.push_back(openEvents(mService, "*"));
        ASSERT_GE(pipes.back(), 0) << i;
    }
    // The request is sent by hand, because the raw reply is needed to see that no descriptor
    // follows the exception.
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    data.writeString16(String16("*"));
    data.writeInt32(511);
    mService->transact(OPEN, data, &reply, 0);
    EXPECT_EQ(reply.readExceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_LT(reply.readFileDescriptor(), 0) << "answered without a descriptor";

    // Giving up one of the 16 must make room for exactly one more: the next open succeeds and the
    // one after it is refused again.
    close(pipes.back());
    pipes.pop_back();
    // The daemon sees the closed reader when it next looks.
    int again = openEvents(mService, "*");
    EXPECT_GE(again, 0);
    if (again >= 0) pipes.push_back(again);
    EXPECT_EQ(openEvents(mService, "*"), -1);
    EXPECT_NE(admin(mService, "stats").text.find("pipes.open=16\n"), std::string::npos);
    for (int fd : pipes) close(fd);
    // With all readers closed the places must be free again, without any line having been emitted
    // in between.
    const int afterAll = openEvents(mService, "*");
    EXPECT_GE(afterAll, 0);
    close(afterAll);
}

// Runs the same stop once per signal, on the daemon and proxy that KivdTest sets up.
class KivdSignalTest : public KivdTest, public testing::WithParamInterface<int> {};

TEST_P(KivdSignalTest, StopsCleanly) {
    int events = openEvents(mService, "*");
    ASSERT_GE(events, 0);
    ASSERT_TRUE(hasServiceSocket());

    pid_t pid = mKivd->pid();
    // The signal is sent directly, since terminate() would also wait for the process, and the end
    // of the stream is to be seen first.
    kill(pid, GetParam());
    EXPECT_EQ(readLine(events), "<eof>");
    close(events);
    EXPECT_EQ(mKivd->terminate(), 0);  // reaps it; a late SIGTERM finds it gone or stopping
    EXPECT_FALSE(hasServiceSocket());
    // checkService looks once, while getService may retry for some seconds when a name is absent,
    // which is the expected outcome here.
    EXPECT_EQ(android::defaultServiceManager()->checkService(String16("kivd")), nullptr);
}

// The generator turns the signal into a readable suffix, such as
// Signals/KivdSignalTest.StopsCleanly/Term, in place of an index.
INSTANTIATE_TEST_SUITE_P(Signals, KivdSignalTest, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

// Start-up and exit codes, with the daemon's output read back.
std::unique_ptr<kivtest::Child> spawnKivd(const std::vector<std::string>& args) {
    using Stream = kivtest::Child::Stream;
    // The program's own path comes first as argv[0]; the caller's args hold the options alone.
    std::vector<std::string> argv = {KIVD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<kivtest::Child>(
        kivtest::Child::Options{argv, -1, Stream::kInherit, Stream::kPipe, Stream::kPipe});
    // Null means that the child could not be started, so callers check it before use. The move is
    // spelled out because a local inside a conditional expression is not moved implicitly, and a
    // unique_ptr cannot be copied.
    return child->start() ? std::move(child) : nullptr;
}

TEST(KivdStartTest, AnnouncesReadinessOnStdout) {
    auto child = spawnKivd({"--name", "kivd-ready"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(readLine(child->output()), "kivd: ready");
    EXPECT_EQ(child->terminate(), 0);
}

TEST(KivdStartTest, HelpAndVersionGoToStandardOutput) {
    // The child inherits this process's environment, so the directory it prints must be the one
    // set here.
    const std::string dirLine =
        "This process would use: " + std::string(getenv("HOST_BINDER_DIR")) + "\n";
    struct {
        std::vector<std::string> args;
        std::string part;
    } const cases[] = {
        {{"-h"}, dirLine},
        {{"--help"}, dirLine},
        {{"--help"}, "$HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/binder, else\n/tmp/binder-<euid>"},
        {{"--version"}, "kivd (libkivc) " KIVC_VERSION_STRING "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto child = spawnKivd(c.args);
        ASSERT_NE(child, nullptr);
        // No signal is sent: the daemon has to print and exit by itself, otherwise it would go on
        // serving.
        EXPECT_EQ(child->finish(), 0);
        EXPECT_NE(child->out().find(c.part), std::string::npos) << child->out();
    }
}

TEST(KivdStartTest, RefusesToStart) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // part of the standard error
    };
    const std::string bad = kivtest::writeTempFile("bad.props", "fan.speed=1\nfan speed\n");
    // Must stay alive through the whole loop, because the first case needs the name to be held by
    // a running process.
    kivtest::Kivd holder({"--name", "kivd-held"});
    ASSERT_TRUE(holder.start());
    // The exit code separates two kinds of failure: 1 when the name cannot be registered, 2 when
    // the options or the properties file are wrong. Offsets count bytes from 0, so in
    // "kivd\xe2\x82" the unfinished sequence begins at 4. The name of 83 bytes is the shortest one
    // over the limit.
    const Case cases[] = {
        {"NameHeldByLiveDaemon", {"--name", "kivd-held"}, 1, "kivd-held"},
        {"MalformedPropsFile", {"--props", bad}, 2, bad + ":2:"},
        {"MissingPropsFile", {"--props", bad + ".missing"}, 2, ".missing"},
        {"UnknownOption",
         {"--frobnicate"},
         2,
         "kivd: unrecognized option '--frobnicate'\nTry 'kivd --help' for more information.\n"},
        {"StrayArgument",
         {"extra"},
         2,
         "kivd: unexpected argument 'extra'\nTry 'kivd --help' for more information.\n"},
        {"NameNotUtf8",
         {"--name", "\xff"},
         2,
         "kivd: --name: a service name must be UTF-8: not valid at byte offset 0\n"},
        {"NameCutShort",
         {"--name", "kivd\xe2\x82"},
         2,
         "kivd: --name: a service name must be UTF-8: not valid at byte offset 4\n"},
        {"NameWithNewline",
         {"--name", "kivd\nforged"},
         2,
         "kivd: --name: a service name cannot hold control bytes: \\n at byte offset 4\n"},
        {"NameWithDelete",
         {"--name", "a\x7f"},
         2,
         "kivd: --name: a service name cannot hold control bytes: \\x7f at byte offset 1\n"},
        {"NameOverTheLimit",
         {"--name", std::string(83, 'n')},
         2,
         "kivd: --name: service name \"" + std::string(83, 'n') +
             "\" is 83 bytes long, over the limit of 82"},
        {"NameWithSlash", {"--name", "a/b"}, 2, "kivd: --name: service name \"a/b\" holds a '/'"},
        {"NoThreads", {"--threads", "0"}, 2, "kivd: --threads: '0' is not 1 to 4096\n"},
        {"ThreadsOverTheLimit",
         {"--threads", "4097"},
         2,
         "kivd: --threads: '4097' is not 1 to 4096\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto child = spawnKivd(c.args);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->finish(), c.exitCode);
        EXPECT_NE(child->err().find(c.message), std::string::npos) << child->err();
        EXPECT_EQ(child->err().find("Usage:"), std::string::npos) << "not the whole help";
    }
    EXPECT_EQ(holder.terminate(), 0);
}

TEST(KivdStartTest, NameOfUtf8BeyondAsciiServes) {
    // The limits on a name concern bytes and control characters, not ASCII: this one has 15 bytes
    // in valid sequences of one, two and four.
    auto child = spawnKivd({"--name", "kivd-\xc3\xa9t\xc3\xa9-\xf0\x9f\x8c\xa1"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(readLine(child->output()), "kivd: ready");
    EXPECT_EQ(child->terminate(), 0);
}

// The stall time by option and from the environment: the same texts are
// taken and the same refused, a blank around the digits included.
TEST(KivdStartTest, StallTimeIsAPlainNumberByOptionAndEnvironmentAlike) {
    struct Case {
        std::string text;
        bool taken;
    };
    // 1 and 3600000 are the ends of the range, with 0 and 3600001 just outside. The number of
    // twenty nines exceeds 64 bits and must be refused, not wrapped or clamped into the range.
    const Case cases[] = {
        {"100", true},   {"1", true},      {"3600000", true},  {" 100", false},
        {"100 ", false}, {"\t100", false}, {"+100", false},    {"1e3", false},
        {"0", false},    {"-5", false},    {"3600001", false}, {"99999999999999999999", false},
        {"", false},
    };
    using Stream = kivtest::Child::Stream;
    // Both children of a case use the same service name, so the first must have been reaped before
    // the second starts.
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        kivtest::Child byOption(
            kivtest::Child::Options{{KIVD_PATH, "--name", "kivd-stall", "--stall-ms", c.text},
                                    -1,
                                    Stream::kInherit,
                                    Stream::kPipe,
                                    Stream::kPipe});
        ASSERT_TRUE(byOption.start());
        // The two ways differ in what a refused text leads to: the option ends the start with code
        // 2, while the environment variable brings a warning and the daemon serves with 10000 ms.
        if (c.taken) {
            EXPECT_EQ(readLine(byOption.output()), "kivd: ready");
            byOption.signal(SIGTERM);
            EXPECT_EQ(byOption.finish(), 0) << byOption.err();
        } else {
            EXPECT_EQ(byOption.finish(), 2);
            EXPECT_NE(
                byOption.err().find("kivd: --stall-ms: '" + c.text + "' is not 1 to 3600000\n"),
                std::string::npos)
                << byOption.err();
        }

        kivtest::Child byEnvironment(kivtest::Child::Options{{KIVD_PATH, "--name", "kivd-stall"},
                                                             -1,
                                                             Stream::kInherit,
                                                             Stream::kPipe,
                                                             Stream::kPipe});
        // Added before start(), as a running process no longer takes on changes to the environment
        // prepared for it.
        byEnvironment.environment().push_back("HOST_BINDER_STALL_MS=" + c.text);
        ASSERT_TRUE(byEnvironment.start());
        EXPECT_EQ(readLine(byEnvironment.output()), "kivd: ready");
        byEnvironment.signal(SIGTERM);
        EXPECT_EQ(byEnvironment.finish(), 0);
        const bool warned =
            byEnvironment.err().find("HOST_BINDER_STALL_MS=" + c.text +
                                     " is not 1 to 3600000; the stall time stays 10000 ms") !=
            std::string::npos;
        // Compared in both directions, so a warning about an accepted text fails as well as a
        // missing one.
        EXPECT_EQ(warned, !c.taken) << byEnvironment.err();
    }
}

// Descriptors, milliseconds and the speed factor follow the rule of
// --stall-ms: the number's own characters and nothing else, no blank, sign,
// hexadecimal or exponent around or in it.
TEST(KivdStartTest, NumbersOfEveryOptionAreReadByOneRule) {
    const std::string scenario = kivtest::writeTempFile("numbers", "at 0 emit x=1\n");
    const std::string descriptor = "is no open descriptor";
    const std::string ms = "is no number of milliseconds up to 600000";
    const std::string factor = "is no factor above 0";
    struct Case {
        std::string option;
        std::string text;
        std::string refusal;  // empty for a text taken
    };
    // Descriptors 0, 1 and 2 are open in the child, so " 1" or "-0" can be refused for its
    // spelling alone. "1e3" shows where the options part: --restart-after refuses it, while
    // --speed takes it, and ".5" too, but not "1e7".
    const Case cases[] = {
        {"--ready-fd", " 1", descriptor},
        {"--ready-fd", "1 ", descriptor},
        {"--ready-fd", "+1", descriptor},
        {"--ready-fd", "-0", descriptor},
        {"--parent-fd", "0x1", descriptor},
        {"--calls-fd", " 2", descriptor},
        {"--restart-after", "1e3", ms},
        {"--restart-after", "5.0", ms},
        {"--restart-after", " 5", ms},
        {"--restart-after", "+5", ms},
        {"--restart-after", "0x10", ms},
        {"--restart-after", "-0", ms},
        {"--restart-after", "600001", ms},
        {"--restart-after", "600000", ""},
        {"--speed", " 2", factor},
        {"--speed", "+2", factor},
        {"--speed", "0x2", factor},
        {"--speed", "nan", factor},
        {"--speed", "inf", factor},
        {"--speed", "0", factor},
        {"--speed", "1e7", factor},
        {"--speed", "1e3", ""},
        {"--speed", ".5", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " '" + c.text + "'");
        std::vector<std::string> args = {"--name", "kivd-numbers", c.option, c.text};
        // These two options are given a scenario to act on, so that the accepted texts lead to a
        // normal start and the refused ones are refused for the number.
        if (c.option == "--restart-after" || c.option == "--speed") {
            args.insert(args.end(), {"--scenario", scenario});
        }
        auto child = spawnKivd(args);
        ASSERT_NE(child, nullptr);
        if (c.refusal.empty()) {
            EXPECT_EQ(readLine(child->output()), "kivd: ready");
            child->signal(SIGTERM);
            EXPECT_EQ(child->finish(), 0) << child->err();
        } else {
            EXPECT_EQ(child->finish(), 2);
            // Compared as a whole, so the refusal must be the one thing written to standard error.
            EXPECT_EQ(child->err(), "kivd: " + c.option + ": '" + c.text + "' " + c.refusal + "\n");
        }
    }
}

TEST(KivdStartTest, LongestNameServes) {
    // The counterpart of the refused name of 83 bytes. A readiness line alone would not show that
    // clients can reach so long a name, hence the lookup and the ping.
    const std::string longest(82, 'n');
    kivtest::Kivd kivd({"--name", longest});
    ASSERT_TRUE(kivd.start());
    sp<IBinder> service = android::defaultServiceManager()->getService(toString16(longest));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(admin(service, "ping").text, "pong");
    EXPECT_EQ(kivd.terminate(), 0);
}

TEST(KivdStartTest, SaysWhatHoldsTheName) {
    kivtest::Kivd live({"--name", "held-live"});
    ASSERT_TRUE(live.start());
    const std::string dir = getenv("HOST_BINDER_DIR");
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string says;
    };
    // These names avoid "kivd", as the entries stay in the service directory and hasServiceSocket
    // would count them. The link points to a path that need not exist: the entry itself is to be
    // reported, not its target.
    const Case cases[] = {
        {"held-live", [](const std::string&) {},
         "the name is held by a live service; stop it, or choose another --name"},
        {"held-file",
         [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); },
         "the name is taken by a regular file (" + dir +
             "/held-file), not a service socket; "
             "remove it, or choose another --name"},
        {"held-fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
         "the name is taken by a FIFO ("},
        {"held-dir", [](const std::string& p) { mkdir(p.c_str(), 0700); },
         "the name is taken by a directory ("},
        {"held-link", [](const std::string& p) { symlink("/nowhere", p.c_str()); },
         "the name is taken by a symbolic link ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before the daemon starts, so the entry is already in the way when it tries to
        // register. For "held-live" there is nothing to make, since the service started above
        // holds the name.
        c.make(dir + "/" + c.name);
        auto child = spawnKivd({"--name", c.name});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->finish(), 1);
        const std::string& err = child->err();
        EXPECT_NE(err.find(std::string("kivd: cannot register '") + c.name + "' in " + dir + ": " +
                           c.says),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(live.terminate(), 0);
}

TEST(KivdStartTest, OneLineForEachDirectoryProblem) {
    // A subdirectory keeps the deliberately wrong directories apart from the one in which the
    // other tests register their services.
    const std::string base = kivtest::serviceDir() + "/dirs";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    struct Case {
        const char* label;
        bool needsRoot;
        std::string dir;  // made below
        std::string says;
    };
    const Case cases[] = {
        {"MissingParent", false, base + "/no/such",
         "service directory " + base + "/no/such cannot be created: its parent " + base +
             "/no does not exist; create it (mkdir -p " + base +
             "/no) or set HOST_BINDER_DIR to a directory of your own"},
        {"WrongOwner", true, base + "/theirs",
         "service directory " + base +
             "/theirs refused: it belongs to uid 65534, not to this "
             "user (uid 0); use a directory of your own (HOST_BINDER_DIR), or chown 0 " +
             base + "/theirs"},
        {"WrongMode", false, base + "/open",
         "service directory " + base +
             "/open refused: it is writable by group or others (mode "
             "0777); make it private: chmod 700 " +
             base + "/open"},
        {"Symlink", false, base + "/link",
         "service directory " + base + "/link refused: it is a symbolic link (to " + base +
             "/real); set HOST_BINDER_DIR to the directory itself"},
        {"NotADirectory", false, base + "/file",
         "service directory " + base +
             "/file refused: it is a regular file, not a directory; "
             "remove it, or set HOST_BINDER_DIR to a directory of your own"},
    };
    mkdir((base + "/theirs").c_str(), 0700);
    // True only if this process is root and the directory really changed hands. The expected text
    // names uid 0 as the user, so the case cannot hold for anyone else.
    const bool root = geteuid() == 0 && chown((base + "/theirs").c_str(), 65534, 65534) == 0;
    mkdir((base + "/open").c_str(), 0700);
    // mkdir filters its mode through the umask, which could remove the very write bits this case
    // needs; chmod sets them regardless.
    chmod((base + "/open").c_str(), 0777);
    mkdir((base + "/real").c_str(), 0700);
    symlink((base + "/real").c_str(), (base + "/link").c_str());
    close(open((base + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // setenv calls below.
    const std::string ours = getenv("HOST_BINDER_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && !root) continue;  // only root can give a directory away
        // The child takes its environment when it starts, so the wrong directory need be set only
        // around spawnKivd. It is restored before the ASSERT, which could otherwise leave later
        // tests with the wrong directory.
        setenv("HOST_BINDER_DIR", c.dir.c_str(), 1);
        auto child = spawnKivd({});
        setenv("HOST_BINDER_DIR", ours.c_str(), 1);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->finish(), 1);
        // The comparison is exact: one line with the "kivd: " prefix, and no usage text or second
        // message after it.
        EXPECT_EQ(child->err(), "kivd: " + c.says + "\n");
    }
}

}  // namespace
