// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// plot: what a scenario (or a recording, which is one) shows over time, and
// the commands and data that gnuplot draws it from. Pure, like Command.h.
//
// Nothing read from the file ever becomes a gnuplot command: gnuplot expands
// backquotes and macros in its command lines, strings included, and has
// system(). Keys, values and labels reach it only in the data, as text fields
// that its data reader takes as they are once escaped for it (plotText, and
// backslashes doubled); the commands hold only fixed words and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Scenario.h"

namespace kiv {

// The most a picture holds: the first kMaxPlotSteps runs of the steps, in
// the order they play (each repetition of an `every` line counts), and the
// numbers of the first kMaxPlotKeys keys; it says what it left out.
inline constexpr uint64_t kMaxPlotSteps = 100000;
inline constexpr size_t kMaxPlotKeys = 16;
// Labels longer than this many characters are cut, with "..." after them.
inline constexpr size_t kMaxLabelChars = 48;
// The rows of labels under the panels, taken in turn, so that marks close
// in time do not write over each other.
inline constexpr int kMarkRows = 3;

struct PlotPoint {
    int64_t atUs;
    double value;
};

// A key's numbers: the value of each event line or set of that key that is
// a number as a whole.
struct PlotSeries {
    std::string key;
    std::vector<PlotPoint> points;
};

struct PlotMark {
    int64_t atUs;
    int row;  // of its label, from 0
    std::string text;
};

struct Plot {
    std::vector<PlotSeries> series;  // in the order the keys first come
    std::vector<PlotMark> events;    // event lines and sets whose value is no number
    std::vector<PlotMark> faults;    // delay, fail, no-descriptor, close-events, clear, exit
    int64_t endUs = 0;               // the end step, else the last step drawn
    uint64_t stepsTotal = 0;         // runs of the whole file
    uint64_t stepsDrawn = 0;         // up to the end step and kMaxPlotSteps
    bool cut = false;                // steps were left out for kMaxPlotSteps
    size_t keysTotal = 0;            // keys with numbers, those past kMaxPlotKeys included

    size_t points() const;
};

// Plays the scenario's timeline without a clock, up to its end step.
Plot plotOf(const kivd::Scenario& scenario);

// What was left out, for the picture's title and kiv's answer; empty when
// nothing was.
std::string plotLimits(const Plot& plot);

enum class ImageFormat { Svg, Png };

// The data file, read by gnuplot as /dev/fd/3: one block per series (its key
// as a column header, then "seconds<TAB>value" lines, the last value held to
// the end), then the events, then the faults ("seconds<TAB>row<TAB>right<TAB>
// label", right 1 for a label left of its mark). Texts as plotText shows them,
// each backslash doubled: the reader takes C's escapes, octal ones too.
std::string gnuplotData(const Plot& plot);

// gnuplot's commands, for its standard input; the image goes to its
// standard output. A panel per series, one above the other on the same time
// axis, each with its own scale, and under them the marks with their labels.
// A height of 0 gives each panel room enough.
std::string gnuplotScript(const Plot& plot, ImageFormat format, int width, int height);

// A text of the file as the picture shows it: on one line and UTF-8 (control
// bytes and backslashes escaped as kiv's answers have them; a byte that is
// no UTF-8, a C1 control and the two non-characters XML refuses as "\xNN"),
// with what gnuplot's data reader would take apart as "\xNN" too ('"', which
// ends a field, and a blank at either end, which it drops), "(empty)" for
// nothing, and cut after `maxChars` characters.
std::string plotText(std::string_view text, size_t maxChars = kMaxLabelChars);

}  // namespace kiv
