// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "BoundedNumber.h"
#include "Limits.h"
#include "PropertyText.h"
#include "Utf8.h"

namespace kivd {

namespace {

// Reads a scenario, a text of timed steps, and works out the order in which they fall due.
// loadScenario() hands each line to parseStep(), which reads the time and lets parseAction() pick
// the parser for the verb from a table. Texts with placeholders are cut into pieces once, while
// loading, and expanded later for a repetition's Position. Parsers report through `error`, and
// loadScenario() puts the source and line number in front. Schedule then keeps a heap with one
// pending Run for each unfinished step.
constexpr std::string_view kBlanks = " \t";
constexpr const char* kPlaceholders =
    "{n}, {ramp A B}, {cr} or {xHH} for a byte, or {{ for a literal '{'";
constexpr const char* kRepetitionOnly =
    "{n} and {ramp A B} belong to every lines; write {{ for a '{'";
constexpr const char* kValueRules = "a value holds no newline and no NUL, and is valid UTF-8";
// Decimal ramp ends beyond this lose their three decimals in a double.
constexpr double kMaxDecimalRamp = 1e12;
// How many lines the loader reads between two questions whether to stop.
constexpr size_t kLinesPerStopCheck = 1024;

// Splits a line into words on blanks; `rest()` is the text behind the blank
// that follows the last word taken, verbatim, so that event lines and
// messages keep their own blanks.
class Words {
public:
    explicit Words(std::string_view line) : mLine(line) {}

    // Leaves mPos on the blank right behind the word, or at the end of the line. An empty result
    // means that only blanks were left, and rest() is then empty too.
    std::string_view next() {
        size_t start = mLine.find_first_not_of(kBlanks, mPos);
        if (start == std::string_view::npos) {
            mPos = mLine.size();
            return {};
        }
        size_t end = mLine.find_first_of(kBlanks, start);
        if (end == std::string_view::npos) end = mLine.size();
        mPos = end;
        return mLine.substr(start, end - start);
    }

    // Skips exactly one blank: after "emit" in "emit  x", written with two blanks, the rest is "
    // x", with one.
    std::string_view rest() const {
        return mPos < mLine.size() ? mLine.substr(mPos + 1) : std::string_view();
    }

