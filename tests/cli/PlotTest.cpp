// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv plot: the pictures gnuplot draws of a scenario and of a recording, read
// back as SVG and PNG; text from the file that reaches them as text and runs
// nothing; and gnuplot as a child of kiv, missing, failing or started by an
// unusual parent.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using kivtest::Lines;

const std::string kRamp = KIVC_SCENARIO_DIR "/thermal-ramp.scenario";

struct Outcome {
    int status;
    std::string out, err;
    std::string answer() const {
        Lines lines = kivtest::splitLines(out);
        return lines.empty() ? "" : lines.back();
    }
};

// `argv` run to its end, with `environment` added to the test's.
Outcome run(const Lines& argv, const Lines& environment = {}) {
    using Stream = kivtest::Child::Stream;
    kivtest::Child child({argv, -1, Stream::kPipe, Stream::kPipe, Stream::kPipe});
    child.environment() = environment;
    if (!child.start()) return {-1, "", "cannot start " + argv[0]};
    child.closeInput();
    const int status = child.finish();
    return {status, child.out(), child.err()};
}

Outcome plot(const Lines& args, const Lines& environment = {}) {
    Lines argv = {KIV_PATH, "plot"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh directory below the test process's own.
std::string freshDir(const std::string& name) {
    const std::string path = kivtest::serviceDir() + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    return path;
}

Lines entries(const std::string& dir) {
    Lines names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// What an SVG of gnuplot's shows: it writes each plot of a panel as a group
// "gnuplot_plot_<plot><panel>", and the legend of a titled plot as its last
// text. A series is the first plot of a panel that draws a line.
struct Picture {
    bool wellFormed = false;
    std::string width, height;
    Lines series;  // their titles, panel by panel
    Lines texts;   // every text, in order
};

struct Group {
    size_t paths = 0;
    Lines texts;
};

void collect(xmlNode* node, Group* group, std::map<std::string, Group>& groups, Lines& order,
             Lines& texts) {
    for (xmlNode* n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char*>(n->name);
        Group* inside = group;
        if (name == "g") {
            if (xmlChar* id = xmlGetProp(n, reinterpret_cast<const xmlChar*>("id"))) {
                const std::string text = reinterpret_cast<const char*>(id);
                xmlFree(id);
                if (text.rfind("gnuplot_plot_", 0) == 0) {
                    if (groups.count(text) == 0) order.push_back(text);
                    inside = &groups[text];
                }
            }
        } else if (name == "path" && group != nullptr) {
            ++group->paths;
        } else if (name == "text") {
            xmlChar* content = xmlNodeGetContent(n);
            const std::string text = content ? reinterpret_cast<const char*>(content) : "";
            xmlFree(content);
            texts.push_back(text);
            if (group != nullptr) group->texts.push_back(text);
        }
        collect(n->children, inside, groups, order, texts);
    }
}

Picture readSvg(const std::string& path) {
    Picture picture;
    const std::string bytes = readFile(path);
    xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr,
                                XML_PARSE_NONET);
    if (doc == nullptr) return picture;
    picture.wellFormed = true;
    xmlNode* root = xmlDocGetRootElement(doc);
    for (const char* attribute : {"width", "height"}) {
        xmlChar* value = xmlGetProp(root, reinterpret_cast<const xmlChar*>(attribute));
        (attribute[0] == 'w' ? picture.width : picture.height) =
            value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
    }
    std::map<std::string, Group> groups;
    Lines order;
    collect(root, nullptr, groups, order, picture.texts);
    for (const std::string& id : order) {
        const Group& group = groups[id];
        const bool firstOfPanel = id.size() == 15 && id[13] == '1';  // gnuplot_plot_1a
        if (firstOfPanel && group.paths > 0 && !group.texts.empty()) {
            picture.series.push_back(group.texts.back());
        }
    }
    xmlFreeDoc(doc);
    return picture;
}

bool contains(const Lines& lines, const std::string& text) { return kivtest::hasLine(lines, text); }

// The thermal ramp recorded from a kivd that plays it 20 times as fast, and
// the scenario itself: the same picture of two keys and three events.
TEST(PlotTest, ARecordedRampAndItsScenarioShowASeriesPerKeyAndTheEventsMarked) {
    const std::string recording = kivtest::serviceDir() + "/ramp.recording";
    kivtest::Kivd kivd({"--scenario", kRamp, "--speed", "20", "--start-on-open"});
    ASSERT_TRUE(kivd.start());
    // To the end of the stream, where the ramp's end step stops kivd.
    const Outcome recorded = run({KIV_PATH, "record", recording});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(kivd.waitForExit(), 0);

    // What a client must do is not what kivd does: an expectation draws nothing.
    const std::string expecting = kivtest::writeTempFile(
        "expecting.scenario", readFile(kRamp) + "at 1s expect set throttle.level=2 within 5s\n");

    int plotted_files = 0;
    for (const std::string& file : {kRamp, recording, expecting}) {
        SCOPED_TRACE(file);
        const std::string out =
            kivtest::serviceDir() + "/plot" + std::to_string(++plotted_files) + ".svg";
        const Outcome plotted = plot({file, "-o", out});
        ASSERT_EQ(plotted.status, 0) << plotted.err;
        EXPECT_EQ(plotted.answer(), "plotted 2 keys (25 values), 3 events and 0 faults in " + out);
        const Picture picture = readSvg(out);
        ASSERT_TRUE(picture.wellFormed);
        EXPECT_EQ(picture.series, (Lines{"throttle.level", "thermal.cpu"}));
        for (const char* event : {"throttle.event=warm: cpu above 70",
                                  "throttle.event=hot: cpu above 85", "throttle.event=cool"}) {
            EXPECT_TRUE(contains(picture.texts, event)) << event;
        }
    }
}

uint32_t bigEndian(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

TEST(PlotTest, TheImageHasTheFormatOfItsNameAndTheSizeAsked) {
    struct {
        const char* name;
        const char* size;
        uint32_t width, height;
    } const cases[] = {
        {"ramp.png", "640x480", 640, 480},
        {"RAMP.PNG", "1200x300", 1200, 300},
        {"ramp.svg", "700x350", 700, 350},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = kivtest::serviceDir() + "/" + c.name;
        const Outcome plotted = plot({kRamp, "--size", c.size, "-o", out});
        ASSERT_EQ(plotted.status, 0) << plotted.err;
        const std::string image = readFile(out);
        if (std::string(c.name).find(".svg") != std::string::npos) {
            const Picture picture = readSvg(out);
            ASSERT_TRUE(picture.wellFormed);
            EXPECT_EQ(picture.width, std::to_string(c.width));
            EXPECT_EQ(picture.height, std::to_string(c.height));
            continue;
        }
        // The signature, then the first chunk: IHDR, 13 bytes, width and height.
        ASSERT_GE(image.size(), 24u);
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(bigEndian(image, 8), 13u);
        EXPECT_EQ(image.substr(12, 4), "IHDR");
        EXPECT_EQ(bigEndian(image, 16), c.width);
        EXPECT_EQ(bigEndian(image, 20), c.height);
    }
}

// Keys and labels that gnuplot would run or take apart if they were part of
// its commands or read as they are: each reaches the picture as the text it
// is, and no command in them runs.
TEST(PlotTest, HostileTextReachesThePictureAsTextAndRunsNothing) {
    const std::string dir = freshDir("hostile");
    struct {
        const char* key;    // as a scenario writes it
        const char* shown;  // in the picture
    } const keys[] = {
        {"`touch $PLOTTED/backquote`", "`touch $PLOTTED/backquote`"},
        {"system(\"touch $PLOTTED/system\")", "system(\\x22touch $PLOTTED/system\\x22)"},
        {"\"", "\\x22"},
        {"@macro {{x} <a&b> 'q'", "@macro {x} <a&b> 'q'"},
        {"back\\slash\\n\\", "back\\\\slash\\\\n\\\\"},
        {"{cr}{x0b}{x7f}\ttab", "\\r\\x0b\\x7f\\ttab"},
        {"\\013 octal", "\\\\013 octal"},
        {"température 温度", "température 温度"},
        {"{xff}{xc2}{x85}{xef}{xbf}{xbe}", "\\xff\\xc2\\x85\\xef\\xbf\\xbe"},
        {" edge ", "\\x20edge\\x20"},
        {"#comment", "#comment"},
        {"", "(empty)"},
        {"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk",
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk..."},
    };
    std::string scenario;
    Lines expected;
    for (const auto& k : keys) {
        const std::string at = std::to_string(expected.size());
        scenario += "at " + at + " emit " + k.key + "=" + at + "\n";
        expected.push_back(k.shown);
    }
    // A property's name may hold backquotes and parentheses too.
    scenario += "at 50 set `touch${IFS}$PLOTTED/set`.v=1\n";
    expected.push_back("`touch${IFS}$PLOTTED/set`.v");
    scenario +=
        "at 60 emit `touch $PLOTTED/event`\n"
        "at 70 fail get x -5 `touch $PLOTTED/fault`\n"
        "at 80 emit note=system(\"touch $PLOTTED/label\")\n"
        "at 90 end\n";
    const std::string file = kivtest::writeTempFile("hostile.scenario", scenario);

    for (const char* name : {"hostile.svg", "hostile.png"}) {
        SCOPED_TRACE(name);
        const std::string out = kivtest::serviceDir() + "/" + name;
        const Outcome plotted = plot({file, "-o", out}, {"PLOTTED=" + dir});
        ASSERT_EQ(plotted.status, 0) << plotted.err;
        EXPECT_EQ(entries(dir), Lines{}) << "gnuplot ran a command of the file";
    }
    const Picture picture = readSvg(kivtest::serviceDir() + "/hostile.svg");
    ASSERT_TRUE(picture.wellFormed);
    EXPECT_EQ(picture.series, expected);
    for (const char* label : {"`touch $PLOTTED/event`", "fail get x -5 `touch $PLOTTED/fault`",
                              "note=system(\\x22touch $PLOTTED/label\\x22)"}) {
        EXPECT_TRUE(contains(picture.texts, label)) << label;
    }
}

// Past its bounds, the picture holds the first steps and keys and says so.
TEST(PlotTest, AScenarioPastTheBoundsIsDrawnInPartAndSaysWhat) {
    std::string scenario = "every 1ms from 0 until 200s emit count={n}\n";
    for (int key = 1; key <= 20; ++key) {
        scenario += "at 1 set key" + std::to_string(key) + ".v=" + std::to_string(key) + "\n";
    }
    const std::string file = kivtest::writeTempFile("bounds.scenario", scenario);
    const std::string out = kivtest::serviceDir() + "/bounds.svg";
    const Outcome plotted = plot({file, "-o", out});
    ASSERT_EQ(plotted.status, 0) << plotted.err;
    const std::string drew =
        "drew the first 100000 of 200020 steps, up to 99.979 s; the numbers of 16 of 21 keys";
    EXPECT_EQ(plotted.answer(),
              "plotted 16 keys (99995 values), 0 events and 0 faults in " + out + ": " + drew);
    const Picture picture = readSvg(out);
    ASSERT_TRUE(picture.wellFormed);
    EXPECT_EQ(picture.series.size(), 16u);
    EXPECT_TRUE(contains(picture.texts, drew));
}

// A FILE that kivd would refuse, or an OUT that cannot be written: bad
// usage, with the reason, and no image.
TEST(PlotTest, AFileItCannotReadOrWriteIsBadUsage) {
    const std::string bad = kivtest::writeTempFile("bad.scenario", "at 0 emit a=1\nat 1s wobble\n");
    const std::string dir = kivtest::serviceDir();
    struct {
        std::string file, out, answer;
    } const cases[] = {
        {bad, dir + "/bad.svg",
         "error: " + bad +
             ":2: unknown step 'wobble', expected emit, set, delay, fail, "
             "close-events, no-descriptor, exit, clear, end or expect"},
        {dir + "/none.scenario", dir + "/none.svg",
         "error: " + dir + "/none.scenario: No such file or directory"},
        {kRamp, dir + "/no-such-dir/ramp.svg",
         "error: cannot write " + dir + "/no-such-dir/ramp.svg: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const Outcome plotted = plot({c.file, "-o", c.out});
        EXPECT_EQ(plotted.status, 1);
        EXPECT_EQ(plotted.answer(), c.answer);
        EXPECT_FALSE(exists(c.out));
    }
}

TEST(PlotTest, WithoutGnuplotOnPathItSaysSoWithItsOwnExitCode) {
    const std::string empty = freshDir("no-gnuplot");
    const std::string out = kivtest::serviceDir() + "/never.svg";
    const Outcome plotted = plot({kRamp, "-o", out}, {"PATH=" + empty});
    EXPECT_EQ(plotted.status, 5);
    EXPECT_EQ(plotted.answer(), "error: no gnuplot on PATH");
    EXPECT_NE(plotted.err.find("gnuplot-nox"), std::string::npos) << plotted.err;
    EXPECT_FALSE(exists(out));
}

// gnuplot as kiv's child, when kiv was started by a parent that leaves it a
// descriptor or SIGCHLD ignored: it gets its four files, no signal blocked
// (kiv blocks SIGINT and SIGTERM), and kiv still learns how it ended.
TEST(PlotTest, GnuplotGetsItsFilesAndDefaultSignalsWhateverKivInherited) {
    const std::string fake = freshDir("fake-gnuplot");
    {
        std::ofstream script(fake + "/gnuplot");
        script << "#!/usr/bin/python3\n"
                  "import os, sys\n"
                  "def is_open(fd):\n"
                  "    try:\n"
                  "        os.fstat(fd)\n"
                  "        return True\n"
                  "    except OSError:\n"
                  "        return False\n"
                  "print('fds', *[fd for fd in range(1024) if is_open(fd)], file=sys.stderr)\n"
                  "print(*[l.strip() for l in open('/proc/self/status') if "
                  "l.startswith('SigBlk')], file=sys.stderr)\n"
                  "sys.exit(3)\n";
    }
    ASSERT_EQ(chmod((fake + "/gnuplot").c_str(), 0700), 0);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    struct {
        const char* name;
        const char* shell;  // runs before kiv, in the shell that execs it
        std::string path;
        int status;
        const char* answer;
        const char* errors;  // a line of standard error
    } const cases[] = {
        {"InheritedDescriptor", "exec 7</dev/null", fake, 6,
         "error: gnuplot ended with exit status 3", "fds 0 1 2 3"},
        {"NoSignalBlocked", "exec 7</dev/null", fake, 6, "error: gnuplot ended with exit status 3",
         "SigBlk:\t0000000000000000"},
        {"SigchldIgnored", "trap '' CHLD", path, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = kivtest::serviceDir() + "/inherited.svg";
        const Outcome plotted = run({"/bin/bash", "-c", std::string(c.shell) + "; exec \"$@\"",
                                     "bash", KIV_PATH, "plot", kRamp, "-o", out},
                                    {"PATH=" + c.path});
        EXPECT_EQ(plotted.status, c.status) << plotted.out << plotted.err;
        if (c.answer == nullptr) {
            EXPECT_TRUE(readSvg(out).wellFormed);
            continue;
        }
        EXPECT_EQ(plotted.answer(), c.answer);
        EXPECT_TRUE(contains(kivtest::splitLines(plotted.err), c.errors)) << plotted.err;
    }
}

}  // namespace
