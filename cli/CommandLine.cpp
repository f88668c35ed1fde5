// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <limits>

#include "BoundedNumber.h"
#include "Command.h"
#include "Limits.h"
#include "Utf8.h"

namespace kiv {

namespace {

// These texts are shown in two ways: fail() attaches one to an error, and allSynopses() lists them
// for the help. A new synopsis must be added to the list there by hand, or the help will lack it.
constexpr const char* kAdminSynopsis = "kiv admin [--lines] COMMAND...";
constexpr const char* kGetSynopsis = "kiv get NAME PROPERTY";
constexpr const char* kSetSynopsis = "kiv set NAME PROPERTY VALUE";
constexpr const char* kOpenSynopsis = "kiv open NAME [MODE]";
constexpr const char* kExecSynopsis =
    "kiv exec [-t MS] admin [--lines] COMMAND... | get NAME PROPERTY | set NAME PROPERTY VALUE";
constexpr const char* kListenSynopsis = "kiv listen [-n COUNT] [--timestamps] NAME...";
constexpr const char* kRecordSynopsis = "kiv record FILE [--for SECONDS] [-n COUNT] [NAME...]";
constexpr const char* kPlotSynopsis = "kiv plot FILE -o OUT.svg|OUT.png [--size WIDTHxHEIGHT]";
constexpr const char* kBatchSynopsis = "kiv - | --batch";
constexpr const char* kHelpSynopsis = "kiv help | --help";
constexpr const char* kOptionsSynopsis = "kiv [-v | --verbose] COMMAND...";
constexpr const char* kVersionSynopsis = "kiv --version";
constexpr const char* kSleepSynopsis = "sleep MS            (batch lines only)";
constexpr const char* kWaitUpSynopsis = "wait-up [SECONDS]   (batch lines only)";

// The bounds of both sides in --size. The error text in parsePlot spells out 100 and 10000 itself,
// so it has to change together with these.
constexpr int32_t kMinImageSide = 100;
constexpr int32_t kMaxImageSide = 10000;

// The empty command is what marks a failure: callers test `command` and read `error` only when it
// is missing. The synopsis becomes a std::string, so it must not be null.
ParsedCommand fail(std::string reason, const char* synopsis) {
    return ParsedCommand{std::nullopt, UsageError{std::move(reason), synopsis}};
}

ParsedCommand ok(Command command) { return ParsedCommand{std::move(command), {}}; }

// Puts one space between neighbours and none at the ends, so "a", "b" gives "a b". An empty word
// still gets its space, and an empty range gives "".
std::string joined(std::vector<std::string>::const_iterator begin,
                   std::vector<std::string>::const_iterator end) {
    std::string text;
    for (auto it = begin; it != end; ++it) {
        if (it != begin) text += ' ';
        text += *it;
    }
    return text;
}

using Args = std::vector<std::string>;

// The arguments after the verb of admin, get or set; shared by exec.
ParsedCommand parseCall(const std::string& verb, const Args& args, size_t first,
                        const char* synopsis) {
    // The subtraction is unsigned, so `first` must not exceed args.size(). parseWords passes 1 for
    // a list that is not empty, and parseExec passes the index behind a verb it has found.
    size_t n = args.size() - first;
    Command command;
    if (verb == "admin") {
        // The option counts only directly behind the verb; later on it is part of the command
        // text. For "admin --lines a b", first goes from 1 to 2 and n from 3 to 2, which leaves
        // the name "a b".
        if (n > 0 && args[first] == "--lines") {
            command.lines = true;
            ++first;
            --n;
        }
        // Tested after the option is taken off, so "admin --lines" with nothing behind it is
        // refused too.
        if (n == 0) return fail("admin needs a COMMAND", synopsis);
        command.verb = Verb::Admin;
        command.name = joined(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    } else if (verb == "get") {
        if (n != 2) return fail("get takes NAME PROPERTY", synopsis);
        command.verb = Verb::Get;
        command.name = args[first];
        command.property = args[first + 1];
    } else if (verb == "set") {
        // The count must match exactly, so a VALUE with blanks has to arrive as one word.
        // splitBatchLine knows no quotes, so a batch line cannot carry such a value.
        if (n != 3) return fail("set takes NAME PROPERTY VALUE", synopsis);
        command.verb = Verb::Set;
        command.name = args[first];
        command.property = args[first + 1];
        command.value = args[first + 2];
    } else {
        // Only exec gets here, because parseWords calls this function for just the three verbs
        // above.
        return fail("exec runs admin, get or set, not '" + verb + "'", synopsis);
    }
    return ok(std::move(command));
}

ParsedCommand parseOpen(const Args& args) {
    if (args.size() < 2 || args.size() > 3) return fail("open takes NAME [MODE]", kOpenSynopsis);
    Command command;
    command.verb = Verb::Open;
    command.name = args[1];
    if (args.size() == 3) {
        // Parsed as 64 bits within the 32-bit limits, so the narrowing cast below cannot change
        // the number.
        auto mode = common::parseBounded<int64_t>(args[2], std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max());
        if (!mode) return fail("MODE must be a decimal 32-bit number", kOpenSynopsis);
        command.mode = static_cast<int32_t>(*mode);
    }
    return ok(std::move(command));
}

ParsedCommand parseExec(const Args& args) {
    size_t next = 1;
    // Taken from a default Command, so the default timeout is written down in one place.
    int32_t timeoutMs = Command().timeoutMs;
    if (next < args.size() && args[next] == "-t") {
        if (next + 1 >= args.size()) return fail("-t needs MS", kExecSynopsis);
        auto ms =
            common::parseBounded<int64_t>(args[next + 1], 1, std::numeric_limits<int32_t>::max());
        if (!ms) return fail("-t takes milliseconds from 1 to 2147483647", kExecSynopsis);
        timeoutMs = static_cast<int32_t>(*ms);
        next += 2;
    }
    // "exec -t 500" ends here: next has moved from 1 to 3, which is the size of the list. The
    // check also keeps next + 1 within what parseCall accepts as its start.
    if (next >= args.size()) return fail("exec needs admin, get or set", kExecSynopsis);
    ParsedCommand parsed = parseCall(args[next], args, next + 1, kExecSynopsis);
    // The timed fields are set only on success, as there is no command to write to otherwise.
    // parseCommand later reads `timed` to pick the synopsis of exec over that of admin.
    if (parsed.command) {
        parsed.command->timed = true;
        parsed.command->timeoutMs = timeoutMs;
    }
    return parsed;
}

// Seconds with up to three decimals, above 0 and at most a day.
std::optional<int64_t> parseSeconds(const std::string& text) {
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Refuses more than three decimals, as in "1.2345", and a dot with nothing behind it, as in
    // "1.".
    if (fraction.size() > 3 || (dot != std::string::npos && fraction.empty())) return std::nullopt;
    auto seconds = common::parseBounded<int64_t>(whole, 0, 86400);
    auto millis = fraction.empty() ? std::optional<int64_t>(0)
                                   : common::parseBounded<int64_t>(fraction, 0, 999);
    if (!seconds || !millis) return std::nullopt;
    // Scales the decimals to milliseconds by the digits that are missing. For "1.5" the 5 is
    // multiplied twice to 500, and the sum is 1500; "0.25" gives 250.
    for (size_t i = fraction.size(); i < 3; ++i) *millis *= 10;
    int64_t ms = *seconds * 1000 + *millis;
    // The bounds on the two halves still let through "0.000" and "86400.001", so the sum is
    // checked again. A result of 0 would otherwise read as no limit in forMs.
    if (ms <= 0 || ms > 86400 * 1000) return std::nullopt;
    return ms;
}

// The options of listen and record, in any order, from args[next]; on
// success `next` is the first word behind them.
std::optional<UsageError> parseListenOptions(const Args& args, size_t& next, bool isRecord,
                                             Command& command) {
    const char* synopsis = isRecord ? kRecordSynopsis : kListenSynopsis;
    // Stops at the first word that is not an option of this verb and leaves `next` on it for the
    // caller. When an option is repeated, the last one wins.
    while (next < args.size()) {
        const std::string& option = args[next];
        if (option == "-n") {
            // A missing value and a bad one both end as nullopt and share one message. The lower
            // bound is 1 because a count of 0 stands for no limit.
            auto count = next + 1 < args.size()
                             ? common::parseBounded<int64_t>(args[next + 1], 1,
                                                             std::numeric_limits<int64_t>::max())
                             : std::nullopt;
            if (!count) return UsageError{"-n needs COUNT, a positive number", synopsis};
            command.count = *count;
            next += 2;
        } else if (option == "--for" && isRecord) {
            auto ms = next + 1 < args.size() ? parseSeconds(args[next + 1]) : std::nullopt;
            if (!ms) return UsageError{"--for needs SECONDS, above 0 and up to 86400", synopsis};
            command.forMs = *ms;
            next += 2;
        } else if (option == "--timestamps" && !isRecord) {
            command.timestamps = true;
            ++next;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ParsedCommand parseListen(const Args& args) {
    Command command;
    command.verb = Verb::Listen;
    size_t next = 1;
    if (auto error = parseListenOptions(args, next, false, command)) {
        return ParsedCommand{std::nullopt, *error};
    }
    if (next >= args.size()) return fail("listen needs at least one NAME", kListenSynopsis);
    for (; next < args.size(); ++next) {
        // An empty name is refused here because parseRecord uses "" to mean every event.
        if (args[next].empty()) return fail("a NAME must not be empty", kListenSynopsis);
        command.names.push_back(args[next]);
    }
    return ok(std::move(command));
}

ParsedCommand parseRecord(const Args& args) {
    Command command;
    command.verb = Verb::Record;
    // The test for an empty FILE must come before the look at its first character. A leading dash
    // is refused so that an option in the place of FILE is not taken for a file name.
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') {
        return fail("record needs a FILE first", kRecordSynopsis);
    }
    command.file = args[1];
    size_t next = 2;
    if (auto error = parseListenOptions(args, next, true, command)) {
        return ParsedCommand{std::nullopt, *error};
    }
    for (; next < args.size(); ++next) {
        if (args[next].empty()) return fail("a NAME must not be empty", kRecordSynopsis);
        // Options end at the first NAME, so a dash word behind one lands here as well: "record f a
        // -n 5" reports -n as unknown.
        if (args[next][0] == '-') return fail("unknown option " + args[next], kRecordSynopsis);
        command.names.push_back(args[next]);
    }
    // Added only after the loop has refused empty names, so "" comes from this line alone and
    // `names` holds at least one entry.
    if (command.names.empty()) command.names.push_back("");  // every event
    return ok(std::move(command));
}

// Whether `path` ends in `suffix`, in any case.
bool endsWith(const std::string& path, std::string_view suffix) {
    // A path that is nothing but the suffix, such as ".svg", does not count, as it has no name in
    // front. The check also keeps the index below from wrapping around.
    if (path.size() <= suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        const char c = path[path.size() - suffix.size() + i];
        // Folds only the ASCII capitals of the path, without regard to locale, so `suffix` has to
        // be given in lower case.
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
    }
    return true;
}

ParsedCommand parsePlot(const Args& args) {
    Command command;
    command.verb = Verb::Plot;
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') {
        return fail("plot needs a FILE first", kPlotSynopsis);
    }
    command.file = args[1];
    // Each option takes exactly one value, hence the step of two, which the `continue` below also
    // goes through. The options may come in either order, and a repeated one replaces the earlier
    // value.
    for (size_t next = 2; next < args.size(); next += 2) {
        const std::string& option = args[next];
        if (option != "-o" && option != "--size") {
            return fail("unknown argument '" + option + "'", kPlotSynopsis);
        }
        if (next + 1 >= args.size()) return fail(option + " needs a value", kPlotSynopsis);
        const std::string& value = args[next + 1];
        if (option == "-o") {
            if (!endsWith(value, ".svg") && !endsWith(value, ".png")) {
                return fail("OUT must end in .svg or .png", kPlotSynopsis);
            }
            command.output = value;
            // The name has passed one of the two suffixes by now, so false means SVG. "a.PNG"
            // gives true.
            command.png = endsWith(value, ".png");
            continue;
        }
        // For "800x600" x is 3, and the parts are "800" and "600". Without an x, substr takes the
        // whole text as the width, but the height stays empty and the value is refused.
        const size_t x = value.find('x');
        auto width =
            common::parseBounded<int64_t>(value.substr(0, x), kMinImageSide, kMaxImageSide);
        auto height =
            x == std::string::npos
                ? std::nullopt
                : common::parseBounded<int64_t>(value.substr(x + 1), kMinImageSide, kMaxImageSide);
        if (!width || !height) {
            return fail("--size takes WIDTHxHEIGHT in pixels, each from 100 to 10000",
                        kPlotSynopsis);
        }
        command.width = static_cast<int32_t>(*width);
        command.height = static_cast<int32_t>(*height);
    }
    // Only OUT is required. Without --size the width stays 960 and the height 0, a value that
    // --size itself cannot give because its minimum is 100.
    if (command.output.empty()) return fail("plot needs -o OUT", kPlotSynopsis);
    return ok(std::move(command));
}

ParsedCommand parseSleep(const Args& args) {
    // A wrong number of words gives the same empty result as a number out of range, so a single
    // message that names the range covers both.
    auto ms = args.size() == 2 ? common::parseBounded<int64_t>(args[1], 0, common::kMaxSleepMs)
                               : std::nullopt;
    if (!ms) {
        return fail("sleep takes MS from 0 to " + std::to_string(common::kMaxSleepMs),
                    kSleepSynopsis);
    }
    Command command;
    command.verb = Verb::Sleep;
    command.sleepMs = static_cast<int32_t>(*ms);
    return ok(std::move(command));
}

ParsedCommand parseWaitUp(const Args& args) {
    Command command;
    command.verb = Verb::WaitUp;
    if (args.size() > 2) return fail("wait-up takes [SECONDS]", kWaitUpSynopsis);
    if (args.size() == 2) {
        // The word is optional; without it the command keeps its default of 10 seconds. The limit
        // and the text below both use kMaxWaitSeconds, so they cannot drift apart.
        auto seconds = common::parseBounded<int64_t>(args[1], 1, kMaxWaitSeconds);
        if (!seconds) {
            return fail("SECONDS must be from 1 to " + std::to_string(kMaxWaitSeconds),
                        kWaitUpSynopsis);
        }
        command.waitSeconds = static_cast<int32_t>(*seconds);
    }
    return ok(std::move(command));
}

bool isBatchSwitch(const std::string& word) { return word == "-" || word == "--batch"; }

// The first text of `command` that would be sent and is not UTF-8, which
// the library would refuse without saying where.
std::optional<UsageError> invalidText(const Command& command) {
    // Pairs a label for the error with a pointer into `command`, which saves copying the texts.
    // The pointers hold because the command is not changed during this call.
    std::vector<std::pair<std::string, const std::string*>> texts;
    switch (command.verb) {
        case Verb::Admin:
            texts = {{"COMMAND", &command.name}};
            break;
        case Verb::Get:
            texts = {{"NAME", &command.name}, {"PROPERTY", &command.property}};
            break;
        case Verb::Set:
            texts = {{"NAME", &command.name},
                     {"PROPERTY", &command.property},
                     {"VALUE", &command.value}};
            break;
        case Verb::Open:
            texts = {{"NAME", &command.name}};
            break;
        case Verb::Listen:
        case Verb::Record:
            for (size_t i = 0; i < command.names.size(); ++i) {
                // A single name is labelled "NAME"; with several the label counts from 1, so the
                // second of them is reported as "NAME 2".
                texts.emplace_back(command.names.size() == 1 ? std::string("NAME")
                                                             : "NAME " + std::to_string(i + 1),
                                   &command.names[i]);
            }
            break;
        // These verbs have no text to check. File paths are left out as well, both those of plot
        // and the FILE of record. A new verb that sends text needs its own case, or its text goes
        // unchecked.
        case Verb::Help:
        case Verb::Plot:
        case Verb::Sleep:
        case Verb::WaitUp:
            break;
    }
    for (const auto& [what, text] : texts) {
        if (auto offset = common::invalidUtf8At(*text)) {
            return UsageError{
                what + " is not valid UTF-8 at byte offset " + std::to_string(*offset), ""};
        }
    }
    return std::nullopt;
}

ParsedCommand parseWords(const Args& words, Source source) {
    if (words.empty()) return fail("no command given", allSynopses());
    const std::string& verb = words[0];
    bool batchLine = source == Source::BatchLine;

    if (verb == "help" || verb == "--help" || verb == "-h") {
        if (words.size() != 1) return fail("help takes no argument", kHelpSynopsis);
        // A default Command already has the verb Help.
        return ok(Command{});
    }
    if (verb == "admin" || verb == "get" || verb == "set") {
        const char* synopsis = verb == "admin" ? kAdminSynopsis
                               : verb == "get" ? kGetSynopsis
                                               : kSetSynopsis;
        return parseCall(verb, words, 1, synopsis);
    }
    if (verb == "open") return parseOpen(words);
    if (verb == "exec") return parseExec(words);
    if (verb == "listen") return parseListen(words);
    if (verb == "record") return parseRecord(words);
    if (verb == "plot") return parsePlot(words);
    // Outside a batch these two verbs fall through to the message further down, which says where
    // they belong instead of calling them unknown.
    if (verb == "sleep" && batchLine) return parseSleep(words);
    if (verb == "wait-up" && batchLine) return parseWaitUp(words);
    if (isBatchSwitch(verb)) {
        if (batchLine) return fail("a batch cannot start another batch", kBatchSynopsis);
        // parseInvocation takes a lone switch itself, so from the program's arguments only a
        // switch with more words behind it gets here, as in "kiv - get".
        return fail("the batch switch takes no argument", kBatchSynopsis);
    }
    if (verb == "sleep" || verb == "wait-up") {
        return fail(verb + " is a batch line, not a command", kBatchSynopsis);
    }
    return fail("unknown command '" + verb + "'", allSynopses());
}

}  // namespace

ParsedCommand parseCommand(const Args& words, Source source) {
    ParsedCommand parsed = parseWords(words, source);
    if (!parsed.command) return parsed;
    // Checked after parsing, so one test covers both admin and exec admin. It comes before the
    // UTF-8 check, so a line with both faults reports this one.
    if (parsed.command->lines && source == Source::BatchLine) {
        return fail("--lines is for the command line: a batch answers every command on one line",
                    parsed.command->timed ? kExecSynopsis : kAdminSynopsis);
    }
    if (auto error = invalidText(*parsed.command)) return ParsedCommand{std::nullopt, *error};
    return parsed;
}

Invocation parseInvocation(const Args& args) {
    size_t first = 0;
    bool verbose = false;
    // Stops at the first word that is not one of these options, so a -v behind the command belongs
    // to the command.
    for (; first < args.size(); ++first) {
        if (args[first] == "-v" || args[first] == "--verbose") {
            verbose = true;
        } else if (args[first] == "--version") {
            // Counts all arguments, not just those left, so "-v --version" is refused as well.
            if (args.size() != 1) {
                return Invocation{Invocation::Usage,
                                  fail("--version takes nothing else", kVersionSynopsis), verbose};
            }
            return Invocation{Invocation::Version, {}, verbose};
        } else {
            break;
        }
    }
    // May be empty, for example after "-v" alone; parseCommand then answers that no command was
    // given.
    Args rest(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    if (rest.size() == 1 && isBatchSwitch(rest[0]))
        return Invocation{Invocation::Batch, {}, verbose};
    ParsedCommand parsed = parseCommand(rest, Source::Arguments);
    // The kind has to be worked out before `parsed` is moved from in the line below.
    Invocation::Kind kind = parsed.command ? Invocation::Single : Invocation::Usage;
    return Invocation{kind, std::move(parsed), verbose};
}

std::vector<std::string> splitBatchLine(std::string_view line) {
    // The blanks include the newline that getline leaves at the end of a line, and a carriage
    // return before it.
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    std::vector<std::string> words;
    size_t start = line.find_first_not_of(kBlanks);
    // A '#' starts a comment only as the first non-blank character; in "get a #b" the last word is
    // "#b".
    if (start == std::string_view::npos || line[start] == '#') return words;
    // Each turn takes the word from start to end, then looks for the next one. For "get a\n" it
    // cuts 0 to 3, goes on at 4, cuts 4 to 5, and finds nothing more. A last word without a blank
    // behind it runs to the end of the line, and the search from line.size() ends the loop.
    while (start != std::string_view::npos) {
        size_t end = line.find_first_of(kBlanks, start);
        words.emplace_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        start = line.find_first_not_of(kBlanks, end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

const char* allSynopses() {
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid and callers must not free it.
    static const std::string text = [] {
        std::string all;
        for (const char* s :
             {kOptionsSynopsis, kAdminSynopsis, kGetSynopsis, kSetSynopsis, kOpenSynopsis,
              kExecSynopsis, kListenSynopsis, kRecordSynopsis, kPlotSynopsis, kBatchSynopsis,
              kHelpSynopsis, kVersionSynopsis, kSleepSynopsis, kWaitUpSynopsis}) {
            all += "  ";
            all += s;
            all += '\n';
        }
        return all;
    }();
    return text.c_str();
}

}  // namespace kiv
