// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "AdminCommands.h"
#include "Properties.h"

namespace kivd {

namespace {

constexpr std::string_view kBlanks = " \t";
// Far below 2^53, so the double that parseTime calculates with can hold each whole microsecond up
// to this limit.
constexpr int64_t kMaxTimeUs = 10'000'000'000'000;  // some 115 days
constexpr const char* kSteps =
    "emit, set, delay, fail, close-events, no-descriptor, exit, clear or end";
constexpr const char* kPlaceholders = "{n}, {ramp A B}, or {{ for a literal '{'";

// Splits a line into words on blanks; `rest()` is the text behind the blank
// that follows the last word taken, verbatim, so that event lines and
// messages keep their own blanks.
class Words {
public:
    // Keeps a view, not a copy: the line must outlive this object and the words taken from it.
    explicit Words(std::string_view line) : mLine(line) {}

    // Leaves mPos on the blank behind the word, or at the end of the line; rest() relies on this.
    // An empty result means that no word is left.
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

    // Skips exactly one blank: with two blanks after "emit", the second one becomes the first byte
    // of the event line.
    std::string_view rest() const {
        return mPos < mLine.size() ? mLine.substr(mPos + 1) : std::string_view();
    }

    bool atEnd() const { return mLine.find_first_not_of(kBlanks, mPos) == std::string_view::npos; }

private:
    std::string_view mLine;
    size_t mPos = 0;
};

// Sets the error and returns the empty result in one go, so that a parser can end with `return
// fail(...)`.
std::optional<Step> fail(std::string* error, std::string why) {
    *error = std::move(why);
    return std::nullopt;
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// Optional '-', digits, optional '.' and digits.
bool isDecimal(std::string_view text, bool allowSign) {
    // A '.' needs a digit on both sides, so ".5" and "5." are refused, and so is a lone "-".
    // Exponents, "inf" and "nan", which std::stod would take, do not get through either.
    size_t i = 0;
    if (allowSign && !text.empty() && text[0] == '-') i = 1;
    size_t digits = 0, dots = 0;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && dots == 0 && digits > 0) {
            ++dots;
        } else {
            return false;
        }
    }
    return digits > 0 && text.back() != '.';
}

// The limit of 12 characters keeps the number well inside int64_t, so std::stoll cannot throw for
// its size. A '-' is accepted only when the range reaches below zero.
std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max) {
    if (text.empty() || text.size() > 12 || !isDecimal(text, min < 0) ||
        text.find('.') != std::string_view::npos) {
        return std::nullopt;
    }
    int64_t value = std::stoll(std::string(text));
    if (value < min || value > max) return std::nullopt;
    return value;
}

// "n" must stand alone without blanks, while the words of a ramp may have extra blanks between
// them. An empty result means an unknown placeholder; the caller words the error.
std::optional<TextTemplate::Piece> parsePlaceholder(std::string_view inside) {
    TextTemplate::Piece piece;
    if (inside == "n") {
        piece.kind = TextTemplate::Piece::Kind::Count;
        return piece;
    }
    Words words(inside);
    if (words.next() != "ramp") return std::nullopt;
    std::string_view a = words.next(), b = words.next();
    if (!words.atEnd() || !isDecimal(a, true) || !isDecimal(b, true)) return std::nullopt;
    piece.kind = TextTemplate::Piece::Kind::Ramp;
    piece.from = std::stod(std::string(a));
    piece.to = std::stod(std::string(b));
    // The way the bounds are written picks the output: {ramp 0 10} gives whole numbers, {ramp 0.0
    // 10} up to three decimals.
    piece.integral = a.find('.') == std::string_view::npos && b.find('.') == std::string_view::npos;
    return piece;
}

// Whole numbers round half away from zero, so 12.5 becomes "13". Others lose their trailing zeros:
// "1.500" becomes "1.5", and "2.000" first "2." and then "2".
std::string formatNumber(double value, bool integral) {
    if (integral) return std::to_string(std::llround(value));
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.3f", value);
    std::string text(buffer);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    // A small negative such as -0.0004 prints as "-0.000" and is trimmed to "-0".
    if (text == "-0") text = "0";
    return text;
}

const char* timeHelp() { return "milliseconds, or a number followed by ms or s (250ms, 1.5s)"; }

