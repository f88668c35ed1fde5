// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The kiv program against the reference daemon, both as child processes in
// this test's private service directory.
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using kivtest::Kivd;
using kivtest::Lines;
using kivtest::splitLines;

// One kiv process with its standard streams on pipes.
class Kiv : public kivtest::PipedChild {
public:
    // Unlike Kivd, which the tests start by hand, this child is written to and waited for right
    // after construction, so no start call belongs between them. The arguments leave out the
    // program path.
    explicit Kiv(const Lines& args) : PipedChild(KIV_PATH, args) {}
};

// What a finished run left behind. The raw text stays available beside the split lines because
// some tests compare the output byte for byte, final newline included.
struct Outcome {
    int status;
    std::string out, err;
    Lines lines() const { return splitLines(out); }
    std::string last() const {
        // Calling back() on an empty vector is undefined, and polling callers may meet a run that
        // printed nothing, so no output gives an empty string that simply fails to match.
        Lines all = lines();
        return all.empty() ? "" : all.back();
    }
};

// Runs kiv to its end with `input` as its standard input, so it suits only commands that finish by
// themselves. A test that must act while kiv is still running uses Kiv instead.
Outcome runKiv(const Lines& args, const std::string& input = "") {
    Lines argv = {KIV_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    kivtest::Child::Result run = kivtest::Child::run(argv, input);
    return {run.status, run.out, run.err};
}

// Until `kiv admin stats` shows `count` open event pipes.
bool waitForPipes(int count) {
    // The doubled backslash matches the two characters backslash and n, since a reply of several
    // lines is printed as one escaped line. Including them ends the number: a wait for 1 looks for
    // "pipes.open=1\n" and is not satisfied by "pipes.open=10\n".
    std::string wanted = "pipes.open=" + std::to_string(count) + "\\n";
    return kivtest::waitUntil([&] {
        return runKiv({"admin", "stats"}).last().find(wanted) != std::string::npos;
    });
}

// Gives each test its own kivd with two known properties, so values set and calls counted in one
// test do not show in the next.
class WithDaemon : public testing::Test {
protected:
    void SetUp() override {
        // The file lists speed before rpm, yet the tests expect `admin props` to answer with
        // fan.rpm first, so expectations must not copy the order written here.
        std::string props = kivtest::writeTempFile("props", "fan.speed=10\nfan.rpm=900\n");
        mDaemon = std::make_unique<Kivd>(Lines{"--props", props});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // daemon that did not start.
        ASSERT_TRUE(mDaemon->start());
    }
    // Created in SetUp because its arguments need the path of the properties file. The restart
    // test kills and starts this same object, so the second kivd gets the same arguments and
    // properties.
    std::unique_ptr<Kivd> mDaemon;
};

// kivd's refusal of an unknown command or property, and its message.
std::string illegalArgument(const std::string& message) {
    // The message comes last, so a case that knows only how the message begins can still compare
    // this whole string as a prefix of the answer.
    return "error: no reply (-1): kivd answered with exception -3, illegal argument (an unknown "
           "command or property, or a bad argument): " +
           message;
}

// Long enough to show any cut in the message; the expected answers repeat all 2000 characters.
const std::string kLongWord(2000, 'k');

struct AnswerCase {
    const char* name;
    Lines args;
    int status;
    // Written without the final newline, which the test adds when it compares the whole output.
    std::string answer;   // all of standard output
    bool dumps;           // whether the library prints parcel dumps for the call
    bool prefix = false;  // `answer` is the start of the one line (kivd's message goes on)
};
// gtest finds this overload by argument-dependent lookup and prints the case's name rather than
// its contents, which may include the 2000-character word.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// WithDaemon already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Answers : public WithDaemon, public testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, AnswerAloneOnStandardOutputAndExitStatus) {
    const AnswerCase& c = GetParam();
    // Both runs go to the same daemon, so a case must give the same answer when repeated. Setting
    // fan.mode to quiet twice does; a command whose reply changes with each call would not.
    for (bool verbose : {false, true}) {
        Lines args = c.args;
        if (verbose) args.insert(args.begin(), "--verbose");
        Outcome run = runKiv(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (c.prefix) {
            // A single line shows that a line break inside kivd's message was escaped, which the
            // prefix comparison alone would miss if the break came after the prefix.
            EXPECT_EQ(run.lines().size(), 1u) << run.out;
            EXPECT_EQ(run.out.substr(0, c.answer.size()), c.answer) << run.err;
        } else {
            // Comparing the whole output, not its last line, also proves that verbose mode adds
            // nothing to standard output.
            EXPECT_EQ(run.out, c.answer + "\n") << run.err;
        }
        if (c.status == 1) {
            EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
        } else if (c.status == 2 && !verbose) {
            EXPECT_EQ(run.err, "");  // the answer line says it all
        }
        // The library's parcel dumps and log lines: on standard error, and
        // only when asked for. The proxy logs every exception it gets.
        bool dumps = run.err.find("Parcel(") != std::string::npos;
        bool exceptionLogged = run.err.find("KivClient::") != std::string::npos;
        // Derived from the expected answer, so cases need no extra flag: a timeout or bad usage
        // carries no exception, and then no proxy log line may appear even with --verbose.
        bool refused = c.answer.find("kivd answered with exception") != std::string::npos;
        EXPECT_EQ(dumps, verbose && c.dumps) << run.err;
        EXPECT_EQ(exceptionLogged, verbose && refused) << run.err;
    }
}

// The statuses here are 0 for an answer, 1 for bad usage, 2 for an exception from kivd and 4 when
// exec runs out of time, as when its 300 ms limit meets a sleep of 3000. The lambda makes each
// case's name part of the test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    testing::Values(
        AnswerCase{"AdminPing", {"admin", "ping"}, 0, "pong", true},
        AnswerCase{"MultiLineReplyStaysOneLine",
                   {"admin", "props"},
                   0,
                   "fan.rpm=900\\nfan.speed=10",
                   true},
        AnswerCase{
            "ReplyLineByLine", {"admin", "--lines", "props"}, 0, "fan.rpm=900\nfan.speed=10", true},
        AnswerCase{"OneLineReplyLineByLine",
                   {"exec", "-t", "10000", "admin", "--lines", "ping"},
                   0,
                   "pong",
                   true},
        AnswerCase{"Get", {"get", "fan", "speed"}, 0, "10", true},
        AnswerCase{"Set", {"set", "fan", "mode", "quiet"}, 0, "ok", false},
        AnswerCase{"UnknownProperty",
                   {"get", "fan", "nosuch"},
                   2,
                   illegalArgument("no property fan.nosuch"),
                   false},
        AnswerCase{"UnknownAdminCommand",
                   {"admin", "frobnicate"},
                   2,
                   illegalArgument("unknown command 'frobnicate' (commands: ping, "),
                   true,
                   true},
        // kivd's message quotes the command: escaped as any answer is.
        AnswerCase{"MessageStaysOneLine",
                   {"admin", "frob\nx"},
                   2,
                   illegalArgument("unknown command 'frob\\nx' (commands: ping, "),
                   true,
                   true},
        // Far longer than a log line: the reason comes from the reply.
        AnswerCase{"LongProperty",
                   {"get", "fan", kLongWord},
                   2,
                   illegalArgument("no property fan." + kLongWord),
                   false},
        AnswerCase{"LongAdminCommand",
                   {"admin", kLongWord},
                   2,
                   illegalArgument("unknown command '" + kLongWord + "' (commands: ping, "),
                   true,
                   true},
        AnswerCase{"ExecAnswers", {"exec", "admin", "ping"}, 0, "pong", true},
        AnswerCase{"ExecGet", {"exec", "-t", "10000", "get", "fan", "rpm"}, 0, "900", true},
        AnswerCase{"ExecUnknownProperty",
                   {"exec", "-t", "10000", "get", "fan", "nosuch"},
                   2,
                   illegalArgument("no property fan.nosuch"),
                   false},
        AnswerCase{"ExecLongProperty",
                   {"exec", "-t", "10000", "get", "fan", kLongWord},
                   2,
                   illegalArgument("no property fan." + kLongWord),
                   false},
        AnswerCase{"ExecRunsOut",
                   {"exec", "-t", "300", "admin", "sleep", "3000"},
                   4,
                   "error: timed out after 300 ms",
                   true},
        AnswerCase{"BadUsage", {"get", "fan"}, 1, "error: bad usage", false},
        AnswerCase{"UnknownCommand", {"frob"}, 1, "error: bad usage", false}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// The "ok" answer does not prove that the value has arrived, so fresh kiv processes poll until 42
// replaces the 10 from SetUp.
TEST_F(WithDaemon, SetIsSeenByALaterGet) {
    Outcome set = runKiv({"set", "fan", "speed", "42"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.last(), "ok");
    // A set is one-way: the daemon may take the next call first.
    EXPECT_TRUE(kivtest::waitUntil([] { return runKiv({"get", "fan", "speed"}).last() == "42"; }));
}

// Text that is not UTF-8 is bad usage, said by argument and offset, and
// nothing is sent: the library would refuse it without saying where.
TEST_F(WithDaemon, TextThatIsNotUtf8IsRefusedAndNothingIsSent) {
    // Offsets count bytes from the start of the named argument. An admin command is counted as its
    // words joined by spaces: "emit " is 5 bytes and "fan.speed=" is 10, so the bad byte is at 15.
    // The invalid forms include a lone lead byte, an overlong encoding and an encoded surrogate.
    // The literal "sp\xff" is split from "eed" because e and d are hex digits and would extend the
    // escape.
    struct {
        Lines args;
        const char* input;
        const char* reason;
    } const cases[] = {
        {{"set", "fan", "speed", "caf\xe9"}, "", "VALUE is not valid UTF-8 at byte offset 3"},
        {{"exec", "set", "fan", "speed", "\xed\xa0\x80"},
         "",
         "VALUE is not valid UTF-8 at byte offset 0"},
        {{"set", "fan\xc0\xaf", "speed", "1"}, "", "NAME is not valid UTF-8 at byte offset 3"},
        {{"get", "fan",
          "sp\xff"
          "eed"},
         "",
         "PROPERTY is not valid UTF-8 at byte offset 2"},
        {{"admin", "emit", "fan.speed=\xfe"}, "", "COMMAND is not valid UTF-8 at byte offset 15"},
        {{"open", "\x80"}, "", "NAME is not valid UTF-8 at byte offset 0"},
        // Would wait for ever for an event no key can match.
        {{"listen", "\xff"}, "", "NAME is not valid UTF-8 at byte offset 0"},
        {{"-"}, "set fan speed 1\xc3\n", "VALUE is not valid UTF-8 at byte offset 1"},
    };
    // Reading a counter is itself an admin call, so two readings with nothing between them differ
    // by one. That is why the later check expects this value plus 1.
    const long adminCalls = kivtest::kivdStat("calls.admin");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome run = runKiv(c.args, c.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "error: bad usage\n");
        EXPECT_EQ(run.err, "kiv: " + std::string(c.reason) + "\n");
    }
    // Only the stats call of this line reached kivd; no pipe was opened.
    EXPECT_EQ(kivtest::kivdStat("calls.admin"), adminCalls + 1);
    // These can be compared with zero rather than a baseline, because the daemon is new for this
    // test and nothing before this point should have made such a call.
    for (const char* call : {"calls.get_property", "calls.set_property", "calls.open"}) {
        EXPECT_EQ(kivtest::kivdStat(call), 0) << call;
    }
    // Must stay after the check of calls.admin, since it is one more admin call. It confirms from
    // the daemon's own state that no refused set changed a value.
    EXPECT_EQ(runKiv({"admin", "props"}).last(), "fan.rpm=900\\nfan.speed=10");
}

// A scenario's failures, on a direct and on a timed call, give its own code
// and message; where it stands reads a line per key.
TEST(Scenario, FailuresGiveTheScenariosExceptionAndMessageAndItsStateReadsLineByLine) {
    // The second message holds a real tab, which the expected answers show as a backslash and t.
    std::string scenario = kivtest::writeTempFile(
        "fail.scenario",
        "at 0 fail get sensor.* -5 sensor offline\nat 0 fail admin frob* -42 tab\there\n");
    Kivd daemon({"--scenario", scenario});
    ASSERT_TRUE(daemon.start());
    // Both steps must have run before the calls below, or a call could arrive before its failure
    // is in force and get a different answer.
    ASSERT_TRUE(kivtest::waitUntil([] {
        return runKiv({"admin", "scenario"}).last().find("steps.run=2\\n") != std::string::npos;
    }));
    // Code -5 is followed by a description before the message, while the -42 case below expects
    // the message straight after the number.
    const std::string offline =
        "error: no reply (-1): kivd answered with exception -5, illegal state (kivd cannot do it "
        "now): sensor offline";
    struct {
        Lines args;
        std::string answer;
    } const cases[] = {
        {{"get", "sensor", "temp"}, offline},
        {{"exec", "-t", "10000", "get", "sensor", "temp"}, offline},
        {{"admin", "frobz"}, "error: no reply (-1): kivd answered with exception -42: tab\\there"},
    };
    for (const auto& c : cases) {
        Outcome run = runKiv(c.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, c.answer + "\n") << run.err;
        EXPECT_EQ(run.err, "");
    }
    // Line by line, each line escaped as any answer is.
    Lines lines = runKiv({"admin", "--lines", "scenario"}).lines();
    EXPECT_TRUE(kivtest::hasLine(lines, "steps.run=2")) << testing::PrintToString(lines);
    EXPECT_TRUE(kivtest::hasLine(lines, "last.text=at 0 fail admin frob* -42 tab\\there"))
        << testing::PrintToString(lines);
}

TEST_F(WithDaemon, BatchGoesOnAfterFailuresAndEndsWithTheLastStatus) {
    const std::string noSuch = illegalArgument("no property fan.nosuch");
    // The first input has nine lines but seven answers, as the comment and the blank line give
    // none. It ends with status 0 despite two failures because its last command succeeds; in the
    // second input the failing get comes last, so the status is 2. A batch with no commands ends
    // with 0.
    struct {
        const char* input;
        int status;
        Lines answers;
    } const cases[] = {
        {"# a comment\n\nadmin ping\nget fan nosuch\nbogus\nset fan mode quiet\n"
         "  wait-up 5\nsleep 1\nget fan rpm\n",
         0,
         {"pong", noSuch, "error: bad usage", "ok", "pong", "ok", "900"}},
        {"get fan rpm\nget fan nosuch\n", 2, {"900", noSuch}},
        // A batch answers each command on one line.
        {"admin --lines props\nget fan rpm\n", 0, {"error: bad usage", "900"}},
        {"admin ping\nget fan\n", 1, {"pong", "error: bad usage"}},
        {"# nothing to do\n", 0, {}},
    };
    for (const auto& c : cases) {
        Outcome run = runKiv({"-"}, c.input);
        EXPECT_EQ(run.status, c.status) << c.input << run.err;
        EXPECT_EQ(run.lines(), c.answers) << c.input << run.err;
    }
}

// What kiv answers when no kivd is registered in its service directory.
std::string unreachable() {
    // HOST_BINDER_DIR must be set in the test process, because a std::string cannot be built from
    // a null pointer.
    return "error: kivd is unreachable (11): no live kivd in " +
           std::string(getenv("HOST_BINDER_DIR")) + " (from HOST_BINDER_DIR)";
}

TEST_F(WithDaemon, BatchKeepsGoingAcrossADaemonRestart) {
    Kiv batch({"--batch"});
    ASSERT_TRUE(batch.write("admin ping\n"));
    // Each answer is awaited before the daemon's state changes. Otherwise the kill could overtake
    // the ping, and the answers would no longer come in the order checked at the end.
    ASSERT_TRUE(batch.waitForLine("pong"));
    mDaemon->kill();
    ASSERT_TRUE(batch.write("get fan speed\n"));
    ASSERT_TRUE(batch.waitForLine(unreachable())) << batch.out();
    ASSERT_TRUE(mDaemon->start());
    // The wait-up answers "pong" once kivd can be reached, which accounts for the second pong
    // below and keeps the get from running too early.
    ASSERT_TRUE(batch.write("wait-up 30\nget fan rpm\n"));
    // End of input is what ends a batch, so finish() must come after this.
    batch.closeInput();
    EXPECT_EQ(batch.finish(), 0) << batch.err();
    EXPECT_EQ(splitLines(batch.out()), (Lines{"pong", unreachable(), "pong", "900"}));
}

TEST_F(WithDaemon, ListenPrintsTheEventsOfItsNamesUntilTheCount) {
    Kiv listen({"listen", "-n", "2", "fan", "pump"});
    // An event emitted before the pipe is open could be missed, and listen would then never reach
    // its count of 2. Two names still make one pipe.
    ASSERT_TRUE(waitForPipes(1));
    // Sent first on purpose: if an event of another name counted towards the 2, listen would end
    // before fan.speed=42, which the set below raises.
    EXPECT_EQ(runKiv({"admin", "emit", "cpu.temp=50"}).status, 0);
    EXPECT_EQ(runKiv({"admin", "emit", "pump.flow=3"}).status, 0);
    EXPECT_EQ(runKiv({"set", "fan", "speed", "42"}).status, 0);
    EXPECT_EQ(listen.finish(), 0) << listen.err();
    Lines lines = splitLines(listen.out());
    EXPECT_EQ(lines, (Lines{"pump.flow=3", "fan.speed=42"})) << listen.err();
}

TEST_F(WithDaemon, OpenPrintsThePipeUntilItEnds) {
    Kiv open({"open", "fan"});
    ASSERT_TRUE(waitForPipes(1));
    for (const char* line : {"fan.a=1", "cpu.b=2", "fan.c=3"}) runKiv({"admin", "emit", line});
    // The answer is the number of pipes closed. `open` has no count to stop at, so closing its
    // pipe is what lets finish() return.
    EXPECT_EQ(runKiv({"admin", "close-events"}).last(), "1");
    EXPECT_EQ(open.finish(), 0) << open.err();
    EXPECT_EQ(splitLines(open.out()), (Lines{"fan.a=1", "fan.c=3"}));
}

TEST_F(WithDaemon, ListenAndOpenEndCleanlyOnAStopSignal) {
    struct {
        Lines args;
        int signal;
    } const cases[] = {
        {{"listen", "fan"}, SIGINT},
        {{"listen", "-n", "5", "fan", "pump"}, SIGTERM},
        {{"open", "fan"}, SIGTERM},
        {{"-"}, SIGINT},  // the batch runs listen, then would go on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Kiv kiv(c.args);
        if (c.args[0] == "-") {
            // The input stays open, so only the signal can end this batch. If it went on after
            // listen, the emit would add its answer after fan.x=1 and fail the check on the last
            // line.
            ASSERT_TRUE(kiv.write("listen fan\nadmin emit fan.after=1\n"));
        }
        ASSERT_TRUE(waitForPipes(1));
        runKiv({"admin", "emit", "fan.x=1"});
        // Seeing the event printed proves that kiv is past its start and is listening when the
        // signal arrives.
        ASSERT_TRUE(kiv.waitForLine("fan.x=1")) << kiv.out();
        kiv.signal(c.signal);
        EXPECT_EQ(kiv.finish(), 0) << kiv.err();
        EXPECT_EQ(splitLines(kiv.out()).back(), "fan.x=1");  // nothing ran after the stop
        // The next round waits for one open pipe; a pipe left over from this round would satisfy
        // that wait before the new kiv had opened its own.
        ASSERT_TRUE(waitForPipes(0));
    }
}

TEST(Invocation, VersionAndUsageNeedNoDaemon) {
    Outcome version = runKiv({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kiv (libkivc) " KIVC_VERSION_STRING "\n");

    // With nothing to do, the usage of every command.
    Outcome bare = runKiv({});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.out, "error: bad usage\n");
    // The usage goes to standard error, while standard output holds just the one error line.
    for (const char* command : {"admin", "get", "set", "open", "exec", "listen", "--batch",
                                "--help", "--version", "--verbose", "wait-up", "sleep"}) {
        EXPECT_NE(bare.err.find(command), std::string::npos) << command << " in:\n" << bare.err;
    }
}

TEST_F(WithDaemon, VerboseBatchKeepsStandardOutputToTheAnswers) {
    Outcome run = runKiv({"-v", "-"}, "admin ping\nget fan rpm\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.lines(), (Lines{"pong", "900"}));
    EXPECT_NE(run.err.find("Parcel("), std::string::npos) << run.err;
}

// `input` matters only to the batch case; the others pass an empty string.
struct AbsentCase {
    const char* name;
    Lines args;
    const char* input;
};
void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class WithoutDaemon : public testing::TestWithParam<AbsentCase> {};

TEST_P(WithoutDaemon, SaysUnreachable) {
    const AbsentCase& c = GetParam();
    Outcome run = runKiv(c.args, c.input);
    // Status 3 sets an unreachable kivd apart from one that answered with an exception, which
    // gives 2. Even set, which waits for no reply, must report it, and so must a batch whose
    // wait-up gives up.
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(run.out, unreachable() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutDaemon,
    testing::Values(AbsentCase{"Admin", {"admin", "ping"}, ""},
                    AbsentCase{"Get", {"get", "fan", "speed"}, ""},
                    AbsentCase{"Set", {"set", "fan", "speed", "1"}, ""},
                    AbsentCase{"Open", {"open", "fan"}, ""},
                    AbsentCase{"Listen", {"listen", "fan"}, ""},
                    AbsentCase{"ExecAdmin", {"exec", "admin", "ping"}, ""},
                    AbsentCase{"ExecSet", {"exec", "set", "fan", "speed", "1"}, ""},
                    AbsentCase{"BatchWaitUpGivesUp", {"-"}, "wait-up 1\n"}),
    [](const testing::TestParamInfo<AbsentCase>& info) { return info.param.name; });

}  // namespace
