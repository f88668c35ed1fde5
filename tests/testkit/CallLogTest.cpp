// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The call log's reader, on lines shaped as kivd writes them and on lines
// that are not records; and the kit reading a running kivd's log.
#include <gtest/gtest.h>
#include <kivc/testkit.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform.h"
#include "StubKit.h"

namespace kivtest {
namespace {

using kivc::testkit::Call;
using kivc::testkit::Error;
using kivc::testkit::readCallLog;

// Gives readCallLog hand-written text and checks three outcomes: complete records are parsed field
// by field, an unterminated last line is left out, and a complete but malformed line throws an
// Error that names its line. The last test then runs a kit Kivd on a stub whose log a second
// thread extends, to check that waitForCall notices a new line and also the end of the process.
// There the order matters: the writer waits until the predicate has seen the log once.
TEST(CallLog, ReadsEachKindOfCall) {
    const std::string log =
        R"({"start":1,"pid_kivd":99,"ms":1234.567,"t":1.250,"pid":4242,"uid":1000,)"
        R"("call":"set_property",)"
        R"("args":{"name":"fan","property":"speed","value":"42"},"result":{"ok":true},"us":17})"
        "\n"
        R"({"start":2,"ms":5.5,"pid":7,"uid":0,"call":"get_property",)"
        R"("args":{"name":"cpu","property":"temp"},"result":{"value":"85"},"us":3})"
        "\n"
        R"({"start":1,"ms":1,"pid":7,"uid":0,"call":"admin","args":{"command":"nope"},)"
        R"("result":{"exception":-3,"message":"unknown command: nope"},"us":9})"
        "\n"
        R"({"start":1,"ms":2,"pid":7,"uid":0,"call":"open","args":{"name":"*","mode":511},)"
        R"("result":{"fd":false},"us":4})"
        "\n"
        R"({"start":1,"ms":3,"pid":7,"uid":0,"call":"unknown","args":{"code":99},)"
        R"("result":{"exception":-1},"us":1})"
        "\n"
        R"({"start":1,"ms":4,"pid":7,"uid":0,"call":"admin","args":{},)"
        R"("result":{"refused":"bad token"},"us":0})"
        "\n"
        R"({"start":1,"ms":5,"pid":7,"uid":0,"call":"set_property","args":{"name":"n",)"
        R"("property":"p","value":"\u00e9t\u00e9","value_bytes":3000,"future":[1]},)"
        R"("result":{"ok":true},"us":2,"later":"kept aside"})"
        "\n";
    // Adjacent literals join into one text, so only the "\n" pieces end a record: seven of them,
    // in the order the checks below index them.
    const std::vector<Call> calls = readCallLog(log);
    ASSERT_EQ(calls.size(), 7u);

    const Call& set = calls[0];
    EXPECT_EQ(set.start, 1);
    EXPECT_EQ(set.kivdPid, 99);
    EXPECT_DOUBLE_EQ(set.ms, 1234.567);
    ASSERT_TRUE(set.t.has_value());
    EXPECT_DOUBLE_EQ(*set.t, 1.25);
    EXPECT_EQ(set.pid, 4242);
    EXPECT_EQ(set.uid, 1000);
    EXPECT_EQ(set.call, "set_property");
    EXPECT_EQ(set.key(), "fan.speed");
    EXPECT_EQ(set.value, "42");
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.us, 17);
    // The raw line is kept without its newline, hence the one added here; the right side runs up
    // to and including the first newline of the log.
    EXPECT_EQ(set.line + "\n", log.substr(0, log.find('\n') + 1));

    EXPECT_EQ(calls[1].start, 2);
    // This record has neither "pid_kivd" nor "t": the first then reads as 0, the second as an
    // empty optional, and neither is an error.
    EXPECT_EQ(calls[1].kivdPid, 0);
    EXPECT_FALSE(calls[1].t.has_value());
    EXPECT_EQ(calls[1].reply, "85");
    // Stays false for a result that carries a value, so false alone does not mean that the call
    // failed.
    EXPECT_FALSE(calls[1].ok);

    EXPECT_EQ(calls[2].command, "nope");
    EXPECT_EQ(calls[2].exception, -3);
    EXPECT_EQ(calls[2].message, "unknown command: nope");
    // An exception leaves the reply absent, which differs from an empty one.
    EXPECT_FALSE(calls[2].reply.has_value());

    EXPECT_EQ(calls[3].name, "*");
    EXPECT_EQ(calls[3].mode, 511);
    EXPECT_EQ(calls[3].fd, false);

    EXPECT_EQ(calls[4].code, 99);
    EXPECT_EQ(calls[4].exception, -1);
    // An exception without a "message" is accepted and gives an empty text.
    EXPECT_EQ(calls[4].message, "");

    EXPECT_EQ(calls[5].refused, "bad token");

