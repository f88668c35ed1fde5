// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Command lines and batch lines into commands, and results into answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Answer.h"
#include "Command.h"
#include "EventLines.h"
#include "ServiceDirectory.h"

namespace {

using kiv::Command;
using kiv::Source;
using kiv::Verb;

// A command as one comparable text: the verb and every field it uses.
std::string describe(const Command& c) {
    // The prefix carries the timeout of an exec form, so a call without -t reads "exec1000
    // admin[ping]" and one with -t 300 starts with "exec300 ". It is put in front of admin, get
    // and set only; the other verbs drop it, and a timed flag set on one of them would not show in
    // the text.
    std::string timed = c.timed ? "exec" + std::to_string(c.timeoutMs) + " " : "";
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a verb is added. Until it has a case of its own, such a verb falls through to the
    // "?" at the end and matches no expected text.
    switch (c.verb) {
        case Verb::Help:
            return "help";
        case Verb::Admin:
            // An admin command keeps its words in name as one joined text. The brackets make its
            // blanks visible: the words "emit" and "a  b" give "admin[emit a  b]", with both inner
            // blanks kept.
            return timed + "admin" + (c.lines ? " lines" : "") + "[" + c.name + "]";
        case Verb::Get:
            return timed + "get[" + c.name + "][" + c.property + "]";
        case Verb::Set:
            // The value has its own brackets so that an empty one still shows: set fan mode ""
            // reads "set[fan][mode][]", which differs from a command whose value was lost.
            return timed + "set[" + c.name + "][" + c.property + "][" + c.value + "]";
        case Verb::Open:
            // The mode is printed as a signed decimal, so -1 stays "-1" and the mode used when
            // none is given reads 511.
            return "open[" + c.name + "] mode " + std::to_string(c.mode);
        case Verb::Listen: {
            // The count follows the verb without a blank. It is 0 when no -n was given, hence
            // "listen0[fan]"; an explicit -n 0 is refused, so 0 can only mean that no count was
            // set.
            std::string text = "listen" + std::to_string(c.count) + (c.timestamps ? " ts" : "");
            for (const std::string& name : c.names) text += "[" + name + "]";
            return text;
        }
        case Verb::Record: {
            // Both limits print as 0 when absent. A record without names is expected to hold one
            // empty name rather than an empty list: "record[out] 0 for 0[]" ends in "[]" because
            // the loop below runs once for the empty string, while an empty list would add
            // nothing.
            std::string text = "record[" + c.file + "] " + std::to_string(c.count) + " for " +
                               std::to_string(c.forMs);
            for (const std::string& name : c.names) text += "[" + name + "]";
            return text;
        }
        case Verb::Plot:
            // Without --size the text ends in "960x0": the width has a default, and a height of 0
            // stands for a plot that takes its own height.
            return "plot[" + c.file + "] to [" + c.output + "] " + (c.png ? "png " : "svg ") +
                   std::to_string(c.width) + "x" + std::to_string(c.height);
        case Verb::Sleep:
            return "sleep " + std::to_string(c.sleepMs);
        case Verb::WaitUp:
            return "wait-up " + std::to_string(c.waitSeconds);
    }
    // Reached only when the verb matches none of the cases above.
    return "?";
}

// One row of the parser table: the words go into parseCommand with the given source, and the good
// flag decides how the expected text is compared. A good row must match describe() in full, a bad
// row only has to find its text inside the error reason.
struct Case {
    // It becomes the last part of the test's name, so it must be unique in the table and consist
    // of characters that googletest accepts there; plain letters and digits are enough.
    const char* name;
    // The same words can be right from one source and wrong from the other: "sleep 250" is
    // accepted only as a batch line, while "admin --lines props" is accepted only as arguments.
    Source source;
    std::vector<std::string> words;
    const char* expected;  // describe() of the command, or a part of the usage error
    bool good;
};
// Googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Source kArgs = Source::Arguments;
constexpr Source kBatch = Source::BatchLine;

// Good and bad rows pin the limits from both sides. Seconds become milliseconds: --for 1.5 gives
// 1500 and 0.005 gives 5, while 1.2345 is refused because it is finer than a millisecond. A -t of
// 0 is refused, but a batch sleep of 0 is accepted. The plot format comes from the ending of OUT
// whatever its case, so "A.PNG" gives png, and an ending without a name before it is refused. A
// new row needs no other change, since the suite below takes the whole array.
const Case kCases[] = {
    {"AdminPing", kArgs, {"admin", "ping"}, "admin[ping]", true},
    {"AdminWordsJoinedByOneSpace",
     kArgs,
     {"admin", "emit", "fan.rpm=1200"},
     "admin[emit fan.rpm=1200]",
     true},
    {"AdminWordKeepsItsBlanks", kArgs, {"admin", "emit", "a  b"}, "admin[emit a  b]", true},
    {"AdminLines", kArgs, {"admin", "--lines", "props"}, "admin lines[props]", true},
    {"AdminLinesOnlyFirst", kArgs, {"admin", "emit", "--lines"}, "admin[emit --lines]", true},
    {"ExecAdminLines",
     kArgs,
     {"exec", "admin", "--lines", "stats"},
     "exec1000 admin lines[stats]",
     true},
    {"Get", kArgs, {"get", "fan", "speed"}, "get[fan][speed]", true},
    {"Set", kArgs, {"set", "fan", "speed", "42"}, "set[fan][speed][42]", true},
    {"SetEmptyValue", kArgs, {"set", "fan", "mode", ""}, "set[fan][mode][]", true},
    {"OpenDefaultMode", kArgs, {"open", "fan"}, "open[fan] mode 511", true},
    {"OpenAllWithMode", kArgs, {"open", "*", "0"}, "open[*] mode 0", true},
    {"OpenNegativeMode", kArgs, {"open", "fan", "-1"}, "open[fan] mode -1", true},
    {"ExecDefaultTimeout", kArgs, {"exec", "admin", "ping"}, "exec1000 admin[ping]", true},
    {"ExecTimeout",
     kArgs,
     {"exec", "-t", "300", "admin", "sleep", "2000"},
     "exec300 admin[sleep 2000]",
     true},
    {"ExecGet", kArgs, {"exec", "-t", "5", "get", "fan", "speed"}, "exec5 get[fan][speed]", true},
    {"ExecSet", kArgs, {"exec", "set", "fan", "speed", "1"}, "exec1000 set[fan][speed][1]", true},
    {"ListenForEver", kArgs, {"listen", "fan"}, "listen0[fan]", true},
    {"ListenCountManyNames", kArgs, {"listen", "-n", "2", "fan", "cpu"}, "listen2[fan][cpu]", true},
    {"Help", kArgs, {"help"}, "help", true},
    {"HelpOption", kArgs, {"--help"}, "help", true},

    {"Nothing", kArgs, {}, "no command", false},
    {"VerboseIsNoCommand", kArgs, {"-v", "get", "fan", "speed"}, "unknown command '-v'", false},
    {"UnknownVerb", kArgs, {"frob"}, "unknown command 'frob'", false},
    {"AdminWithoutCommand", kArgs, {"admin"}, "admin needs", false},
    {"AdminLinesWithoutCommand", kArgs, {"admin", "--lines"}, "admin needs", false},
    {"GetTooFew", kArgs, {"get", "fan"}, "get takes", false},
    {"GetTooMany", kArgs, {"get", "fan", "speed", "x"}, "get takes", false},
    {"SetTooFew", kArgs, {"set", "fan", "speed"}, "set takes", false},
    {"OpenWithoutName", kArgs, {"open"}, "open takes", false},
    {"OpenHexMode", kArgs, {"open", "fan", "0x1ff"}, "MODE", false},
    {"OpenModeTooBig", kArgs, {"open", "fan", "4294967296"}, "MODE", false},
    {"OpenTooMany", kArgs, {"open", "fan", "1", "2"}, "open takes", false},
    {"ExecWithoutCall", kArgs, {"exec"}, "exec needs", false},
    {"ExecTimeoutWithoutValue", kArgs, {"exec", "-t"}, "-t needs", false},
    {"ExecTimeoutZero", kArgs, {"exec", "-t", "0", "admin", "ping"}, "-t takes", false},
    {"ExecTimeoutNotANumber", kArgs, {"exec", "-t", "1s", "admin", "ping"}, "-t takes", false},
    {"ExecTimeoutTooBig", kArgs, {"exec", "-t", "2147483648", "admin", "ping"}, "-t takes", false},
    {"ExecTimeoutOnly", kArgs, {"exec", "-t", "300"}, "exec needs", false},
    {"ExecOfOpen", kArgs, {"exec", "open", "fan"}, "not 'open'", false},
    {"ExecBadCall", kArgs, {"exec", "-t", "300", "get", "fan"}, "get takes", false},
    {"ListenWithoutName", kArgs, {"listen"}, "at least one NAME", false},
    {"ListenCountWithoutName", kArgs, {"listen", "-n", "2"}, "at least one NAME", false},
    {"ListenCountZero", kArgs, {"listen", "-n", "0", "fan"}, "COUNT", false},
    {"ListenCountNotANumber", kArgs, {"listen", "-n", "x", "fan"}, "COUNT", false},
    {"ListenEmptyName", kArgs, {"listen", ""}, "empty", false},
    {"ListenTimestamps", kArgs, {"listen", "--timestamps", "fan"}, "listen0 ts[fan]", true},
    {"ListenOptionsInAnyOrder",
     kArgs,
     {"listen", "--timestamps", "-n", "3", "fan"},
     "listen3 ts[fan]",
     true},
    {"RecordEveryEvent", kArgs, {"record", "out"}, "record[out] 0 for 0[]", true},
    {"RecordForCountAndNames",
     kArgs,
     {"record", "out", "--for", "1.5", "-n", "4", "fan", "cpu"},
     "record[out] 4 for 1500[fan][cpu]",
     true},
    {"RecordForMilliseconds",
     kArgs,
     {"record", "out", "--for", "0.005"},
     "record[out] 0 for 5[]",
     true},
    {"RecordWithoutFile", kArgs, {"record"}, "FILE", false},
    {"RecordOptionBeforeFile", kArgs, {"record", "--for", "2", "out"}, "FILE", false},
    {"RecordForZero", kArgs, {"record", "out", "--for", "0"}, "SECONDS", false},
    {"RecordForTooFine", kArgs, {"record", "out", "--for", "1.2345"}, "SECONDS", false},
    {"RecordForWithoutSeconds", kArgs, {"record", "out", "--for"}, "SECONDS", false},
    {"RecordUnknownOption", kArgs, {"record", "out", "--timestamps"}, "unknown option", false},
    {"PlotSvgAtItsOwnHeight",
     kArgs,
     {"plot", "in", "-o", "a.svg"},
     "plot[in] to [a.svg] svg 960x0",
     true},
    {"PlotPngOfASize",
     kArgs,
     {"plot", "in", "--size", "640x480", "-o", "A.PNG"},
     "plot[in] to [A.PNG] png 640x480",
     true},
    {"PlotInABatch", kBatch, {"plot", "in", "-o", "a.svg"}, "plot[in] to [a.svg] svg 960x0", true},
    {"PlotWithoutOut", kArgs, {"plot", "in"}, "-o OUT", false},
    {"PlotOutOfAnotherFormat", kArgs, {"plot", "in", "-o", "a.pdf"}, ".svg or .png", false},
    {"PlotOutWithoutName", kArgs, {"plot", "in", "-o", ".svg"}, ".svg or .png", false},
    {"PlotSizeTooSmall",
     kArgs,
     {"plot", "in", "-o", "a.svg", "--size", "99x500"},
     "WIDTHxHEIGHT",
     false},
    {"PlotSizeWithoutHeight",
     kArgs,
     {"plot", "in", "-o", "a.svg", "--size", "500"},
     "WIDTHxHEIGHT",
     false},
    {"PlotOptionWithoutValue", kArgs, {"plot", "in", "-o"}, "needs a value", false},
    {"PlotOptionBeforeFile", kArgs, {"plot", "-o", "a.svg", "in"}, "FILE first", false},
    {"PlotUnknownOption", kArgs, {"plot", "in", "-o", "a.svg", "-v"}, "unknown argument", false},
    {"HelpWithArgument", kArgs, {"help", "get"}, "help takes", false},
    {"SleepOnlyInBatch", kArgs, {"sleep", "10"}, "batch line", false},
    {"WaitUpOnlyInBatch", kArgs, {"wait-up"}, "batch line", false},
    {"BatchSwitchWithArgument", kArgs, {"-", "get"}, "no argument", false},

    {"BatchSleep", kBatch, {"sleep", "250"}, "sleep 250", true},
    {"BatchSleepZero", kBatch, {"sleep", "0"}, "sleep 0", true},
    {"BatchWaitUpDefault", kBatch, {"wait-up"}, "wait-up 10", true},
    {"BatchWaitUpSeconds", kBatch, {"wait-up", "30"}, "wait-up 30", true},
    {"BatchHelp", kBatch, {"help"}, "help", true},
    {"BatchSleepWithoutMs", kBatch, {"sleep"}, "sleep takes", false},
    {"BatchSleepNegative", kBatch, {"sleep", "-1"}, "sleep takes", false},
    {"BatchSleepTooLong", kBatch, {"sleep", "600001"}, "sleep takes", false},
    {"BatchWaitUpZero", kBatch, {"wait-up", "0"}, "SECONDS", false},
    {"BatchWaitUpTooMany", kBatch, {"wait-up", "5", "6"}, "wait-up takes", false},
    {"BatchInBatch", kBatch, {"-"}, "another batch", false},
    {"BatchOptionInBatch", kBatch, {"--batch"}, "another batch", false},
    {"BatchAdminLines", kBatch, {"admin", "--lines", "props"}, "on one line", false},
    {"BatchExecAdminLines", kBatch, {"exec", "admin", "--lines", "props"}, "on one line", false},
};

class CommandLineTest : public testing::TestWithParam<Case> {};

// Runs once for each row of kCases. A parse has to yield either a command or an error with a
// reason and a synopsis, and the two branches check one outcome each.
TEST_P(CommandLineTest, Parses) {
    const Case& c = GetParam();
    kiv::ParsedCommand parsed = kiv::parseCommand(c.words, c.source);
    if (c.good) {
        // This must be an ASSERT, because the next line dereferences the optional and may not run
        // when it is empty.
        ASSERT_TRUE(parsed.command) << parsed.error.reason;
        EXPECT_EQ(describe(*parsed.command), c.expected);
    } else {
        // The streamed text is evaluated only if the assertion fails, which is just when a command
        // is present, so the dereference never meets an empty optional.
        ASSERT_FALSE(parsed.command) << describe(*parsed.command);
        // Looking for a part of the reason lets the rest of the wording change without touching
        // the table.
        EXPECT_NE(parsed.error.reason.find(c.expected), std::string::npos) << parsed.error.reason;
        // In this table a bad row means that the form was wrong, so the answer has to show the
        // right form. Text that is not UTF-8 is the opposite case and is tested separately below.
        EXPECT_FALSE(parsed.error.synopsis.empty());
    }
}

// The last argument replaces googletest's running numbers with the row names, which gives tests
// such as "Table/CommandLineTest.Parses/AdminPing" that can be picked with a filter and stay the
// same when rows are moved.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Each text that would be sent is checked as the library checks it, so that
// kiv can say which and where; the others are not sent and not checked.
TEST(TextArgumentTest, TextThatIsNotUtf8IsRefusedByItsNameAndOffset) {
    // Offsets count bytes from the start of the text that is sent, not of the word typed. For
    // admin that is the joined command: "emit" and its blank take 5 bytes and "caf" takes 3, so
    // the bad byte is at 8. A sequence that is cut short is reported at its first byte, so "1"
    // followed by an unfinished sequence gives 1. A bad second name of listen is called "NAME 2",
    // while a single name carries no number.
    struct {
        std::vector<std::string> words;
        const char* reason;  // empty: accepted
    } const cases[] = {
        {{"admin", "emit", "caf\xe9"}, "COMMAND is not valid UTF-8 at byte offset 8"},
        {{"get", "fan", "\xed\xa0\x80"}, "PROPERTY is not valid UTF-8 at byte offset 0"},
        {{"set", "fan\xc0\xaf", "speed", "1"}, "NAME is not valid UTF-8 at byte offset 3"},
        {{"set", "fan", "speed", "ok\xf4\x90\x80\x80"},
         "VALUE is not valid UTF-8 at byte offset 2"},
        {{"exec", "set", "fan", "speed", "1\xe2\x82"}, "VALUE is not valid UTF-8 at byte offset 1"},
        {{"exec", "get", "fan", "\xf0\x80\x80\x80"},
         "PROPERTY is not valid UTF-8 at byte offset 0"},
        {{"open", "\x80"}, "NAME is not valid UTF-8 at byte offset 0"},
        {{"listen", "\xff"}, "NAME is not valid UTF-8 at byte offset 0"},
        {{"listen", "fan", "pump\xfe"}, "NAME 2 is not valid UTF-8 at byte offset 4"},
        {{"record", "out", "caf\xc3"}, "NAME is not valid UTF-8 at byte offset 3"},
        // The edges of what is valid: U+00E9, U+1F300, U+FFFF, U+10FFFF.
        {{"set", "fan", "mode", "h\xc3\xa9 \xf0\x9f\x8c\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf"}, ""},
        // The file is not sent.
        {{"record", "caf\xe9"}, ""},
    };
    for (const auto& c : cases) {
        // None of these rows uses a form that depends on the source, so both sources must give the
        // same answer.
        for (Source source : {kArgs, kBatch}) {
            kiv::ParsedCommand parsed = kiv::parseCommand(c.words, source);
            SCOPED_TRACE(testing::PrintToString(c.words));
            // An accepted row has no error to compare, so it leaves the loop body before the
            // checks for a refusal.
            if (*c.reason == '\0') {
                EXPECT_TRUE(parsed.command) << parsed.error.reason;
                continue;
            }
            ASSERT_FALSE(parsed.command);
            // The whole reason is compared here, unlike in the table test, because the field name
            // and the offset are what this test is about.
            EXPECT_EQ(parsed.error.reason, c.reason);
            EXPECT_EQ(parsed.error.synopsis, "");  // the form was right
        }
    }
}

// With an unknown verb there is no single form to show, so the synopsis has to be the full list,
// whether the word came from the arguments or from a batch line.
TEST(UsageTest, AnUnknownCommandIsAnsweredWithEverySynopsis) {
    for (Source source : {kArgs, kBatch}) {
        EXPECT_EQ(kiv::parseCommand({"frob"}, source).error.synopsis, kiv::allSynopses());
    }
}

// A batch switch counts only when nothing follows it; "- ping" is a usage error, not a batch with
// a first command. "sleep 5" is a usage error too, because a single invocation is parsed by the
// rules for arguments, where sleep is not allowed.
TEST(InvocationTest, BatchSwitchAloneStartsABatch) {
    using kiv::Invocation;
    struct {
        std::vector<std::string> args;
        Invocation::Kind kind;
    } const cases[] = {
        {{"-"}, Invocation::Batch},
        {{"--batch"}, Invocation::Batch},
        {{"-", "ping"}, Invocation::Usage},
        {{}, Invocation::Usage},
        {{"get", "fan", "speed"}, Invocation::Single},
        {{"sleep", "5"}, Invocation::Usage},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiv::parseInvocation(c.args).kind, c.kind) << testing::PrintToString(c.args);
    }
}