// The step behind `at TIME` or behind the range of an `every` line.
std::optional<Step> parseAction(Words& words, bool repeated, Step step, std::string* error) {
    // `step` arrives with its times and source line filled in; this adds the kind and the
    // arguments. `words` stands right behind the time part, so the next word is the verb.
    std::string_view verb = words.next();
    if (verb.empty()) return fail(error, std::string("expected a step: ") + kSteps);

    if (verb == "emit" || verb == "set") {
        std::string_view rest = words.rest();
        if (rest.empty()) {
            return fail(error,
                        verb == "emit" ? "emit needs a LINE" : "set needs NAME.PROPERTY=VALUE");
        }
        std::string_view text = rest;
        if (verb == "set") {
            step.kind = Step::Kind::Set;
            size_t eq = rest.find('=');
            // Without a '=' the key is the whole rest, and the test below refuses it. That test
            // looks for the '.' before it cuts the key there.
            std::string_view key = rest.substr(0, eq);
            size_t dot = key.find('.');
            if (eq == std::string_view::npos || dot == std::string_view::npos ||
                !isValidName(key.substr(0, dot)) || !isValidProperty(key.substr(dot + 1))) {
                return fail(error, "set needs NAME.PROPERTY=VALUE, got " + quoted(rest));
            }
            step.name = key.substr(0, dot);
            step.property = key.substr(dot + 1);
            // Only the value goes through the template parser; braces in the name or property stay
            // as written.
            text = rest.substr(eq + 1);
        } else {
            step.kind = Step::Kind::Emit;
        }
        std::string why;
        std::optional<TextTemplate> parsed = TextTemplate::parse(text, &why);
        if (!parsed) return fail(error, why);
        // A single run has no count or range to fill in. An escaped "{{" has become literal text
        // by now and is not refused.
        if (!repeated && parsed->hasPlaceholders()) {
            return fail(error, "{n} and {ramp A B} belong to every lines; write {{ for a '{'");
        }
        if (step.kind == Step::Kind::Emit && parsed->empty()) {
            return fail(error, "emit needs a LINE");
        }
        step.text = std::move(*parsed);
        return step;
    }

    // The verbs below take effect once, at a set time, so they are refused here before their
    // arguments are read.
    if (repeated) {
        return fail(error, "every repeats emit or set, not " + quoted(verb));
    }

    if (verb == "delay" || verb == "fail") {
        const bool isDelay = verb == "delay";
        const char* usage = isDelay ? "delay takes get|admin PATTERN MS"
                                    : "fail takes get|admin PATTERN EXCEPTION [MESSAGE]";
        std::string_view call = words.next();
        std::string_view pattern = words.next();
        std::string_view number = words.next();
        // A missing word comes back empty, so testing the last one also catches a line that ends
        // early.
        if ((call != "get" && call != "admin") || pattern.empty() || number.empty()) {
            return fail(error, usage);
        }
        step.call = call == "get" ? FaultCall::Get : FaultCall::Admin;
        step.pattern = pattern;
        if (isDelay) {
            step.kind = Step::Kind::Delay;
            std::optional<int64_t> ms = parseInteger(number, 0, kMaxSleepMs);
            if (!ms || !words.atEnd()) {
                return fail(error,
                            std::string(usage) + ", MS from 0 to " + std::to_string(kMaxSleepMs));
            }
            step.delayMs = static_cast<uint32_t>(*ms);
        } else {
            step.kind = Step::Kind::Fail;
            // Zero is out of range because binder uses exception code 0 for "no exception", which
            // would not be a failure.
            std::optional<int64_t> code = parseInteger(number, -127, -1);
            if (!code) {
                return fail(error, std::string(usage) +
                                       ", EXCEPTION a binder exception code from -1 to -127, got " +
                                       quoted(number));
            }
            step.exception = static_cast<int32_t>(*code);
            // The message is taken verbatim, with its inner blanks. When nothing follows the code,
            // the default names the scenario line, so that a client's error leads back to the
            // step.
            step.message = words.rest();
            if (step.message.empty()) {
                step.message = "failed by the scenario, line " + std::to_string(step.line);
            }
        }
        return step;
    }

    struct Plain {
        std::string_view verb;
        Step::Kind kind;
        std::string_view argument;  // a fixed word that must follow, if any
    };
    // Steps without values of their own: a new one needs a row here and a word in kSteps, which
    // the error messages list.
    static constexpr Plain kPlain[] = {
        {"close-events", Step::Kind::CloseEvents, {}},
        {"no-descriptor", Step::Kind::NoDescriptor, "open"},
        {"clear", Step::Kind::Clear, {}},
        {"end", Step::Kind::End, {}},
    };
    for (const Plain& plain : kPlain) {
        if (verb != plain.verb) continue;
        // A word is taken only when the row asks for one; otherwise it is left for the atEnd()
        // test to refuse.
        if (!plain.argument.empty() && words.next() != plain.argument) {
            return fail(error, std::string(verb) + " takes " + std::string(plain.argument));
        }
        if (!words.atEnd()) {
            return fail(error,
                        std::string(verb) + (plain.argument.empty() ? " takes no argument"
                                                                    : " takes nothing after open"));
        }
        step.kind = plain.kind;
        return step;
    }

    if (verb == "exit") {
        // A parent process sees only the low eight bits of an exit status, so a larger code would
        // arrive changed. A missing CODE is an empty word, which parseInteger refuses.
        std::optional<int64_t> code = parseInteger(words.next(), 0, 255);
        if (!code || !words.atEnd()) return fail(error, "exit takes CODE from 0 to 255");
        step.kind = Step::Kind::Exit;
        step.exitCode = static_cast<int>(*code);
        return step;
    }
    return fail(error, "unknown step " + quoted(verb) + ", expected " + kSteps);
}

}  // namespace