    bool atEnd() const { return mLine.find_first_not_of(kBlanks, mPos) == std::string_view::npos; }

private:
    std::string_view mLine;
    size_t mPos = 0;
};

// Returns false so that a parser can set the message and refuse in a single return statement.
bool fail(std::string* error, std::string why) {
    *error = std::move(why);
    return false;
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// With up to three decimals, as many as it needs.
std::string decimalText(double value) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.3f", value);
    std::string text(buffer);
    while (text.back() == '0') text.pop_back();
    // The point is printed before the three decimals, so the loop above stops there at the latest:
    // 100 goes from "100.000" to "100." and then to "100", keeping its own zeros.
    if (text.back() == '.') text.pop_back();
    // A small negative value such as -0.0001 prints as "-0.000" and arrives here as "-0".
    if (text == "-0") text = "0";
    return text;
}

// Microseconds as milliseconds: "0.001 ms".
std::string msText(double us) { return decimalText(us / 1000) + " ms"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Optional '-', digits, optional '.' and digits.
bool isDecimal(std::string_view text, bool allowSign) {
    size_t i = 0;
    if (allowSign && !text.empty() && text[0] == '-') i = 1;
    size_t digits = 0, dots = 0;
    for (; i < text.size(); ++i) {
        if (isDigit(text[i])) {
            ++digits;
        } else if (text[i] == '.' && dots == 0 && digits > 0) {
            ++dots;
        } else {
            return false;
        }
    }
    // A point needs a digit on both sides: ".5" fails in the loop, "5." fails here. Testing the
    // digits first also keeps back() away from an empty text.
    return digits > 0 && text.back() != '.';
}

int hexDigit(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte in braces: "cr", or "x" and two hex digits.
std::optional<char> parseByte(std::string_view inside) {
    if (inside == "cr") return '\r';
    if (inside.size() != 3 || inside[0] != 'x') return std::nullopt;
    const int high = hexDigit(inside[1]), low = hexDigit(inside[2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "x41" the digits 4 and 1 give 4 << 4 | 1, the byte 0x41.
    return static_cast<char>(high << 4 | low);
}

// Fills `error` for a malformed placeholder or a ramp end out of range.
std::optional<TextTemplate::Piece> parsePlaceholder(std::string_view inside, std::string* error) {
    const std::string written = "'{" + std::string(inside) + "}'";
    TextTemplate::Piece piece;
    if (inside == "n") {
        piece.kind = TextTemplate::Piece::Kind::Count;
        return piece;
    }
    Words words(inside);
    // Both stay empty unless the first word is "ramp". isDecimal() refuses an empty text, so the
    // one check below turns down an unknown word, a missing end and a surplus word alike.
    std::string_view a, b;
    if (words.next() == "ramp") {
        a = words.next();
        b = words.next();
    }
    if (!words.atEnd() || !isDecimal(a, true) || !isDecimal(b, true)) {
        *error = "unknown placeholder " + written + ", expected " + kPlaceholders;
        return std::nullopt;
    }
    piece.kind = TextTemplate::Piece::Kind::Ramp;
    // A point in either end makes the whole ramp decimal: {ramp 0 10} counts in whole numbers,
    // {ramp 0 10.0} shows up to three decimals.
    piece.integral = a.find('.') == std::string_view::npos && b.find('.') == std::string_view::npos;
    if (piece.integral) {
        constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
        constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
        std::optional<int64_t> from = common::parseBounded(a, kMin, kMax),
                               to = common::parseBounded(b, kMin, kMax);
        // isDecimal() does not limit the number of digits, so an end too large for 64 bits is
        // found only here.
        if (!from || !to) {
            *error = "a ramp of integers goes from " + std::to_string(kMin) + " to " +
                     std::to_string(kMax) + " at most, got " + written;
            return std::nullopt;
        }
        piece.from = *from;
        piece.to = *to;
        return piece;
    }
    // The digits are checked above: strtod only overflows (to infinity) or
    // underflows (to a number that prints as 0).
    piece.fromDecimal = std::strtod(std::string(a).c_str(), nullptr);
    piece.toDecimal = std::strtod(std::string(b).c_str(), nullptr);
    // An end that overflowed to infinity is refused by this comparison as well.
    if (std::fabs(piece.fromDecimal) > kMaxDecimalRamp ||
        std::fabs(piece.toDecimal) > kMaxDecimalRamp) {
        *error = "a ramp with decimals goes from -1000000000000 to 1000000000000 at most, got " +
                 written;
        return std::nullopt;
    }
    return piece;
}

// A + (B - A) * offset / span, rounded half away from zero; between A and B,
// since offset <= span.
int64_t rampInteger(int64_t from, int64_t to, const Position& at) {
    // In 128 bits, because the distance between two int64_t ends can itself exceed 64 bits, even
    // before it is multiplied by the offset.
    const __int128 scaled = (static_cast<__int128>(to) - from) * at.offsetUs;
    // Rounded up so that an odd span works: with a span of 3, a rest of 1 is a third and must not
    // round away from zero, while a rest of 2 must.
    const __int128 half = at.spanUs / 2 + at.spanUs % 2;  // ceil(span / 2)
    // The division truncates toward zero and the rest has the sign of `scaled`, so at most one of
    // the two corrections applies. From 0 to 10 at offset 1 of 4: scaled 10, step 2, rest 2, half
    // 2, result 3. From 10 to 0 the step is -2, corrected to -3, and the result is 7.
    __int128 step = scaled / at.spanUs;
    const __int128 rest = scaled % at.spanUs;
    if (rest >= half) ++step;
    if (-rest >= half) --step;
    return static_cast<int64_t>(from + step);
}

const char* timeHelp() { return "in milliseconds, or a number followed by ms or s (250ms, 1.5s)"; }

// --- The steps -----------------------------------------------------------

// Emit and set: the text after one blank, as a template.
bool parseText(std::string_view, Words& words, bool repeated, Step& step, std::string* error) {
    std::string_view rest = words.rest();
    if (rest.empty()) {
        return fail(error, step.kind == Step::Kind::Emit ? "emit needs a LINE"
                                                         : "set needs NAME.PROPERTY=VALUE");
    }
    std::string_view text = rest;
    if (step.kind == Step::Kind::Set) {
        // The first '=' ends the key and the first '.' in the key ends the name, so "a.b.c=d=e"
        // sets property "b.c" of "a" to "d=e".
        size_t eq = rest.find('=');
        std::string_view key = rest.substr(0, eq);
        size_t dot = key.find('.');
        if (eq == std::string_view::npos || dot == std::string_view::npos ||
            !isValidName(key.substr(0, dot)) || !isValidProperty(key.substr(dot + 1))) {
            return fail(error, "set needs NAME.PROPERTY=VALUE, got " + quoted(rest));
        }
        step.name = key.substr(0, dot);
        step.property = key.substr(dot + 1);
        // Only the value goes through the template parser; a brace in the key stays as it is
        // written.
        text = rest.substr(eq + 1);
    }
    std::optional<TextTemplate> parsed = TextTemplate::parse(text, error);
    if (!parsed) return false;
    // A step that plays once has no repetition number and no span to fill a placeholder from.
    // Bytes such as {x41} are literal text by now and do not count.
    if (!repeated && parsed->hasPlaceholders()) {
        return fail(error, kRepetitionOnly);
    }
    // Placeholders give ASCII digits: any repetition shows what the bytes are.
    const std::string sample = parsed->expand(Position{});
    if (step.kind == Step::Kind::Emit) {
        if (parsed->empty()) return fail(error, "emit needs a LINE");
        // getline() already splits a file at its raw newlines, so in a loaded scenario one can get
        // here only as {x0a}.
        if (sample.find('\n') != std::string::npos) {
            return fail(error, "an event line cannot hold a newline: it would be two lines");
        }
    } else if (!isValidValue(sample)) {
        // Checked after expansion, so that bytes written one by one are judged together:
        // {xc3}{xa9} is one valid character, {xc3} alone is refused.
        return fail(error, kValueRules);
    }
    step.text = std::move(*parsed);
    return true;
}

// A key pattern: one word, a glob (fnmatch) over "name.property" or over an
// admin command.
std::optional<std::string> parsePattern(Words& words) {
    std::string_view pattern = words.next();
    if (pattern.empty()) return std::nullopt;
    return std::string(pattern);
}

// get|admin PATTERN: which calls a fault applies to.
bool parseCallPattern(Words& words, Step& step) {
    // On false the step may be partly read; the caller gives up the whole line with its own usage
    // text.
    std::string_view call = words.next();
    if (call != "get" && call != "admin") return false;
    std::optional<std::string> pattern = parsePattern(words);
    if (!pattern) return false;
    step.call = call == "get" ? FaultCall::Get : FaultCall::Admin;
    step.pattern = std::move(*pattern);
    return true;
}

bool parseDelay(std::string_view, Words& words, bool, Step& step, std::string* error) {
    constexpr const char* kUsage = "delay takes get|admin PATTERN MS";
    if (!parseCallPattern(words, step)) return fail(error, kUsage);
    std::string_view number = words.next();
    if (number.empty()) return fail(error, kUsage);
    // MS is a bare whole number, unlike the times parseTime() reads: "250ms" is refused here,
    // because the number must reach the end of the word.
    std::optional<int64_t> ms = common::parseBounded<int64_t>(number, 0, common::kMaxSleepMs);
    if (!ms || !words.atEnd()) {
        return fail(error,
                    std::string(kUsage) + ", MS from 0 to " + std::to_string(common::kMaxSleepMs));
    }
    // The upper bound above fits in 32 bits, so the cast loses nothing.
    step.delayMs = static_cast<uint32_t>(*ms);
    return true;
}

bool parseFail(std::string_view, Words& words, bool, Step& step, std::string* error) {
    constexpr const char* kUsage = "fail takes get|admin PATTERN EXCEPTION [MESSAGE]";
    if (!parseCallPattern(words, step)) return fail(error, kUsage);
    std::string_view number = words.next();
    if (number.empty()) return fail(error, kUsage);
    std::optional<int64_t> code = common::parseBounded<int64_t>(number, -127, -1);
    if (!code) {
        return fail(error, std::string(kUsage) +
                               ", EXCEPTION a binder exception code from -1 to -127, got " +
                               quoted(number));
    }
    step.exception = static_cast<int32_t>(*code);
    // Taken verbatim, inner blanks and braces included: a message is no template, so "{n}" in it
    // stays "{n}".
    step.message = words.rest();
    // Relies on parseStep() having set step.line before it calls parseAction().
    if (step.message.empty()) {
        step.message = "failed by the scenario, line " + std::to_string(step.line);
    }
    return true;
}

bool parseNothing(std::string_view verb, Words& words, bool, Step&, std::string* error) {
    // fail() returns false, so the result is true only when nothing but blanks follows the verb.
    return words.atEnd() || fail(error, std::string(verb) + " takes no argument");
}

bool parseNoDescriptor(std::string_view, Words& words, bool, Step&, std::string* error) {
    if (words.next() != "open") return fail(error, "no-descriptor takes open");
    if (!words.atEnd()) return fail(error, "no-descriptor takes nothing after open");
    return true;
}

bool parseExit(std::string_view, Words& words, bool, Step& step, std::string* error) {
    // A missing CODE gives an empty word, which parseBounded() refuses like any bad number.
    std::optional<int64_t> code = common::parseBounded<int64_t>(words.next(), 0, 255);
    if (!code || !words.atEnd()) return fail(error, "exit takes CODE from 0 to 255");
    step.exitCode = static_cast<int>(*code);
    return true;
}

// --- Expectations ----------------------------------------------------------

constexpr const char* kExpectUsage =
    "expect takes set NAME.PROPERTY=VALUE, get NAME.PROPERTY, admin COMMAND or open [NAME], "
    "then [within DURATION]; expect no takes set NAME.PROPERTY[=VALUE], get NAME.PROPERTY or "
    "admin COMMAND, then [until TIME]";

std::string_view trimmed(std::string_view text) {
    const size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    // `start` exists here, so the search from the back finds a byte too, at `start` or behind it.
    return text.substr(start, text.find_last_not_of(kBlanks) + 1 - start);
}

// The last word of `text`, and in `before` what comes before it.
std::string_view lastWord(std::string_view text, std::string_view* before) {
    text = trimmed(text);
    const size_t blank = text.find_last_of(kBlanks);
    // With a single word there is no blank: the word begins at 0 and `before` becomes empty.
    const size_t start = blank == std::string_view::npos ? 0 : blank + 1;
    *before = trimmed(text.substr(0, start));
    return text.substr(start);
}

// Takes a closing "within DURATION" (expect) or "until TIME" (expect no) off
// `subject`, and sets where the window closes.
bool parseWindow(std::string_view* subject, Step& step, std::string* error) {
    std::string_view head, rest;
    // Read from the right, because the subject itself may hold several words. In "sleep 5 within
    // 2s" the time is "2s", the keyword "within", and "sleep 5" is left as the subject.
    const std::string_view time = lastWord(*subject, &rest);
    // The keyword is the last word, so its time is missing. Without this check the keyword would
    // end up as part of the subject.
    if (time == "within" || time == "until") {
        return fail(error, quoted(time) + " needs a " + (time == "within" ? "DURATION" : "TIME"));
    }
    const std::string_view keyword = lastWord(rest, &head);
    // No window was given: the subject stays untouched, surrounding blanks included, and
    // step.expected.endUs keeps its initial value.
    if (keyword != "within" && keyword != "until") return true;
    // Needs expected.forbidden, which parseExpect() therefore settles before it calls this.
    if ((keyword == "until") != step.expected.forbidden) {
        return fail(error, "expect takes within DURATION, expect no takes until TIME");
    }
    *subject = head;
    const bool within = keyword == "within";
    std::optional<int64_t> us =
        parseTime(time, within ? "a DURATION after within" : "a TIME after until", error);
    if (!us) return false;
    if (within && *us == 0) return fail(error, "within needs a DURATION above 0");
    if (!within && *us <= step.atUs) {
        return fail(error, "the until TIME must come after the step's TIME");
    }
    // A duration counts from the step's own time, an until time from the start of the scenario.
    // For a step at 2s, "within 500ms" closes at 2500000 us and "until 5s" at 5000000 us.
    step.expected.endUs = within ? step.atUs + *us : *us;
    return true;
}

bool isOneWord(std::string_view text) {
    return !text.empty() && text.find_first_of(kBlanks) == std::string_view::npos;
}

// set: KEY=VALUE, or KEY alone for expect no.
bool parseExpectedSet(std::string_view subject, ExpectedCall& expected, std::string* error) {
    // Without a '=' the key is the whole subject. Only the key must be one word; the value may
    // hold blanks, but those at its end were trimmed before and have to be written as {x20}.
    const size_t eq = subject.find('=');
    const std::string_view key = subject.substr(0, eq);
    if (!isOneWord(key) || (eq == std::string_view::npos && !expected.forbidden)) {
        return fail(error,
                    std::string(expected.forbidden ? "expect no set needs " : "expect set needs ") +
                        (expected.forbidden ? "NAME.PROPERTY[=VALUE]" : "NAME.PROPERTY=VALUE") +
                        ", got " + quoted(subject));
    }
    expected.pattern = key;
    // KEY alone leaves expected.value unset, which keeps it apart from "KEY=", where the value is
    // an empty string.
    if (eq == std::string_view::npos) return true;
    std::optional<TextTemplate> value = TextTemplate::parse(subject.substr(eq + 1), error);
    if (!value) return false;
    if (value->hasPlaceholders()) {
        return fail(error, kRepetitionOnly);
    }
    expected.value = value->expand(Position{});
    if (!isValidValue(*expected.value)) {
        return fail(error, kValueRules);
    }
    return true;
}

bool parseExpect(std::string_view, Words& words, bool, Step& step, std::string* error) {
    ExpectedCall& expected = step.expected;
    // Saved before any word after the verb is taken, so it holds the expectation as written, with
    // "no" and the window.
    expected.text = words.rest();
    std::string_view call = words.next();
    if (call == "no") {
        expected.forbidden = true;
        call = words.next();
    }
    static constexpr std::pair<std::string_view, ExpectedCall::Call> kCalls[] = {
        {"set", ExpectedCall::Call::Set},
        {"get", ExpectedCall::Call::Get},
        {"admin", ExpectedCall::Call::Admin},
        {"open", ExpectedCall::Call::Open},
    };
    const auto* found = std::find_if(std::begin(kCalls), std::end(kCalls),
                                     [call](const auto& c) { return c.first == call; });
    // "no" goes with every call in the table but open.
    if (found == std::end(kCalls) ||
        (expected.forbidden && found->second == ExpectedCall::Call::Open)) {
        return fail(error, kExpectUsage);
    }
    expected.call = found->second;
    std::string_view subject = words.rest();
    if (!parseWindow(&subject, step, error)) return false;
    // parseWindow() trims the subject only when it takes a window off, so it is trimmed here for
    // the other case.
    subject = trimmed(subject);
    switch (expected.call) {
        case ExpectedCall::Call::Set:
            // Returns directly, as parseExpectedSet() stores the key as the pattern; the
            // assignment after the switch would put KEY=VALUE there.
            return parseExpectedSet(subject, expected, error);
        case ExpectedCall::Call::Get:
            if (!isOneWord(subject)) {
                return fail(error, "expect get needs NAME.PROPERTY, a pattern of one word, got " +
                                       quoted(subject));
            }
            break;
        case ExpectedCall::Call::Admin:
            if (subject.empty()) return fail(error, "expect admin needs a COMMAND");
            // Tests follow the timeline with it: it counts for no expectation.
            if (subject == "scenario")
                return fail(error, "admin scenario counts for no expectation");
            break;
        case ExpectedCall::Call::Open:
            // The NAME may be left out, which leaves an empty pattern.
            if (!subject.empty() && !isOneWord(subject)) {
                return fail(error, "expect open takes one NAME at most, got " + quoted(subject));
            }
            break;
    }
    expected.pattern = subject;
    return true;
}

// Every kind of step: its word, whether an `every` line may repeat it, and
// what reads the rest of its line (after the word; `repeated` for `every`).
struct StepSyntax {
    std::string_view verb;
    Step::Kind kind;
    bool repeatable;
    bool (*parse)(std::string_view verb, Words& words, bool repeated, Step& step,
                  std::string* error);
};

// stepWords() lists the verbs in this order in its messages. A new kind of step needs its row here
// to be recognised, and `repeatable` only if its parser copes with placeholders.
constexpr StepSyntax kStepSyntax[] = {
    {"emit", Step::Kind::Emit, true, parseText},
    {"set", Step::Kind::Set, true, parseText},
    {"delay", Step::Kind::Delay, false, parseDelay},
    {"fail", Step::Kind::Fail, false, parseFail},
    {"close-events", Step::Kind::CloseEvents, false, parseNothing},
    {"no-descriptor", Step::Kind::NoDescriptor, false, parseNoDescriptor},
    {"exit", Step::Kind::Exit, false, parseExit},
    {"clear", Step::Kind::Clear, false, parseNothing},
    {"end", Step::Kind::End, false, parseNothing},
    {"expect", Step::Kind::Expect, false, parseExpect},
};

// "emit, set, ... or end"
const std::string& stepWords() {
    // Built on the first call and kept, so the returned reference stays valid. The last verb is
    // joined with "or", the others with commas.
    static const std::string words = [] {
        std::string out;
        const size_t last = std::size(kStepSyntax) - 1;
        for (size_t i = 0; i <= last; ++i) {
            if (i > 0) out += i == last ? " or " : ", ";
            out += kStepSyntax[i].verb;
        }
        return out;
    }();
    return words;
}

// The step behind `at TIME` or behind the range of an `every` line.
bool parseAction(Words& words, bool repeated, Step& step, std::string* error) {
    std::string_view verb = words.next();
    if (verb.empty()) return fail(error, "expected a step: " + stepWords());
    for (const StepSyntax& syntax : kStepSyntax) {
        if (verb != syntax.verb) continue;
        if (repeated && !syntax.repeatable) {
            return fail(error, "every repeats emit or set, not " + quoted(verb));
        }
        // Must be set before the parser runs: parseText() serves both emit and set and tells them
        // apart by step.kind.
        step.kind = syntax.kind;
        return syntax.parse(verb, words, repeated, step, error);
    }
    return fail(error, "unknown step " + quoted(verb) + ", expected " + stepWords());
}

}  // namespace

// Collects ordinary text, "{{" and byte escapes in `literal` until a real placeholder comes, so
// that neighbours share one piece: "a{{b{n}" becomes the literal "a{b" and a Count. On failure
// `error` is set and the pieces read so far are dropped.
std::optional<TextTemplate> TextTemplate::parse(std::string_view text, std::string* error) {
    TextTemplate out;
    std::string literal;
    auto flush = [&] {
        if (literal.empty()) return;
        Piece piece;
        piece.text = std::move(literal);
        out.mPieces.push_back(std::move(piece));
        // A string that was moved from holds an unspecified text, so it is emptied before it
        // collects the next literal.
        literal.clear();
    };
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '{') {
            literal += text[i++];
            continue;
        }
        // Looked for before the closing brace, so "{{n}" gives the text "{n}"; a '}' without an
        // open placeholder is ordinary text.
        if (i + 1 < text.size() && text[i + 1] == '{') {
            literal += '{';
            i += 2;
            continue;
        }
        size_t close = text.find('}', i);
        if (close == std::string_view::npos) {
            *error =
                "unclosed placeholder " + quoted(text.substr(i)) + ", expected " + kPlaceholders;
            return std::nullopt;
        }
        std::string_view inside = text.substr(i + 1, close - i - 1);
        i = close + 1;
        if (std::optional<char> byte = parseByte(inside)) {
            literal += *byte;
            continue;
        }
        std::optional<Piece> piece = parsePlaceholder(inside, error);
        if (!piece) return std::nullopt;
        // The text in front of the placeholder has to become a piece first, or the two would swap
        // places.
        flush();
        out.mPieces.push_back(std::move(*piece));
    }
    flush();
    return out;
}

bool TextTemplate::hasPlaceholders() const {
    for (const Piece& piece : mPieces) {
        if (piece.kind != Piece::Kind::Literal) return true;
    }
    return false;
}

std::string TextTemplate::expand(const Position& at) const {
    std::string out;
    for (const Piece& piece : mPieces) {
        switch (piece.kind) {
            case Piece::Kind::Literal:
                out += piece.text;
                break;
            case Piece::Kind::Count:
                out += std::to_string(at.n);
                break;
            case Piece::Kind::Ramp:
                if (piece.integral) {
                    out += std::to_string(rampInteger(piece.from, piece.to, at));
                } else {
                    // For a repetition the span is above 0, because parseStep() accepts an until
                    // time only after the from time.
                    const double fraction =
                        static_cast<double>(at.offsetUs) / static_cast<double>(at.spanUs);
                    out += decimalText(piece.fromDecimal +
                                       (piece.toDecimal - piece.fromDecimal) * fraction);
                }
                break;
        }
    }
    return out;
}

uint64_t Step::count() const {
    if (!repeated) return 1;
    // Rounds up, and the until time itself is excluded. From 0 until 1s every 300ms gives (1000000
    // + 299999) / 300000 = 4 repetitions, at 0, 300, 600 and 900 ms; until 900ms gives 3.
    return static_cast<uint64_t>((untilUs - atUs + periodUs - 1) / periodUs);
}

Position Step::positionOf(uint64_t n) const {
    // A step that plays once gets the default position; parseText() has made sure that its text
    // reads nothing from it.
    if (!repeated) return Position{};
    return Position{n, timeOf(n) - atUs, untilUs - atUs};
}

std::optional<int64_t> parseTime(std::string_view text, std::string_view what, std::string* error) {
    const std::string_view written = text;
    auto refuse = [&](std::string why) -> std::optional<int64_t> {
        *error = std::move(why);
        return std::nullopt;
    };
    int64_t unitUs = 1000;
    // Tested before the plain "s", since "250ms" ends in 's' as well. The size checks leave at
    // least one character in front of the unit, so a lone "ms" or "s" is refused as no number.
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        text.remove_suffix(2);
    } else if (text.size() > 1 && text.back() == 's') {
        text.remove_suffix(1);
        unitUs = 1'000'000;
    }
    if (!isDecimal(text, false)) {
        return refuse("expected " + std::string(what) + " " + timeHelp() + ", got " +
                      (written.empty() ? std::string("nothing") : quoted(written)));
    }
    // Exact: whole units, then the fraction's digits down to the
    // microsecond, rounded half up on the first digit below.
    const size_t dot = std::min(text.find('.'), text.size());
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot < text.size() ? text.substr(dot + 1) : std::string_view();
    // Limiting the whole units first keeps the multiplication below from overflowing.
    const std::optional<int64_t> units =
        common::parseBounded<int64_t>(whole, 0, kMaxTimeUs / unitUs);
    bool over = !units;
    int64_t us = units.value_or(0) * unitUs;
    // Each digit is worth a tenth of the one before. For "1.5s", 1000000 plus 5 * 100000 gives
    // 1500000; for "0.0006ms" three zeros are used up and the 6 left over rounds up to 1 us.
    for (int64_t scale = unitUs / 10; !over && scale > 0 && !fraction.empty(); scale /= 10) {
        us += (fraction[0] - '0') * scale;
        fraction.remove_prefix(1);
    }
    if (!fraction.empty() && fraction[0] >= '5') ++us;
    // The fraction or the rounding can still carry a number over the maximum that passed the limit
    // on whole units.
    if (over || us > kMaxTimeUs) {
        return refuse("expected " + std::string(what) + " of at most " + msText(kMaxTimeUs) +
                      " (some 115 days), got " + quoted(written));
    }
    return us;
}

std::optional<Step> parseStep(std::string_view line, size_t number, std::string* error) {
    // An empty result has two meanings, and only `error` tells them apart: left empty, the line
    // was blank or a comment; filled, the line is wrong.
    error->clear();
    Words words(line);
    std::string_view head = words.next();
    if (head.empty() || head[0] == '#') return std::nullopt;

    // Comes after the test for comments, so a comment may hold bytes in any encoding.
    if (std::optional<size_t> bad = common::invalidUtf8At(line)) {
        fail(error, "not valid UTF-8 at byte " + std::to_string(*bad + 1) +
                        "; write a byte meant as such as {xHH}");
        return std::nullopt;
    }
    // Only a raw NUL is refused here; a written {x00} goes on to the rules of its step, where emit
    // takes it and set does not.
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) {
        fail(error,
             "a NUL byte at byte " + std::to_string(nul + 1) + "; write {x00} where one is meant");
        return std::nullopt;
    }