// Options are read by parseInvocation up to the first word of the command; parseCommand itself
// knows no -v and calls it an unknown command. That is why "admin ping -v" is not verbose.
// --version has to stand alone, and a lone -v is a usage error that still reports verbose as true.
TEST(InvocationTest, OptionsComeBeforeTheCommand) {
    using kiv::Invocation;
    struct {
        std::vector<std::string> args;
        Invocation::Kind kind;
        bool verbose;
    } const cases[] = {
        {{"-v", "get", "fan", "speed"}, Invocation::Single, true},
        {{"--verbose", "-"}, Invocation::Batch, true},
        {{"-v", "--verbose", "admin", "ping"}, Invocation::Single, true},
        {{"get", "fan", "speed"}, Invocation::Single, false},
        {{"--version"}, Invocation::Version, false},
        {{"--version", "admin", "ping"}, Invocation::Usage, false},
        {{"admin", "ping", "-v"}, Invocation::Single, false},  // the admin command's words
        {{"-v"}, Invocation::Usage, true},
    };
    for (const auto& c : cases) {
        Invocation invocation = kiv::parseInvocation(c.args);
        EXPECT_EQ(invocation.kind, c.kind) << testing::PrintToString(c.args);
        EXPECT_EQ(invocation.verbose, c.verbose) << testing::PrintToString(c.args);
    }
    // Nothing to do: the usage lists every command.
    EXPECT_EQ(kiv::parseInvocation({}).parsed.error.synopsis, kiv::allSynopses());
}

