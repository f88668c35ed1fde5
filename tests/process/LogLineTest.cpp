// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The host layer's logger writes liblog's standard-error line, byte for
// byte, in the process that loaded it and in a forked child, where it
// works out the local time without glibc's time-zone lock; and the rules
// of ANDROID_LOG_TAGS as it reads them.
#include <android/log.h>
#include <binder/HostLog.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ChildProcess.h"
#include "LocalTime.h"
#include "LogTags.h"

namespace kivtest {
namespace {

using Logger = void (*)(const __android_logger_data*, const char*);

// What `logger` writes to standard error for one line, caught in a memory
// file (a pipe nobody reads while the line is written could be too small).
std::string written(Logger logger, const __android_logger_data& data, const char* message) {
    const int file = memfd_create("log line", MFD_CLOEXEC);
    if (file < 0) return "<no memory file>";
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(file, STDERR_FILENO);
    logger(&data, message);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(file, buffer, sizeof buffer, at)) > 0; at += n) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(file);
    return text;
}

// "" when both loggers write the same bytes for the line, else both lines.
// Their clocks are read apart: a pair that straddles a second is taken again.
std::string compare(const __android_logger_data& data, const char* message) {
    std::string ours, liblogs;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t before = time(nullptr);
        liblogs = written(__android_log_stderr_logger, data, message);
        ours = written(android::stderrLoggerForHost, data, message);
        if (time(nullptr) == before) break;
    }
    return ours == liblogs ? "" : "liblog wrote\n" + liblogs + "ours\n" + ours;
}

__android_logger_data lineData(int priority, const char* tag, const char* file = nullptr,
                               unsigned line = 0) {
    return {sizeof(__android_logger_data), LOG_ID_DEFAULT, priority, tag, file, line};
}

