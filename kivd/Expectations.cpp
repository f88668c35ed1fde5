// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Expectations.h"

#include <fnmatch.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "OneLine.h"

namespace kivd {

namespace {

// Settles a scenario's expectations as calls arrive and reports them at the end. The constructor
// copies the expect steps and gives each a judgement at the same index in shared memory. observe()
// moves a pending judgement to met or violated, once. stateAt() derives from the time what a still
// pending one amounts to, without storing it, and status() and finish() both read through it. The
// names here are indexed by State, so their order must follow the enum's.
constexpr const char* kStateNames[] = {"pending", "met", "missed", "violated"};

// With no flags '*' also crosses '/', while '?', '[' and a backslash are special too. An fnmatch
// error counts as no match.
bool globMatches(const std::string& pattern, const std::string& text) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// A value as an expectation names it: '*' matches any text, every other
// byte itself.
bool valueMatches(std::string_view pattern, std::string_view text) {
    // Greedy with one point of return: on a mismatch only the latest star grows. "a*bc" on "abbc"
    // first pairs b with the first b, fails on c, then lets the star take that b and matches.
    size_t p = 0, t = 0;
    size_t starAt = std::string_view::npos, resumeAt = 0;
    while (t < text.size()) {
        // Tested before equality, so a '*' in the pattern stays a wildcard even where the text has
        // a '*' itself.
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;  // the star takes one byte more
            t = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so whatever is left of the pattern after trailing stars has nothing to
    // match.
    return p == pattern.size();
}

// "2.310s": the timeline's time in seconds with three decimals.
std::string secondsText(int64_t us) {
    // Cuts rather than rounds: 2310999 us gives 2310 ms, shown as "2.310s".
    const int64_t ms = us / 1000;
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64 "s", ms / 1000, ms % 1000);
    return text;
}

std::string shown(const std::string& text) { return common::oneLine(shownPrefix(text)); }

}  // namespace

bool checkExitCodes(const Scenario& scenario, std::string* error) {
    const auto isExpect = [](const Step& step) { return step.kind == Step::Kind::Expect; };
    // Without expect steps no verdict is given, so an exit step may use any code.
    if (std::none_of(scenario.steps.begin(), scenario.steps.end(), isExpect)) return true;
    for (const Step& step : scenario.steps) {
        if (step.kind == Step::Kind::Exit && step.exitCode == kExitExpectationsFailed) {
            *error = scenario.source + ":" + std::to_string(step.line) + ": exit code " +
                     std::to_string(kExitExpectationsFailed) + " is the verdict's";
            return false;
        }
    }
    return true;
}

Expectations::Expectations(const Scenario& scenario) : mSource(scenario.source) {
    size_t forbidden = 0;
    for (const Step& step : scenario.steps) {
        if (step.kind != Step::Kind::Expect) continue;
        mSteps.push_back(Expected{step.line, step.atUs, step.expected, nullptr});
        // Adds 0 or 1: only forbidden expectations need room for a call's text.
        forbidden += step.expected.forbidden;
    }
    // mmap refuses a length of zero; mJudged stays null, and no loop over mSteps reaches it.
    if (mSteps.empty()) return;
    const size_t judgements = mSteps.size() * sizeof(Judgement);
    // One mapping holds the judgements first, then a text slot of kCallBytes for each forbidden
    // expectation. A forked child inherits it at the same address, so mJudged and the violation
    // pointers stay valid there.
    void* shared = mmap(nullptr, judgements + forbidden * kCallBytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("kivd: mmap");
        exit(1);
    }
    mJudged = new (shared) Judgement[mSteps.size()];
    char* violations = static_cast<char*>(shared) + judgements;
    for (Expected& expected : mSteps) {
        if (!expected.call.forbidden) continue;
        expected.violation = violations;
        violations += kCallBytes;
    }
}

bool Expectations::matches(const ExpectedCall& expected, const CallRecord& call) {
    switch (expected.call) {
        case ExpectedCall::Call::Set:
            return call.call == CallRecord::Call::SetProperty &&
                   globMatches(expected.pattern, call.name + "." + call.property) &&
                   (!expected.value || (expected.value->find('*') == std::string::npos
                                            ? *expected.value == call.value
                                            : valueMatches(*expected.value, call.value)));
        case ExpectedCall::Call::Get:
            return call.call == CallRecord::Call::GetProperty &&
                   globMatches(expected.pattern, call.name + "." + call.property);
        case ExpectedCall::Call::Admin:
            return call.call == CallRecord::Call::Admin &&
                   globMatches(expected.pattern, call.command);
        case ExpectedCall::Call::Open:
            // An empty pattern stands for any open; as a glob it would match only an empty name.
            return call.call == CallRecord::Call::Open &&
                   (expected.pattern.empty() || globMatches(expected.pattern, call.name));
    }
    return false;
}

std::string Expectations::describe(const CallRecord& call) {
    switch (call.call) {
        case CallRecord::Call::SetProperty:
            return "set " + shown(call.name) + "." + shown(call.property) + "=" + shown(call.value);
        case CallRecord::Call::GetProperty:
            return "get " + shown(call.name) + "." + shown(call.property);
        case CallRecord::Call::Admin:
            return "admin " + shown(call.command);
        case CallRecord::Call::Open:
            return "open " + shown(call.name);
        case CallRecord::Call::Unknown:
            break;
    }
    return "a call";
}

void Expectations::observe(const CallRecord& call) {
    // Without the arguments read, the record's name, property and command are not filled in, and
    // an empty name could match by accident.
    if (mSteps.empty() || !call.argumentsRead) return;
    // Tests follow the timeline with it.
    if (call.call == CallRecord::Call::Admin && call.command == "scenario") return;
    const int64_t atUs = call.timelineUs.value_or(0);
    std::lock_guard<std::mutex> lock(mLock);
    if (mClosed) return;
    // Goes on after a match: one call can settle several expectations.
    for (size_t i = 0; i < mSteps.size(); ++i) {
        const Expected& expected = mSteps[i];
        Judgement& judged = mJudged[i];
        // Only a pending expectation is judged, so the first matching call decides. Both ends of
        // the window count: with endUs 2000000, a call at 2000000 fits and one at 2000001 does
        // not.
        if (judged.state.load() != static_cast<int>(State::Pending) || atUs < expected.fromUs ||
            (expected.call.endUs && atUs > *expected.call.endUs) || !matches(expected.call, call)) {
            continue;
        }
        judged.atUs = atUs;
        judged.pid = call.pid;
        if (expected.call.forbidden) {
            const std::string what = describe(call);
            // Longer texts are cut to 4095 bytes to leave room for the NUL.
            const size_t bytes = std::min(what.size(), kCallBytes - 1);
            memcpy(expected.violation, what.data(), bytes);
            expected.violation[bytes] = '\0';
        }
        // Last: a daemon that ends meanwhile leaves it pending, whole.
        judged.state.store(
            static_cast<int>(expected.call.forbidden ? State::Violated : State::Met));
    }
}

// No `nowUs` means the end of the run, when every window is over. Until then a pending expectation
// without endUs stays pending. Once over, silence is what a forbidden one asked for, so it is met,
// and any other is missed.
Expectations::State Expectations::stateAt(size_t i, std::optional<int64_t> nowUs) const {
    const auto judged = static_cast<State>(mJudged[i].state.load());
    if (judged != State::Pending) return judged;
    const std::optional<int64_t>& endUs = mSteps[i].call.endUs;
    const bool over = !nowUs || (endUs && *nowUs > *endUs);
    if (!over) return State::Pending;
    return mSteps[i].call.forbidden ? State::Met : State::Missed;
}

std::string Expectations::status(int64_t nowUs) const {
    std::string out;
    for (size_t i = 0; i < mSteps.size(); ++i) {
        if (i > 0) out += '\n';
        out += "expect." + std::to_string(mSteps[i].line) + "=" +
               kStateNames[static_cast<int>(stateAt(i, nowUs))];
    }
    return out;
}

int Expectations::finish(FILE* out) {
    {
        // Waits for a judging call in progress. The flag is this process's own, unlike the
        // judgements.
        std::lock_guard<std::mutex> lock(mLock);
        mClosed = true;
    }
    size_t counts[4] = {};
    for (size_t i = 0; i < mSteps.size(); ++i) {
        const Expected& expected = mSteps[i];
        const State state = stateAt(i, std::nullopt);
        ++counts[static_cast<int>(state)];
        std::string how = kStateNames[static_cast<int>(state)];
        // A forbidden expectation is met by no call at all, so it has no time or pid to print.
        if (state == State::Violated || (state == State::Met && !expected.call.forbidden)) {
            how +=
                " at " + secondsText(mJudged[i].atUs) + " by pid " + std::to_string(mJudged[i].pid);
        }
        if (state == State::Violated) how += std::string(" (") + expected.violation + ")";
        fprintf(out, "kivd: expect %s:%zu %s: %s\n", mSource.c_str(), expected.line, how.c_str(),
                expected.call.text.c_str());
    }
    // Pending cannot occur here, since stateAt() got no time. With no expectations both counts are
    // 0 and the verdict passes.
    const bool held = counts[static_cast<int>(State::Missed)] == 0 &&
                      counts[static_cast<int>(State::Violated)] == 0;
    fprintf(out, "kivd: verdict: %zu met, %zu missed, %zu violated: %s\n",
            counts[static_cast<int>(State::Met)], counts[static_cast<int>(State::Missed)],
            counts[static_cast<int>(State::Violated)], held ? "PASS" : "FAIL");
    fflush(out);
    return held ? 0 : kExitExpectationsFailed;
}

}  // namespace kivd