// Literal text collects in `literal` until a placeholder or the end of the text: "a{{b{n}" gives
// the literal "a{b" and then a count. A '}' outside a placeholder is ordinary text.
std::optional<TextTemplate> TextTemplate::parse(std::string_view text, std::string* error) {
    TextTemplate out;
    std::string literal;
    auto flush = [&] {
        if (literal.empty()) return;
        Piece piece;
        piece.text = std::move(literal);
        out.mPieces.push_back(std::move(piece));
        // A string that was moved from has an unspecified content, so it is cleared before it
        // collects the next literal.
        literal.clear();
    };
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '{') {
            literal += text[i++];
            continue;
        }
        // Must come before the search for '}', or "{{" would be read as the start of a
        // placeholder.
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
        std::optional<Piece> piece = parsePlaceholder(text.substr(i + 1, close - i - 1));
        if (!piece) {
            *error = "unknown placeholder " + quoted(text.substr(i, close - i + 1)) +
                     ", expected " + kPlaceholders;
            return std::nullopt;
        }
        // The literal before the placeholder goes in first, which keeps the pieces in text order
        // for expand.
        flush();
        out.mPieces.push_back(std::move(*piece));
        i = close + 1;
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

// `fraction` is how far the run lies into its range: {ramp 10 20} at 0.25 gives 12.5, printed as
// "13" because both bounds are whole.
std::string TextTemplate::expand(uint64_t n, double fraction) const {
    std::string out;
    for (const Piece& piece : mPieces) {
        switch (piece.kind) {
            case Piece::Kind::Literal:
                out += piece.text;
                break;
            case Piece::Kind::Count:
                out += std::to_string(n);
                break;
            case Piece::Kind::Ramp:
                out +=
                    formatNumber(piece.from + (piece.to - piece.from) * fraction, piece.integral);
                break;
        }
    }
    return out;
}

// Rounds up, as the first run is at atUs and untilUs itself is excluded. Every 300ms from 0 until
// 1s gives 4 runs (0, 300, 600, 900ms); until 900ms gives 3. parseStep ensures a period above 0
// and a range that is not empty, so there is at least one run.
uint64_t Step::count() const {
    if (!repeated) return 1;
    return static_cast<uint64_t>((untilUs - atUs + periodUs - 1) / periodUs);
}

// The last run comes before untilUs, so the fraction stays below 1: with the four runs of 300ms in
// 1s it ends at 0.9. A single step has no range to divide by.
double Step::fractionOf(uint64_t n) const {
    if (!repeated) return 0;
    return static_cast<double>(timeOf(n) - atUs) / static_cast<double>(untilUs - atUs);
}

std::optional<int64_t> parseTime(std::string_view text) {
    double unitUs = 1000;
    // "ms" is tested first because it ends in 's' too. A bare number counts as milliseconds: "250"
    // and "250ms" give 250000, "1.5s" gives 1500000. A unit without a number is left for isDecimal
    // to refuse.
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        text.remove_suffix(2);
    } else if (text.size() > 1 && text.back() == 's') {
        text.remove_suffix(1);
        unitUs = 1'000'000;
    }
    // Signs are refused, so no time is negative.
    if (text.size() > 20 || !isDecimal(text, false)) return std::nullopt;
    double value = std::stod(std::string(text)) * unitUs;
    if (value > static_cast<double>(kMaxTimeUs)) return std::nullopt;
    return std::llround(value);
}