    EXPECT_EQ(calls[6].value, "\xc3\xa9t\xc3\xa9");
    // "value_bytes" is filed under the path of the field it describes, "args.value", and need not
    // match the text's own 5 bytes. The unknown "future" and "later" do not stop the record from
    // being read.
    EXPECT_EQ(calls[6].fullBytes, (std::map<std::string, long long>{{"args.value", 3000}}));
}

TEST(CallLog, LeavesOutALineStillBeingWritten) {
    const std::string whole =
        R"({"start":1,"ms":1,"pid":7,"uid":0,"call":"admin","args":{"command":"ping"},)"
        R"("result":{"value":"pong"},"us":1})"
        "\n";
    EXPECT_TRUE(readCallLog("").empty());
    // The second copy is cut after 30 characters and has no newline, so it is skipped without an
    // error. The same kind of cut followed by a newline is refused, as the "cut short" case below
    // shows.
    EXPECT_EQ(readCallLog(whole + whole.substr(0, 30)).size(), 1u);
}

TEST(CallLog, RefusesLinesThatAreNoRecords) {
    const std::string good =
        R"({"start":1,"ms":1,"pid":7,"uid":0,"call":"admin","args":{"command":"ping"},)"
        R"("result":{"value":"pong"},"us":1})";
    struct Case {
        const char* name;
        std::string line;
        const char* why;
    };
    // Changes the first occurrence only. The text to replace must occur in the good line, or
    // replace() throws std::out_of_range.
    auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string line = good;
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    // Each case is one departure from the good line or a whole line of the wrong shape; `why` is a
    // part of the expected message, not all of it.
    const Case cases[] = {
        {"empty", "", "not JSON"},
        {"cut short", good.substr(0, good.size() - 1), "not JSON"},
        {"an array", "[1,2]", "not a JSON object"},
        {"not UTF-8", replaced("pong", "p\xff"), "not JSON"},
        {"no start", replaced(R"("start":1,)", ""), "no \"start\""},
        {"no result", replaced(R"(,"result":{"value":"pong"})", ""), "no \"result\""},
        {"a text for a number", replaced(R"("pid":7)", R"("pid":"7")"),
         "\"pid\" is not an integer"},
        {"a fraction for an integer", replaced(R"("us":1)", R"("us":1.5)"), "\"us\" is not"},
        {"a number for a text", replaced(R"("command":"ping")", R"("command":1)"),
         "\"command\" is not a text"},
        {"args not an object", replaced(R"({"command":"ping"})", "[]"), "\"args\" is not"},
        {"a result of nothing known", replaced(R"({"value":"pong"})", R"({"what":1})"),
         "\"result\" holds none"},
        {"ok not true or false", replaced(R"({"value":"pong"})", R"({"ok":1})"),
         "\"ok\" is not true or false"},
        {"a length that is no number", replaced(R"("ping")", R"("ping","command_bytes":"x")"),
         "\"command_bytes\" is not an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readCallLog(good + "\n" + c.line + "\n");
            ADD_FAILURE() << "read as a record: " << c.line;
        } catch (const Error& e) {
            const std::string what = e.what();
            // rfind from position 0 can match only at the start, so this checks a prefix.
            EXPECT_EQ(what.rfind("call log line 2: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.why), std::string::npos) << what;
        }
    }
}

// Lines a running kivd appends come to calls() and waitForCall() as they are
// written; a call that never comes ends the wait once kivd has gone.
TEST(CallLog, KitReadsTheLogOfARunningKivd) {
    auto line = [](const std::string& command) {
        return R"({"start":1,"ms":1,"pid":7,"uid":0,"call":"admin","args":{"command":")" + command +
               R"("},"result":{"value":"ok"},"us":1})";
    };
    kivc::testkit::Kivd kivd(stubOptions("call " + line("first")));
    ASSERT_EQ(kivd.calls().size(), 1u);
    EXPECT_EQ(kivd.calls()[0].command, "first");

    // The next line comes once the wait has read the log without it.
    std::promise<void> readOnce;
    // Blocks until the predicate below has run once, so the second line cannot already be there at
    // the wait's first look.
    std::thread writer([&] {
        readOnce.get_future().wait();
        // The temporary stream is flushed and closed at the end of this statement, which makes the
        // line visible to the reader.
        std::ofstream(kivd.directory() + "/calls", std::ios::app) << line("second") << "\n";
    });
    bool first = true;
    const auto waited = std::chrono::steady_clock::now();
    const auto found = kivd.waitForCall(
        [&](const Call& c) {
            // The predicate runs for many records, but a promise can be set only once: a second
            // set_value() would throw.
            if (std::exchange(first, false)) readOnce.set_value();
            return c.command == "second";
        },
        kDeadline);
    // Joined before the ASSERT, which returns from the test on failure; destroying a thread that
    // is still joinable would end the whole program.
    writer.join();
    ASSERT_TRUE(found.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - waited, kDeadline)
        << "found only by the last look at the deadline: the line's coming went unnoticed";
    EXPECT_EQ(found->line, line("second"));

    const auto start = std::chrono::steady_clock::now();
    // Stopped before the wait. The predicate accepts nothing, so returning before the deadline
    // shows that the wait noticed the ended process.
    kivd.stop();
    EXPECT_FALSE(kivd.waitForCall([](const Call&) { return false; }, kDeadline).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline) << "waited for an ended kivd";
}

}  // namespace
}  // namespace kivtest