struct LineCase {
    const char* name;
    int priority;
    const char* tag;
    const char* file;
    unsigned line;
    std::string message;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class StderrLoggerLine : public testing::TestWithParam<LineCase> {};

TEST_P(StderrLoggerLine, IsLiblogsLineInTheParentAndInAForkedChild) {
    const LineCase& c = GetParam();
    const __android_logger_data data = lineData(c.priority, c.tag, c.file, c.line);
    EXPECT_EQ(compare(data, c.message.c_str()), "");
    EXPECT_EQ(inChild([&] { return compare(data, c.message.c_str()); }), "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StderrLoggerLine,
    testing::Values(LineCase{"Error", ANDROID_LOG_ERROR, "KIV.API", nullptr, 0, "kiv_get: oops"},
                    LineCase{"Warning", ANDROID_LOG_WARN, "KIVClientThread", nullptr, 0, "w"},
                    LineCase{"Verbose", ANDROID_LOG_VERBOSE, "t", nullptr, 0, "v"},
                    LineCase{"Unknown", ANDROID_LOG_UNKNOWN, "t", nullptr, 0, "0"},
                    LineCase{"Default", ANDROID_LOG_DEFAULT, "t", nullptr, 0, "1"},
                    LineCase{"Silent", ANDROID_LOG_SILENT, "t", nullptr, 0, "a NUL as letter"},
                    LineCase{"AboveSilent", 12, "t", nullptr, 0, "F as letter"},
                    LineCase{"NoTag", ANDROID_LOG_ERROR, nullptr, nullptr, 0, "untagged"},
                    LineCase{"EmptyTag", ANDROID_LOG_ERROR, "", nullptr, 0, "empty tag"},
                    LineCase{"LongTag", ANDROID_LOG_INFO, "a-tag-of-forty-bytes-and-more-than-that",
                             nullptr, 0, "m"},
                    LineCase{"FileAndLine", ANDROID_LOG_INFO, "t", "kivAPI.cpp", 4294967295u, "m"},
                    LineCase{"EmptyMessage", ANDROID_LOG_WARN, "t", nullptr, 0, ""},
                    LineCase{"Newlines", ANDROID_LOG_WARN, "t", nullptr, 0, "two\nlines\n"},
                    LineCase{"LongMessage", ANDROID_LOG_ERROR, "t", nullptr, 0,
                             std::string(20000, 'x')}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// A forked child takes the UTC offset its parent last saw; the offsets
// here are east and west of UTC, by whole and by part hours, and one with
// summer time.
struct Zone {
    const char* name;
    const char* tz;
};

void PrintTo(const Zone& z, std::ostream* os) { *os << z.tz; }

class StderrLoggerZone : public testing::TestWithParam<Zone> {
protected:
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_P(StderrLoggerZone, ForkedChildWritesTheLocalTime) {
    setenv("TZ", GetParam().tz, 1);
    tzset();
    const __android_logger_data data = lineData(ANDROID_LOG_ERROR, "KIV.API");
    ASSERT_EQ(compare(data, "in the parent"), "");
    EXPECT_EQ(inChild([&] { return compare(data, "in the child"); }), "");
}

INSTANTIATE_TEST_SUITE_P(Zones, StderrLoggerZone,
                         testing::Values(Zone{"Utc", "UTC0"}, Zone{"EastByAQuarter", "NPT-5:45"},
                                         Zone{"WestByAHalf", "NST+3:30"},
                                         Zone{"FarEast", "LINT-14"}, Zone{"FarWest", "BIT+12"},
                                         Zone{"SummerTime", "CET-1CEST,M3.5.0,M10.5.0/3"}),
                         [](const testing::TestParamInfo<Zone>& info) { return info.param.name; });

// The calendar a forked child works out against glibc's, for every day of
// four centuries (the leap days of 1900, 2000 and 2100 among them) at the
// end of the day, and a few offsets.
TEST(ShiftedTime, MatchesGlibcsCalendarForEveryDayFrom1900To2300) {
    const long offsets[] = {0, 5 * 3600 + 45 * 60, -(3 * 3600 + 30 * 60), 14 * 3600, -12 * 3600};
    const time_t from = -2208988800;  // 1900-01-01 00:00:00 UTC
    const time_t to = 10413792000;    // 2300-01-01
    int wrong = 0;
    for (long offset : offsets) {
        for (time_t day = from; day < to && wrong < 5; day += 86400) {
            const time_t t = day + 86399 - offset;  // 23:59:59 after the shift
            char ours[android::hostbinder::kLocalTimeSize];
            android::hostbinder::formatShiftedTime(t, offset, ours);
            const time_t shifted = t + offset;
            struct tm utc;
            ASSERT_NE(gmtime_r(&shifted, &utc), nullptr);
            char glibcs[android::hostbinder::kLocalTimeSize];
            strftime(glibcs, sizeof glibcs, "%m-%d %H:%M:%S", &utc);
            if (std::string(ours) != glibcs) {
                ADD_FAILURE() << "at " << t << " offset " << offset << ": " << ours << " vs "
                              << glibcs;
                ++wrong;
            }
        }
    }
}

// --- ANDROID_LOG_TAGS --------------------------------------------------------

struct TagsCase {
    const char* name;
    const char* setting;
    // The priorities for KIV.API, kivd and no tag, and the lowest; ok false
    // when the setting is refused.
    bool ok;
    int kivApi = 0, kivd = 0, none = 0, lowest = 0;
};

void PrintTo(const TagsCase& c, std::ostream* os) { *os << c.name; }

class LogTagsRules : public testing::TestWithParam<TagsCase> {};

TEST_P(LogTagsRules, GiveEachTagItsPriority) {
    const TagsCase& c = GetParam();
    android::hostbinder::LogTags tags;
    std::string error;
    ASSERT_EQ(android::hostbinder::LogTags::parse(c.setting, &tags, &error), c.ok) << error;
    if (!c.ok) {
        EXPECT_NE(error.find("is not TAG:P or *:P"), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(tags.priorityFor("KIV.API"), c.kivApi);
    EXPECT_EQ(tags.priorityFor("kivd"), c.kivd);
    EXPECT_EQ(tags.priorityFor(nullptr), c.none);
    EXPECT_EQ(tags.lowest(), c.lowest);
}

constexpr int V = ANDROID_LOG_VERBOSE, D = ANDROID_LOG_DEBUG, I = ANDROID_LOG_INFO,
              W = ANDROID_LOG_WARN, E = ANDROID_LOG_ERROR, F = ANDROID_LOG_FATAL,
              S = ANDROID_LOG_SILENT;

INSTANTIATE_TEST_SUITE_P(
    Settings, LogTagsRules,
    testing::Values(TagsCase{"Empty", "", true, I, I, I, I},
                    TagsCase{"Blanks", " \t ", true, I, I, I, I},
                    TagsCase{"AllSilent", "*:s", true, S, S, S, S},
                    TagsCase{"AllWarnings", "*:w", true, W, W, W, W},
                    TagsCase{"AllVerbose", "*:v", true, V, V, V, V},
                    TagsCase{"OneTagOthersSilent", "KIV.API:e *:s", true, E, S, S, E},
                    TagsCase{"OthersFirst", "*:e KIV.API:d", true, D, E, E, D},
                    TagsCase{"OneTagSilent", "KIV.API:s", true, S, I, I, I},
                    TagsCase{"UpperCaseAndTabs", "\tKIV.API:F  *:W\n", true, F, W, W, W},
                    TagsCase{"LaterRuleWins", "kivd:e kivd:v *:s *:i", true, I, V, I, V},
                    TagsCase{"BadLetter", "*:x", false}, TagsCase{"NoPriority", "KIV.API", false},
                    TagsCase{"EmptyPriority", "KIV.API:", false},
                    TagsCase{"TwoLetters", "*:ww", false}, TagsCase{"NoTagName", ":w", false},
                    TagsCase{"OneBadAmongGood", "KIV.API:e *:s,kivd:e", false}),
    [](const testing::TestParamInfo<TagsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kivtest