    Step step;
    step.line = number;
    step.source = line;
    // Takes the next word off the line; if there is none, parseTime() says that it got nothing.
    auto time = [&](const char* what) { return parseTime(words.next(), what, error); };

    if (head == "at") {
        std::optional<int64_t> at = time("a TIME");
        if (!at) return std::nullopt;
        step.atUs = *at;
    } else if (head == "every") {
        std::optional<int64_t> period = time("a PERIOD");
        if (!period) return std::nullopt;
        // count() and skipOverdue() divide by the period. A tiny one such as 0.0001ms has been
        // rounded to 0 by now and is refused too.
        if (*period <= 0) {
            fail(error, "the PERIOD of an every line must be above 0");
            return std::nullopt;
        }
        constexpr const char* kUsage = "expected 'every PERIOD from TIME until TIME STEP'";
        if (words.next() != "from") {
            fail(error, kUsage);
            return std::nullopt;
        }
        std::optional<int64_t> from = time("a TIME after from");
        if (!from) return std::nullopt;
        if (words.next() != "until") {
            fail(error, kUsage);
            return std::nullopt;
        }
        std::optional<int64_t> until = time("a TIME after until");
        if (!until) return std::nullopt;
        // Guarantees at least one repetition and a span above 0 for the ramps.
        if (*until <= *from) {
            fail(error, "the until TIME must come after the from TIME");
            return std::nullopt;
        }
        step.repeated = true;
        step.periodUs = *period;
        step.atUs = *from;
        step.untilUs = *until;
    } else if (head == "expect") {
        // Starts over at the beginning of the line, so that parseAction() reads "expect" again,
        // this time as the verb.
        words = Words(line);  // an expect step without a time expects from the start
    } else {
        fail(error,
             "expected 'at TIME STEP', 'every PERIOD from TIME until TIME STEP' or 'expect ...', "
             "got " +
                 quoted(head));
        return std::nullopt;
    }
    if (!parseAction(words, step.repeated, step, error)) return std::nullopt;
    return step;
}

bool loadScenario(std::istream& in, const std::string& source, Scenario* out, std::string* error,
                  const std::function<bool()>& stop) {
    // Steps are appended to what `out` already holds, and after a failure those of the earlier
    // lines remain in it.
    out->source = source;
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (stop && number % kLinesPerStopCheck == 0 && stop()) {
            *error = source + ": stopped at line " + std::to_string(number);
            return false;
        }
        // Drops the '\r' of a CRLF line end; one that belongs to the text is written {cr}.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string why;
        std::optional<Step> step = parseStep(line, number, &why);
        // The message decides, not the missing step, since blank lines and comments give no step
        // either.
        if (!why.empty()) {
            *error = source + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        if (!step) continue;
        out->steps.push_back(std::move(*step));
    }
    // getline() ends the loop in the same way at the end of the input and on a read error; bad()
    // tells the error.
    if (in.bad()) {
        *error = source + ": read error";
        return false;
    }
    return true;
}

bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error,
                      const std::function<bool()>& stop) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return loadScenario(in, path, out, error, stop);
}