// A run of blanks counts as one separator, and the line end is dropped even when it is "\r\n", so
// "  \tset  fan\tspeed 42 \r\n" gives exactly four words. An empty list is the result for blank
// lines and for comments; a '#' starts a comment only as the first character that is not blank.
TEST(BatchLineTest, SplitsOnBlanksAndSkipsCommentsAndEmptyLines) {
    using Words = std::vector<std::string>;
    struct {
        const char* line;
        Words words;
    } const cases[] = {
        {"get fan speed\n", {"get", "fan", "speed"}},
        {"  \tset  fan\tspeed 42 \r\n", {"set", "fan", "speed", "42"}},
        {"admin emit a#b", {"admin", "emit", "a#b"}},  // '#' inside a line is text
        {"", {}},
        {"   \t\r\n", {}},
        {"# get fan speed\n", {}},
        {"   # indented comment", {}},
    };
    for (const auto& c : cases) {
        // The quotes around the line make leading and trailing blanks visible in a failure
        // message.
        EXPECT_EQ(kiv::splitBatchLine(c.line), c.words) << '"' << c.line << '"';
    }
}

// The result code picks the sentence and the exit code, and the context adds detail only where it
// fits: a reply reason extends the -1 line, a directory extends the line for 11, and -22 ignores
// the reason it is given.
TEST(AnswerTest, ResultsMapToExitCodesAndErrorLines) {
    using kiv::ReplyReason;
    // No reply reason and no directory, so the line ends after the result code.
    const kiv::FailureContext none;
    // The three values are the transaction status, the exception code and the message. An empty
    // message leaves out the final colon and text; compare the next context, which has one.
    const kiv::FailureContext illegal{ReplyReason{0, -3, ""}, "", ""};
    const kiv::FailureContext illegalSaid{ReplyReason{0, -3, "unknown command 'frob'"}, "", ""};
    const kiv::FailureContext stateSaid{ReplyReason{0, -5, "sensor offline"}, "", ""};
    // With a status of 0 the line shows the code -129 itself, and it reads as a failed transaction
    // rather than as an exception from kivd.
    const kiv::FailureContext failed{ReplyReason{0, -129, ""}, "", ""};
    // When the status is not 0 it is shown in place of the exception code: the line says "status
    // -32" and does not mention -129.
    const kiv::FailureContext dead{ReplyReason{-32, -129, ""}, "", ""};
    // An exception code without a known description is printed as a bare number, but its message
    // still follows.
    const kiv::FailureContext unknown{ReplyReason{0, -42, "why"}, "", ""};
    // A reason in which both codes are 0 says nothing about the failure, so the line must be the
    // same as with no reason at all.
    const kiv::FailureContext noException{ReplyReason{0, 0, ""}, "", ""};
    const kiv::FailureContext dir{std::nullopt, "/run/x/binder", "from XDG_RUNTIME_DIR"};
    struct {
        int result;
        // The noun for what did not arrive. It appears only in the lines for -1, as in "no reply"
        // or "no descriptor"; the rows for 11 and -22 pass it without it showing up.
        const char* missing;
        // A reference, so the contexts have to be named objects that outlive the table; several
        // rows share one of them.
        const kiv::FailureContext& context;
        int exitCode;
        const char* line;
    } const cases[] = {
        {-1, "reply", none, kiv::kExitNoReply, "error: no reply (-1)"},
        {-1, "descriptor", none, kiv::kExitNoReply, "error: no descriptor (-1)"},
        {-1, "descriptor", noException, kiv::kExitNoReply, "error: no descriptor (-1)"},
        {-1, "reply", illegal, kiv::kExitNoReply,
         "error: no reply (-1): kivd answered with exception -3, illegal argument (an unknown "
         "command or property, or a bad argument)"},
        {-1, "reply", illegalSaid, kiv::kExitNoReply,
         "error: no reply (-1): kivd answered with exception -3, illegal argument (an unknown "
         "command or property, or a bad argument): unknown command 'frob'"},
        {-1, "reply", stateSaid, kiv::kExitNoReply,
         "error: no reply (-1): kivd answered with exception -5, illegal state (kivd cannot do "
         "it now): sensor offline"},
        {-1, "reply", failed, kiv::kExitNoReply,
         "error: no reply (-1): the transaction failed (-129): kivd went away during the call, "
         "or refused the request"},
        {-1, "reply", dead, kiv::kExitNoReply,
         "error: no reply (-1): the transaction failed (status -32): kivd went away during the "
         "call, or refused the request"},
        {-1, "reply", unknown, kiv::kExitNoReply,
         "error: no reply (-1): kivd answered with exception -42: why"},
        {11, "reply", none, kiv::kExitUnreachable, "error: kivd is unreachable (11)"},
        {11, "reply", dir, kiv::kExitUnreachable,
         "error: kivd is unreachable (11): no live kivd in /run/x/binder (from XDG_RUNTIME_DIR)"},
        {-22, "reply", illegal, kiv::kExitNoReply, "error: unexpected result (-22)"},
    };
    for (const auto& c : cases) {
        kiv::Failure failure = kiv::failureOf(c.result, c.missing, c.context);
        EXPECT_EQ(failure.exitCode, c.exitCode) << c.result;
        EXPECT_EQ(failure.line, c.line);
    }
}

