// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Scenario files: a timeline of event lines, property writes and faults that
// kivd plays beside its normal service. Pure: parsing and the order of the
// steps, no clock and no binder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivd {

// The latest time a scenario may name, and the latest at which a step may
// play once --speed has divided it: 10,000,000,000 ms, some 115 days.
inline constexpr int64_t kMaxTimeUs = 10'000'000'000'000;
// The shortest wall-clock gap between two repetitions of an `every` line
// that kivd keeps up with (each repetition logs a line and writes its event).
inline constexpr int64_t kMinPeriodUs = 100;

// Where repetition `n` of a step lies in its range: `offsetUs` after its
// start, of a range `spanUs` long (1 for `at` steps).
struct Position {
    uint64_t n = 1;
    int64_t offsetUs = 0;
    int64_t spanUs = 1;
};

// A text with the placeholders of an `every` line: {n} (the repetition, from
// 1), {ramp A B} (A at the first repetition's time, going linearly to B at
// the end of the range); in any line {{ for a literal '{', and {cr} or {xHH}
// for a byte that the file would not carry as it is.
class TextTemplate {
public:
    struct Piece {
        enum class Kind { Literal, Count, Ramp } kind = Kind::Literal;
        std::string text;       // Literal
        bool integral = false;  // Ramp: both ends were integers, exact in from/to
        int64_t from = 0, to = 0;
        double fromDecimal = 0, toDecimal = 0;  // Ramp, not integral
    };

    // Fills `error` and returns nothing for an unknown or unclosed
    // placeholder, or a ramp end out of range.
    static std::optional<TextTemplate> parse(std::string_view text, std::string* error);

    bool hasPlaceholders() const;
    bool empty() const { return mPieces.empty(); }
    std::string expand(const Position& at) const;

private:
    std::vector<Piece> mPieces;
};

enum class FaultCall { Get, Admin };

// An expect step: a call that a client must make from the step's time on
// (within a window, or before the end), or, `forbidden` (expect no), must
// not make from then until a time or the end. Judged by kivd as calls come.
struct ExpectedCall {
    enum class Call { Set, Get, Admin, Open };
    Call call = Call::Get;
    bool forbidden = false;
    // A glob (fnmatch) over "name.property" for set and get, over the
    // command text for admin, over the name for open; empty: any open.
    std::string pattern;
    // set: the value, matched exactly unless it holds '*', which matches
    // any text; none: any value.
    std::optional<std::string> value;
    // On the timeline's clock, where the window closes (inclusive): the
    // step's time and `within`, or `until`; none: at the end.
    std::optional<int64_t> endUs;
    std::string text;  // the step as written after "expect "
};

struct Step {
    enum class Kind { Emit, Set, Delay, Fail, CloseEvents, NoDescriptor, Exit, Clear, End, Expect };
    Kind kind = Kind::Emit;
    size_t line = 0;     // in the file, from 1
    std::string source;  // the line as written

    int64_t atUs = 0;  // `at`, or `every`'s `from`
    bool repeated = false;
    int64_t periodUs = 0;  // every
    int64_t untilUs = 0;   // every: exclusive

    TextTemplate text;  // Emit: the line; Set: the value
    std::string name, property;

    FaultCall call = FaultCall::Get;
    std::string pattern;  // glob over "name.property" or the admin command
    uint32_t delayMs = 0;
    int32_t exception = 0;
    std::string message;

    int exitCode = 0;

    ExpectedCall expected;  // Expect

    // Repetitions: 1 for `at`.
    uint64_t count() const;
    int64_t timeOf(uint64_t n) const { return atUs + static_cast<int64_t>(n - 1) * periodUs; }
    Position positionOf(uint64_t n) const;
};

struct Scenario {
    std::string source;  // the file's name, for messages
    std::vector<Step> steps;
};

// Times and durations: a bare number of milliseconds, or a number followed by
// "ms" or "s"; decimals allowed, rounded to the microsecond; at most
// kMaxTimeUs. In microseconds; otherwise fills `error` with what was expected
// (`what`, such as "a TIME") and what came.
std::optional<int64_t> parseTime(std::string_view text, std::string_view what, std::string* error);

// Line `number` of a scenario file; a blank or comment line gives an empty
// result and no error.
std::optional<Step> parseStep(std::string_view line, size_t number, std::string* error);

// Reads every step; on the first malformed line stops and fills `error` with
// "SOURCE:LINE: what was expected". `stop`, when given, is asked every few
// lines: once it says so, loading ends there and fails.
bool loadScenario(std::istream& in, const std::string& source, Scenario* out, std::string* error,
                  const std::function<bool()>& stop = {});
bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error,
                      const std::function<bool()>& stop = {});

// Whether the scenario can play at `speed` (which divides its times): every
// step within kMaxTimeUs of the start, and the repetitions of every `every`
// line at least kMinPeriodUs apart; otherwise "SOURCE:LINE: why" in `error`.
bool checkPace(const Scenario& scenario, double speed, std::string* error);

// One repetition of one step, at its time.
struct Run {
    int64_t atUs = 0;
    size_t step = 0;  // index into Scenario::steps
    uint64_t n = 1;
};

// The runs of a scenario in the order they play: by time, and steps due at
// the same time in the order of the file. A queue that holds the next run of
// each step: taking a run costs O(log steps).
class Schedule {
public:
    explicit Schedule(const Scenario& scenario);

    // The next run; null once all have been taken.
    const Run* next() const { return mQueue.empty() ? nullptr : &mQueue.front(); }
    // Takes the next run, and queues its step's next repetition.
    void pop();
    // When the next run is a repetition of an `every` line whose following
    // repetition is due by `nowUs` as well, moves it on to the latest one due
    // by then (still behind every run due before that one) and returns how
    // many repetitions it passed over; otherwise 0. An `at` step is never
    // passed over.
    uint64_t skipOverdue(int64_t nowUs);
    // Skips every run up to and including `run`.
    void skipThrough(const Run& run);
    uint64_t total() const { return mTotal; }

private:
    static bool comesLater(const Run& a, const Run& b);
    void push(const Run& run);

    const Scenario& mScenario;
    std::vector<Run> mQueue;  // a heap, the earliest run in front
    uint64_t mTotal = 0;
};

}  // namespace kivd