bool checkPace(const Scenario& scenario, double speed, std::string* error) {
    char factor[32];
    snprintf(factor, sizeof factor, "%g", speed);
    for (const Step& step : scenario.steps) {
        auto refuse = [&](const std::string& why) {
            return fail(error, scenario.source + ":" + std::to_string(step.line) + ": " + why);
        };
        // The last repetition is the latest a step plays, so checking it covers the others. Times
        // are divided by the speed: at speed 2 a step at 10s plays after 5s.
        const double lastUs = static_cast<double>(step.timeOf(step.count())) / speed;
        if (lastUs > static_cast<double>(kMaxTimeUs)) {
            return refuse(std::string(step.repeated ? "its last repetition" : "the step") +
                          " plays " + msText(lastUs) + " after the start at --speed " + factor +
                          ", over the maximum of " + msText(kMaxTimeUs));
        }
        const double periodUs = static_cast<double>(step.periodUs) / speed;
        if (step.repeated && periodUs < static_cast<double>(kMinPeriodUs)) {
            return refuse("the PERIOD plays every " + msText(periodUs) +
                          (speed == 1 ? std::string() : std::string(" at --speed ") + factor) +
                          ", faster than the " + msText(kMinPeriodUs) +
                          " between repetitions that kivd keeps up with");
        }
    }
    return true;
}

