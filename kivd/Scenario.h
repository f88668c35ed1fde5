// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Scenario files: a timeline of event lines, property writes and faults that
// kivd plays beside its normal service. Pure: parsing and the order of the
// steps, no clock and no binder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivd {

// A text with the placeholders of an `every` line: {n} (the repetition, from
// 1), {ramp A B} (A at the first repetition's time, going linearly to B at
// the end of the range), and {{ for a literal '{'.
class TextTemplate {
public:
    struct Piece {
        enum class Kind { Literal, Count, Ramp } kind = Kind::Literal;
        std::string text;  // Literal
        double from = 0, to = 0;
        bool integral = false;  // Ramp: both ends were integers
    };

    // Fills `error` and returns nothing for an unknown or unclosed placeholder.
    static std::optional<TextTemplate> parse(std::string_view text, std::string* error);

    bool hasPlaceholders() const;
    bool empty() const { return mPieces.empty(); }
    // `n` counts from 1; `fraction` is where the repetition lies in the range,
    // from 0 (its start) towards 1 (its end).
    std::string expand(uint64_t n, double fraction) const;

private:
    std::vector<Piece> mPieces;
};

enum class FaultCall { Get, Admin };

struct Step {
    enum class Kind { Emit, Set, Delay, Fail, CloseEvents, NoDescriptor, Exit, Clear, End };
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

    // Repetitions: 1 for `at`.
    uint64_t count() const;
    int64_t timeOf(uint64_t n) const { return atUs + static_cast<int64_t>(n - 1) * periodUs; }
    // Where repetition `n` lies between `from` and `until`, for ramps.
    double fractionOf(uint64_t n) const;
};

struct Scenario {
    std::vector<Step> steps;
};

// Times: a bare number of milliseconds, or a number followed by "ms" or "s";
// decimals allowed. In microseconds.
std::optional<int64_t> parseTime(std::string_view text);

// Line `number` of a scenario file; a blank or comment line gives an empty
// result and no error.
std::optional<Step> parseStep(std::string_view line, size_t number, std::string* error);

// Reads every step; on the first malformed line stops and fills `error` with
// "SOURCE:LINE: what was expected".
bool loadScenario(std::istream& in, const std::string& source, Scenario* out, std::string* error);
bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// One repetition of one step, at its time.
struct Run {
    int64_t atUs = 0;
    size_t step = 0;  // index into Scenario::steps
    uint64_t n = 1;
};

// The runs of a scenario in the order they play: by time, and steps due at
// the same time in the order of the file.
class Schedule {
public:
    explicit Schedule(const Scenario& scenario);

    std::optional<Run> peek() const;
    void pop();
    // Skips every run up to and including `run`.
    void skipThrough(const Run& run);
    uint64_t total() const { return mTotal; }

private:
    const Scenario& mScenario;
    std::vector<uint64_t> mNext;  // per step, the next repetition; > count() when done
    uint64_t mTotal = 0;
};

}  // namespace kivd
