// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Plot.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "BoundedNumber.h"
#include "OneLine.h"
#include "Utf8.h"

namespace kiv {

namespace {

using kivd::Step;

// A value that is a decimal number as a whole ("42", "-1.5", "1e3"); no
// blanks, no infinity.
std::optional<double> numberOf(std::string_view text) {
    return common::parseBounded(text, std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::max());
}

// Exact: "12.500000".
std::string secondsData(int64_t us) {
    std::string fraction = std::to_string(us % 1'000'000);
    return std::to_string(us / 1'000'000) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

// For people: "12.5 s".
std::string secondsShown(int64_t us) {
    std::string text = secondsData(us);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + " s";
}

// The shortest text that reads back as the same double.
std::string numberData(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

// A step's line without "at TIME": what a fault does. Only emit and set
// repeat, so every fault has that form.
std::string_view actionOf(std::string_view source) {
    constexpr std::string_view kBlanks = " \t";
    size_t pos = 0;
    for (int word = 0; word < 2; ++word) {
        pos = source.find_first_not_of(kBlanks, pos);
        pos = source.find_first_of(kBlanks, pos);
        if (pos == std::string_view::npos) return source;
    }
    pos = source.find_first_not_of(kBlanks, pos);
    return pos == std::string_view::npos ? source : source.substr(pos);
}

// Bytes that would not reach the picture as the character they are: no
// UTF-8, a C1 control (U+0080 to U+009F), or one of the two characters that
// XML does not hold (U+FFFE, U+FFFF).
bool isShown(std::string_view character) {
    if (character.size() == 2) {
        return static_cast<unsigned char>(character[0]) != 0xc2 ||
               static_cast<unsigned char>(character[1]) > 0x9f;
    }
    if (character.size() == 3) return character != "\xef\xbf\xbe" && character != "\xef\xbf\xbf";
    return true;
}

// A text shown as it is by gnuplot, which reads C's backslash escapes (and
// octal ones) in the text fields of its data: each backslash doubled.
std::string dataField(std::string_view shown) {
    std::string field;
    field.reserve(shown.size());
    for (char c : shown) {
        if (c == '\\') field += '\\';
        field += c;
    }
    return field;
}

void appendHex(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
}

class PlotBuilder {
public:
    explicit PlotBuilder(Plot& plot) : mPlot(plot) {}

    void take(const Step& step, const kivd::Run& run) {
        switch (step.kind) {
            case Step::Kind::Emit: {
                const std::string line = step.text.expand(step.positionOf(run.n));
                const size_t eq = line.find('=');
                if (eq == std::string::npos) {
                    mark(mPlot.events, run.atUs, line);
                } else {
                    event(run.atUs, line.substr(0, eq), line.substr(eq + 1));
                }
                break;
            }
            case Step::Kind::Set:
                event(run.atUs, step.name + "." + step.property,
                      step.text.expand(step.positionOf(run.n)));
                break;
            case Step::Kind::Expect:
                break;  // what the client must do, not what kivd does
            default:
                mark(mPlot.faults, run.atUs, actionOf(step.source));
                break;
        }
    }

private:
    static constexpr size_t kNotDrawn = static_cast<size_t>(-1);

    // The event line "key=value" that a step sends.
    void event(int64_t atUs, const std::string& key, const std::string& value) {
        std::optional<double> number = numberOf(value);
        if (!number) {
            mark(mPlot.events, atUs, key + "=" + value);
            return;
        }
        auto [it, added] = mKeys.try_emplace(key, kNotDrawn);
        if (added) {
            ++mPlot.keysTotal;
            if (mPlot.series.size() < kMaxPlotKeys) {
                it->second = mPlot.series.size();
                mPlot.series.push_back({key, {}});
            }
        }
        if (it->second != kNotDrawn) mPlot.series[it->second].points.push_back({atUs, *number});
    }

    // Marks come in the order of their times: each takes the next row.
    void mark(std::vector<PlotMark>& marks, int64_t atUs, std::string_view text) {
        marks.push_back({atUs, mMarks++ % kMarkRows, plotText(text)});
    }

    Plot& mPlot;
    std::unordered_map<std::string, size_t> mKeys;  // index into series, or kNotDrawn
    int mMarks = 0;
};

// The commands of one picture. Pixels are turned into fractions of the
// image, which is how gnuplot places a panel.
class PlotScript {
public:
    PlotScript(const Plot& plot, ImageFormat format, int width, int height)
        : mPlot(plot),
          mFormat(format),
          mPanels(plot.series.size()),
          mRows(static_cast<int>(
              std::min<size_t>(kMarkRows, plot.events.size() + plot.faults.size()))),
          mMarksPx(mRows > 0 ? mRows * 22 + 30 : 0),
          mTopPx(plotLimits(plot).empty() ? 12 : 32),
          mWidth(width),
          mHeight(height > 0 ? height
                             : mTopPx + kBottomPx + mMarksPx +
                                   static_cast<int>(std::max<size_t>(mPanels, 1)) * kPanelPx) {
        mMarkStyles.push_back({&plot.events, "events", "'#2266aa'", 7, {}});
        mMarkStyles.push_back({&plot.faults, "faults", "'#cc3311'", 9, {}});
        size_t block = mPanels;
        for (MarkStyle& style : mMarkStyles) {
            if (!style.marks->empty()) style.block = kData + std::to_string(block++);
        }
    }

    std::string text() {
        header();
        mTopEdge = mTopPx;
        const int panelPx = mPanels == 0
                                ? 0
                                : std::max(kMinPanelPx, (mHeight - mTopPx - kBottomPx - mMarksPx -
                                                         kGapPx * static_cast<int>(mPanels)) /
                                                            static_cast<int>(mPanels));
        for (size_t i = 0; i < mPanels; ++i) {
            place(panelPx, mRows == 0 && i + 1 == mPanels);
            seriesPanel(i);
        }
        if (mRows > 0 || mPanels == 0) {
            place(mPanels == 0 ? mHeight - mTopPx - kBottomPx : mMarksPx, true);
            marksPanel();
        }
        mScript += "unset multiplot\n";
        return std::move(mScript);
    }

private:
    static constexpr int kPanelPx = 150, kMinPanelPx = 20, kBottomPx = 52, kGapPx = 10;
    static constexpr int kLeftPx = 90, kRightPx = 20;
    static constexpr const char* kData = "'/dev/fd/3' index ";

    struct MarkStyle {
        const std::vector<PlotMark>* marks;
        const char* title;
        const char* colour;
        int pointType;
        std::string block;  // none when there are no such marks
    };

    std::string screenX(int px) const { return numberData(static_cast<double>(px) / mWidth); }
    std::string screenY(int pxFromTop) const {
        return numberData(static_cast<double>(mHeight - pxFromTop) / mHeight);
    }

    void header() {
        const std::string size = std::to_string(mWidth) + "," + std::to_string(mHeight);
        mScript = format() + " size " + size + " noenhanced background '#ffffff'\n";
        mScript +=
            "set encoding utf8\n"
            "set datafile separator \"\\t\"\n"
            "set datafile commentschars ''\n"
            "set lmargin at screen " +
            screenX(kLeftPx) + "\nset rmargin at screen " + screenX(mWidth - kRightPx) +
            "\n"
            "set grid\n"
            "set key inside top left opaque noautotitle\n"
            // A value that never changes stays off the frame.
            "set offsets 0, 0, graph 0.1, graph 0.1\n"
            // The marks' lines stand on an axis of their own, from bottom to top.
            "set y2range [0:1]\n"
            "unset y2tics\n"
            "set format x ''\n";
        if (mPlot.endUs > 0) mScript += "set xrange [0:" + secondsData(mPlot.endUs) + "]\n";
        // Digits and fixed words only.
        const std::string limits = plotLimits(mPlot);
        mScript +=
            limits.empty() ? "set multiplot\n" : "set multiplot title 'drew " + limits + "'\n";
    }

    std::string format() const {
        return mFormat == ImageFormat::Svg ? "set terminal svg font 'DejaVu Sans,12'"
                                           : "set terminal pngcairo font 'DejaVu Sans,10'";
    }

    // The next panel, `px` high; the last one shows the time axis.
    void place(int px, bool last) {
        mScript += "set tmargin at screen " + screenY(mTopEdge) + "\n";
        mScript += "set bmargin at screen " + screenY(mTopEdge + px) + "\n";
        if (last) mScript += "set format x '%g'\nset xlabel 'time (s)'\n";
        mTopEdge += px + kGapPx;
    }

    // The series' steps, and a line at each mark.
    void seriesPanel(size_t i) {
        mScript += std::string("plot ") + kData + std::to_string(i) +
                   " using 1:2 with steps linewidth 2 linecolor " + std::to_string(i + 1) +
                   " title columnheader(1)";
        for (const MarkStyle& style : mMarkStyles) {
            if (style.block.empty()) continue;
            mScript += ", \\\n     " + style.block +
                       " using 1:(1) axes x1y2 with impulses dashtype 3 linecolor rgb " +
                       style.colour;
        }
        mScript += "\n";
    }

    // Each mark's point on its row, its label right of it, or left of it late
    // in the timeline; the legend in the margin.
    void marksPanel() {
        mScript += "set yrange [-0.8:" + numberData(std::max(mRows, 1) - 0.2) +
                   "]\nunset ytics\n"
                   "set key at screen 0.01, graph 1 left top Left reverse samplen 1\n";
        std::vector<std::string> plots;
        for (const MarkStyle& style : mMarkStyles) {
            if (style.block.empty()) continue;
            const std::string colour = std::string(" textcolor rgb ") + style.colour +
                                       " point pointtype " + std::to_string(style.pointType) +
                                       " linecolor rgb " + style.colour;
            plots.push_back(style.block +
                            " using 1:($3 == 0 ? $2 : NaN):4 with labels left offset 0.6,0" +
                            colour + " title '" + style.title + "'");
            plots.push_back(style.block +
                            " using 1:($3 == 1 ? $2 : NaN):4 with labels right offset -0.6,0" +
                            colour);
        }
        // Nothing happens on this timeline: its axes alone, the line out of range.
        if (plots.empty()) plots.push_back("-1");
        mScript += "plot ";
        for (size_t i = 0; i < plots.size(); ++i)
            mScript += (i > 0 ? ", \\\n     " : "") + plots[i];
        mScript += "\n";
    }

    const Plot& mPlot;
    const ImageFormat mFormat;
    const size_t mPanels;
    const int mRows;  // of labels
    const int mMarksPx;
    const int mTopPx;
    const int mWidth;
    const int mHeight;
    std::vector<MarkStyle> mMarkStyles;
    int mTopEdge = 0;  // of the next panel, in pixels from the top
    std::string mScript;
};

}  // namespace

size_t Plot::points() const {
    size_t count = 0;
    for (const PlotSeries& s : series) count += s.points.size();
    return count;
}

Plot plotOf(const kivd::Scenario& scenario) {
    Plot plot;
    PlotBuilder builder(plot);
    kivd::Schedule schedule(scenario);
    plot.stepsTotal = schedule.total();
    while (const kivd::Run* next = schedule.next()) {
        if (plot.stepsDrawn == kMaxPlotSteps) {
            plot.cut = true;
            break;
        }
        const kivd::Run run = *next;
        const Step& step = scenario.steps[run.step];
        ++plot.stepsDrawn;
        plot.endUs = run.atUs;
        // kivd stops there: nothing after it plays.
        if (step.kind == Step::Kind::End) break;
        builder.take(step, run);
        schedule.pop();
    }
    return plot;
}

std::string plotLimits(const Plot& plot) {
    std::string text;
    if (plot.cut) {
        text = "the first " + std::to_string(plot.stepsDrawn) + " of " +
               std::to_string(plot.stepsTotal) + " steps, up to " + secondsShown(plot.endUs);
    }
    if (plot.keysTotal > plot.series.size()) {
        if (!text.empty()) text += "; ";
        text += "the numbers of " + std::to_string(plot.series.size()) + " of " +
                std::to_string(plot.keysTotal) + " keys";
    }
    return text;
}

std::string plotText(std::string_view text, size_t maxChars) {
    if (text.empty()) return "(empty)";
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++chars) {
        if (chars == maxChars) {
            out += "...";
            break;
        }
        const size_t length = common::utf8CharLength(text.substr(i));
        const std::string_view character = text.substr(i, length == 0 ? 1 : length);
        // The data reader ends a field at '"' and drops blanks around it.
        const bool edgeBlank = character == " " && (i == 0 || i + 1 == text.size());
        if (length == 0 || character == "\"" || edgeBlank || !isShown(character)) {
            appendHex(out, character);
        } else {
            out += common::oneLine(character);
        }
        i += character.size();
    }
    return out;
}

std::string gnuplotData(const Plot& plot) {
    std::string data;
    for (const PlotSeries& series : plot.series) {
        data += dataField(plotText(series.key)) + "\n";
        for (const PlotPoint& point : series.points) {
            data += secondsData(point.atUs) + "\t" + numberData(point.value) + "\n";
        }
        // A value holds until the next one: the last up to the end.
        if (series.points.back().atUs < plot.endUs) {
            data += secondsData(plot.endUs) + "\t" + numberData(series.points.back().value) + "\n";
        }
        data += "\n\n";
    }
    // Labels in the last part of the timeline stand left of their marks.
    const int64_t rightFromUs = plot.endUs / 5 * 3;
    for (const std::vector<PlotMark>* marks : {&plot.events, &plot.faults}) {
        if (marks->empty()) continue;
        for (const PlotMark& mark : *marks) {
            data += secondsData(mark.atUs) + "\t" + std::to_string(mark.row) + "\t" +
                    (mark.atUs > rightFromUs ? "1" : "0") + "\t" + dataField(mark.text) + "\n";
        }
        data += "\n\n";
    }
    return data;
}

std::string gnuplotScript(const Plot& plot, ImageFormat format, int width, int height) {
    return PlotScript(plot, format, width, height).text();
}

}  // namespace kiv