Schedule::Schedule(const Scenario& scenario) : mScenario(scenario) {
    mQueue.reserve(scenario.steps.size());
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        mTotal += step.count();
        // Each step enters with its first repetition only, so the heap grows with the number of
        // steps and not with that of the repetitions, which mTotal adds up.
        mQueue.push_back(Run{step.atUs, i, 1});
    }
    std::make_heap(mQueue.begin(), mQueue.end(), comesLater);
}

// The standard heap keeps its greatest element in front, so calling the later run the greater one
// puts the earliest there. Runs due at the same time keep the order of their steps in the
// scenario.
bool Schedule::comesLater(const Run& a, const Run& b) {
    return a.atUs != b.atUs ? a.atUs > b.atUs : a.step > b.step;
}

void Schedule::push(const Run& run) {
    mQueue.push_back(run);
    std::push_heap(mQueue.begin(), mQueue.end(), comesLater);
}

void Schedule::pop() {
    if (mQueue.empty()) return;
    std::pop_heap(mQueue.begin(), mQueue.end(), comesLater);
    Run run = mQueue.back();
    mQueue.pop_back();
    const Step& step = mScenario.steps[run.step];
    // The step's next repetition takes the place of the one removed; after the last one the step
    // leaves the heap.
    if (run.n < step.count()) push(Run{step.timeOf(run.n + 1), run.step, run.n + 1});
}