std::optional<Step> parseStep(std::string_view line, size_t number, std::string* error) {
    // An empty result has two meanings: with `error` still empty the line is blank or a comment,
    // otherwise it is refused. The caller tells them apart by `error`, so old text must not remain
    // in it.
    error->clear();
    Words words(line);
    std::string_view head = words.next();
    if (head.empty() || head[0] == '#') return std::nullopt;

    Step step;
    step.line = number;
    step.source = line;
    // Takes the next word as a time and fills `error` when it is not one, so the callers below
    // just return. `what` names the expected part in the message.
    auto time = [&](const char* what) -> std::optional<int64_t> {
        std::string_view word = words.next();
        std::optional<int64_t> us = parseTime(word);
        if (!us) {
            *error = std::string("expected ") + what + " in " + timeHelp() + ", got " +
                     (word.empty() ? std::string("nothing") : quoted(word));
        }
        return us;
    };

    if (head == "at") {
        std::optional<int64_t> at = time("a TIME");
        if (!at) return std::nullopt;
        step.atUs = *at;
        return parseAction(words, false, std::move(step), error);
    }
    if (head == "every") {
        std::optional<int64_t> period = time("a PERIOD");
        if (!period) return std::nullopt;
        // Also catches a period that rounds to nothing: "0.0004ms" is 0.4 microseconds and becomes
        // 0. Step::count divides by the period.
        if (*period <= 0) return fail(error, "the PERIOD of an every line must be above 0");
        if (words.next() != "from") {
            return fail(error, "expected 'every PERIOD from TIME until TIME STEP'");
        }
        std::optional<int64_t> from = time("a TIME after from");
        if (!from) return std::nullopt;
        if (words.next() != "until") {
            return fail(error, "expected 'every PERIOD from TIME until TIME STEP'");
        }
        std::optional<int64_t> until = time("a TIME after until");
        if (!until) return std::nullopt;
        // Step::fractionOf divides by the length of this range, so it must not be zero.
        if (*until <= *from) return fail(error, "the until TIME must come after the from TIME");
        step.repeated = true;
        step.periodUs = *period;
        step.atUs = *from;
        step.untilUs = *until;
        return parseAction(words, true, std::move(step), error);
    }
    return fail(error, "expected 'at TIME STEP' or 'every PERIOD from TIME until TIME STEP', got " +
                           quoted(head));
}

// Steps stay in file order, whatever their times; Schedule finds the next one due. After a
// failure, `out` keeps the steps read before the bad line.
bool loadScenario(std::istream& in, const std::string& source, Scenario* out, std::string* error) {
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string why;
        std::optional<Step> step = parseStep(line, number, &why);
        // `why` decides, not `step`: a comment line gives no step either, but is no error.
        if (!why.empty()) {
            *error = source + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        if (!step) continue;
        out->steps.push_back(std::move(*step));
    }
    if (in.bad()) {
        *error = source + ": read error";
        return false;
    }
    return true;
}

bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return loadScenario(in, path, out, error);
}

Schedule::Schedule(const Scenario& scenario)
    : mScenario(scenario), mNext(scenario.steps.size(), 1) {
    // mNext holds for each step the number of its next run, counted from 1; mTotal adds up the
    // runs of the whole scenario.
    for (const Step& step : scenario.steps) mTotal += step.count();
}

// Looks through all steps for the earliest run still to come, without changing anything. Empty
// once every step has used up its runs.
std::optional<Run> Schedule::peek() const {
    std::optional<Run> best;
    for (size_t i = 0; i < mNext.size(); ++i) {
        const Step& step = mScenario.steps[i];
        if (mNext[i] > step.count()) continue;
        int64_t at = step.timeOf(mNext[i]);
        // The strict '<' lets the step that stands first in the file win when two are due at the
        // same time. skipThrough relies on the same order.
        if (!best || at < best->atUs) best = Run{at, i, mNext[i]};
    }
    return best;
}

// Moves past the run that peek returns now, as both use the same search; does nothing when no run
// is left.
void Schedule::pop() {
    if (std::optional<Run> run = peek()) ++mNext[run->step];
}

// Puts the schedule right behind `run`, as if it and all runs before it had been popped. The
// positions are calculated from the times alone, not from where they stood.
void Schedule::skipThrough(const Run& run) {
    for (size_t i = 0; i < mNext.size(); ++i) {
        const Step& step = mScenario.steps[i];
        // Runs order by (time, step): this step's next run must come after
        // (run.atUs, run.step).
        int64_t bound = i > run.step ? run.atUs : run.atUs + 1;
        // The step's first run is still to come. This also keeps the subtraction below from going
        // negative.
        if (bound <= step.atUs) {
            mNext[i] = 1;
        } else if (!step.repeated) {
            // One past the single run, so that peek passes over the step.
            mNext[i] = 2;
        } else {
            // The first run at or after `bound`, rounded up. With runs every 300ms from 0 and
            // `run` at 300ms, this step or an earlier one has a bound of 300001 and goes on with
            // run 3 at 600ms; a later step has 300000 and still gets run 2 at 300ms. A result
            // above count() means the step is finished.
            mNext[i] =
                1 + static_cast<uint64_t>((bound - step.atUs + step.periodUs - 1) / step.periodUs);
        }
    }
}

}  // namespace kivd
