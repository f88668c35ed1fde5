// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivd's verdict: at its end it prints a line for each expectation, then
// the closing line, among its other lines on standard output:
//
//     kivd: expect FILE:LINE met at 2.310s by pid 4242: STEP
//     kivd: expect FILE:LINE met: STEP          (an "expect no" that held)
//     kivd: expect FILE:LINE missed: STEP
//     kivd: expect FILE:LINE violated at 3.100s by pid 4242 (CALL): STEP
//     kivd: verdict: 1 met, 1 missed, 1 violated: FAIL
//
// FILE, STEP and CALL are texts of others and may hold ": " themselves;
// only the words between them are kivd's own.
#include <kivc/testkit.h>

#include <cctype>
#include <cstdlib>

namespace kivc {
namespace testkit {

namespace {

constexpr std::string_view kExpectation = "kivd: expect ";
constexpr std::string_view kClosing = "kivd: verdict: ";

struct BadLine {
    std::string why;
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Consumes `word` at the start of `*text`.
bool take(std::string_view* text, std::string_view word) {
    if (!startsWith(*text, word)) return false;
    text->remove_prefix(word.size());
    return true;
}

// Consumes a decimal number at the start of `*text`.
bool takeNumber(std::string_view* text, long* out) {
    size_t digits = 0;
    while (digits < text->size() && isdigit(static_cast<unsigned char>((*text)[digits]))) {
        ++digits;
    }
    if (digits == 0 || digits > 9) return false;
    *out = strtol(std::string(text->substr(0, digits)).c_str(), nullptr, 10);
    text->remove_prefix(digits);
    return true;
}

// Consumes "SECONDS.MMMs by pid PID".
void takeWhen(std::string_view* text, Expectation* out) {
    long seconds = 0, millis = 0, pid = 0;
    bool ok = takeNumber(text, &seconds) && take(text, ".");
    const size_t beforeMillis = text->size();
    ok = ok && takeNumber(text, &millis) && beforeMillis - text->size() == 3 &&
         take(text, "s by pid ") && takeNumber(text, &pid);
    if (!ok) throw BadLine{"no 'SECONDS.MMMs by pid PID'"};
    out->at = static_cast<double>(seconds) + static_cast<double>(millis) / 1000;
    out->pid = pid;
}

// What follows FILE: ":LINE " and a state; the first place in `rest` where
// that stands is where FILE ends.
size_t fileEnd(std::string_view rest) {
    for (size_t colon = rest.find(':'); colon != std::string_view::npos;
         colon = rest.find(':', colon + 1)) {
        std::string_view after = rest.substr(colon + 1);
        long line;
        if (colon > 0 && takeNumber(&after, &line) &&
            (startsWith(after, " met at ") || startsWith(after, " met: ") ||
             startsWith(after, " missed: ") || startsWith(after, " violated at "))) {
            return colon;
        }
    }
    return std::string_view::npos;
}

Expectation readExpectation(std::string_view line) {
    Expectation e;
    e.text = line;
    std::string_view rest = line.substr(kExpectation.size());
    const size_t end = fileEnd(rest);
    if (end == std::string_view::npos) throw BadLine{"no FILE:LINE met, missed or violated"};
    e.file = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    long number = 0;
    takeNumber(&rest, &number);
    e.line = static_cast<int>(number);
    if (take(&rest, " met at ")) {
        e.state = Expectation::State::kMet;
        takeWhen(&rest, &e);
        if (!take(&rest, ": ")) throw BadLine{"no ': ' before the step"};
    } else if (take(&rest, " met: ")) {
        e.state = Expectation::State::kMet;
    } else if (take(&rest, " missed: ")) {
        e.state = Expectation::State::kMissed;
    } else {
        take(&rest, " violated at ");
        e.state = Expectation::State::kViolated;
        takeWhen(&rest, &e);
        // The call is a client's text and may hold anything; the step,
        // written by the test, is taken to hold no "): ".
        const size_t close = take(&rest, " (") ? rest.rfind("): ") : std::string_view::npos;
        if (close == std::string_view::npos) throw BadLine{"no (CALL): before the step"};
        e.call = rest.substr(0, close);
        rest.remove_prefix(close + 3);
    }
    if (rest.empty()) throw BadLine{"no step"};
    e.step = rest;
    return e;
}

// "N met, N missed, N violated: PASS|FAIL"
void readClosing(std::string_view rest, Verdict* verdict) {
    long met = 0, missed = 0, violated = 0;
    if (!takeNumber(&rest, &met) || !take(&rest, " met, ") || !takeNumber(&rest, &missed) ||
        !take(&rest, " missed, ") || !takeNumber(&rest, &violated) || !take(&rest, " violated: ")) {
        throw BadLine{"not 'N met, N missed, N violated: PASS|FAIL'"};
    }
    if (rest != "PASS" && rest != "FAIL") throw BadLine{"ends in neither PASS nor FAIL"};
    verdict->passed = rest == "PASS";
    int counted[3] = {0, 0, 0};
    for (const Expectation& e : verdict->expectations) ++counted[static_cast<int>(e.state)];
    if (counted[0] != met || counted[1] != missed || counted[2] != violated) {
        throw BadLine{"its counts are not those of the expectation lines above it"};
    }
    if (verdict->passed != (missed == 0 && violated == 0)) {
        throw BadLine{"says " + std::string(rest) + " of these counts"};
    }
    verdict->met = static_cast<int>(met);
    verdict->missed = static_cast<int>(missed);
    verdict->violated = static_cast<int>(violated);
    verdict->found = true;
}

}  // namespace

Verdict readVerdict(std::string_view output) {
    Verdict verdict;
    size_t lineNumber = 0;
    for (size_t begin = 0; begin < output.size();) {
        size_t end = output.find('\n', begin);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(begin, end - begin);
        begin = end + 1;
        ++lineNumber;
        const bool expectation = startsWith(line, kExpectation);
        if (!expectation && !startsWith(line, kClosing)) continue;
        try {
            if (verdict.found) throw BadLine{"comes after the closing verdict line"};
            if (expectation) {
                verdict.expectations.push_back(readExpectation(line));
            } else {
                readClosing(line.substr(kClosing.size()), &verdict);
            }
        } catch (const BadLine& bad) {
            throw Error("kivd's output, line " + std::to_string(lineNumber) + ": " + bad.why +
                        ": " + std::string(line));
        }
    }
    if (!verdict.found && !verdict.expectations.empty()) {
        throw Error("kivd's output has expectation lines but no closing verdict line");
    }
    return verdict;
}

}  // namespace testkit
}  // namespace kivc