uint64_t Schedule::skipOverdue(int64_t nowUs) {
    if (mQueue.empty()) return 0;
    const Run run = mQueue.front();
    const Step& step = mScenario.steps[run.step];
    // An `at` step has no next repetition, nor has the last of an `every`.
    if (run.n >= step.count() || step.timeOf(run.n + 1) > nowUs) return 0;
    // Jumps to the latest repetition already due, which stays in the queue to be played. With a
    // period of 100 ms, repetition 3 due at 200 ms and now at 650 ms, 3 + 450 / 100 gives 7, due
    // at 600 ms, and 4 are reported as skipped. The minimum stops at the last repetition. A next
    // repetition exists here, so the period is not 0.
    const uint64_t latest =
        std::min(step.count(), run.n + static_cast<uint64_t>((nowUs - run.atUs) / step.periodUs));
    // Moves the front run to the back, where it is overwritten and sifted in again; changing it in
    // place would break the heap's order.
    std::pop_heap(mQueue.begin(), mQueue.end(), comesLater);
    mQueue.back() = Run{step.timeOf(latest), run.step, latest};
    std::push_heap(mQueue.begin(), mQueue.end(), comesLater);
    return latest - run.n;
}

void Schedule::skipThrough(const Run& run) {
    // Rebuilt from the scenario, so the result depends on `run` alone and not on what was still
    // queued.
    mQueue.clear();
    for (size_t i = 0; i < mScenario.steps.size(); ++i) {
        const Step& step = mScenario.steps[i];
        // Runs order by (time, step): this step's next run must come after
        // (run.atUs, run.step).
        int64_t bound = i > run.step ? run.atUs : run.atUs + 1;
        uint64_t next = 1;
        if (bound > step.atUs) {
            // The first repetition at or after `bound`, rounding up. With a start of 0 and a
            // period of 100, a bound of 200 gives 1 + 299 / 100 = 3, due at 200, and a bound of
            // 201 gives 4, due at 300. A step that plays once gets 2, which is past its count.
            next = step.repeated ? 1 + static_cast<uint64_t>(
                                           (bound - step.atUs + step.periodUs - 1) / step.periodUs)
                                 : 2;
        }
        // Leaves out the steps that have nothing left to play.
        if (next <= step.count()) mQueue.push_back(Run{step.timeOf(next), i, next});
    }
    std::make_heap(mQueue.begin(), mQueue.end(), comesLater);
}

}  // namespace kivd