// HOST_BINDER_DIR wins and is used as it stands, XDG_RUNTIME_DIR comes next and gets "/binder"
// appended, and a directory under /tmp is the last choice. A variable that is set but empty counts
// as unset, which the third and fifth rows check.
TEST(ServiceDirectoryTest, FollowsTheHostLayersChoice) {
    // Built at run time because the default path contains the effective user id of whoever runs
    // the test.
    const std::string uidDefault = "/tmp/binder-" + std::to_string(geteuid());
    struct {
        const char* hostBinderDir;  // null: unset
        const char* xdgRuntimeDir;
        std::string path;
        // Searched for inside the source text, so the words around the variable name are left
        // open.
        const char* sourcePart;
    } const cases[] = {
        {"/srv/b", "/run/user/7", "/srv/b", "HOST_BINDER_DIR"},
        {nullptr, "/run/user/7", "/run/user/7/binder", "XDG_RUNTIME_DIR"},
        {"", "/run/user/7", "/run/user/7/binder", "XDG_RUNTIME_DIR"},
        {nullptr, nullptr, uidDefault, "default"},
        {"", "", uidDefault, "default"},
    };
    const char* savedHost = getenv("HOST_BINDER_DIR");
    // Copied before the loop, because the text behind getenv's pointer may change or go away once
    // setenv or unsetenv is called for that variable.
    const std::string saved = savedHost != nullptr ? savedHost : "";
    for (const auto& c : cases) {
        // Both variables are put into the row's state each time, so nothing from the caller's
        // environment or the row before can leak in. The pairs deduce to the same type although
        // the two literals differ in length, which the braced list needs.
        for (auto [name, value] : {std::pair{"HOST_BINDER_DIR", c.hostBinderDir},
                                   std::pair{"XDG_RUNTIME_DIR", c.xdgRuntimeDir}}) {
            // Null and "" are different inputs here: null removes the variable, as setenv may not
            // be given a null value, while "" leaves it present but empty.
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
        // Called after the changes in each row, so the function has to read the environment anew
        // every time; a result kept from the first row would fail the second.
        kiv::ServiceDirectory dir = kiv::serviceDirectory();
        EXPECT_EQ(dir.path, c.path);
        EXPECT_NE(dir.source.find(c.sourcePart), std::string::npos) << dir.source;
    }
    if (savedHost != nullptr) setenv("HOST_BINDER_DIR", saved.c_str(), 1);
}

// Times are whole milliseconds, printed as seconds with three decimals and no minutes: 61001 gives
// "61.001s" and 5 gives "0.005s". In a recorded step each opening brace is doubled and closing
// ones are left alone, so "{n}" becomes "{{n}" and "{{x}" becomes "{{{{x}".
TEST(EventLinesTest, TimestampsAndRecordedSteps) {
    EXPECT_EQ(kiv::secondsText(0), "0.000s");
    EXPECT_EQ(kiv::secondsText(61001), "61.001s");
    EXPECT_EQ(kiv::emitStep(1250, "fan.speed=42"), "at 1.250s emit fan.speed=42");
    // A brace would start a placeholder when played back.
    EXPECT_EQ(kiv::emitStep(5, "note={n} {{x}"), "at 0.005s emit note={{n} {{{{x}");
}

}  // namespace
