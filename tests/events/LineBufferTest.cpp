// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The listener's line buffer on byte strings: whatever the reads bring (the
// whole stream at once, cut in two at every offset, a byte at a time), the
// same lines come out in order, each whole with its first '=', as soon as
// they are complete; lines longer than the limit are dropped with their
// length, and the unfinished line comes last once the stream ends.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "kivLineBuffer.h"

namespace {

using kivc::LineBuffer;

// A line as "<text>|<offset of its '='>" ("none" without one), a drop as
// "<dropped N>".
std::string describe(const kivc::Line& line) {
    if (line.text == nullptr) return "<dropped " + std::to_string(line.dropped) + ">";
    return std::string(line.text) + "|" +
           (line.equals != nullptr ? std::to_string(line.equals - line.text) : "none");
}

// Takes every line that is ready; true when there was one.
bool take(LineBuffer& buffer, std::vector<std::string>* out) {
    const size_t before = out->size();
    LineBuffer::Reader lines(buffer);
    for (kivc::Line line; lines.next(&line);) out->push_back(describe(line));
    return out->size() > before;
}

// Appends `bytes` in reads of at most kReadBytes, taking the lines after each
// read: there are some exactly when append() says so.
void feed(LineBuffer& buffer, const std::string& bytes, std::vector<std::string>* out) {
    for (size_t at = 0; at < bytes.size();) {
        ASSERT_TRUE(buffer.reserve());
        const size_t n = std::min(LineBuffer::kReadBytes, bytes.size() - at);
        memcpy(buffer.space(), bytes.data() + at, n);
        const bool ready = buffer.append(n);
        at += n;
        ASSERT_EQ(take(buffer, out), ready) << "after " << at << " bytes";
    }
}

void finish(LineBuffer& buffer, std::vector<std::string>* out) {
    const bool ready = buffer.endOfStream();
    ASSERT_EQ(take(buffer, out), ready) << "at the end";
    EXPECT_FALSE(take(buffer, out)) << "after the end";
}

struct Case {
    const char* label;
    std::string stream;
    size_t limit;
    std::vector<std::string> lines;  // in order, the stream's end included
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// 3,380 bytes: one read.
std::string manyLines() {
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    return lines;
}

std::vector<std::string> manyLinesOut() {
    std::vector<std::string> out;
    for (int i = 0; i < 400; ++i) {
        const std::string key = "k" + std::to_string(i);
        out.push_back(key + "=" + std::to_string(i) + "\n|" + std::to_string(key.size()));
    }
    return out;
}

const Case kCases[] = {
    {"LinesKeepTheirNewlineAndFirstEquals",
     "fan=1\ncpu=2=3\n=4\n",
     64,
     {"fan=1\n|3", "cpu=2=3\n|3", "=4\n|0"}},
    {"LineWithoutEquals", "no equals\nx=1\n", 64, {"no equals\n|none", "x=1\n|1"}},
    {"NulHidesAnEqualsBehindIt", std::string("a\0=b\nc=d\n", 9), 64, {"a|none", "c=d\n|1"}},
    {"EmptyLines", "\n\nx=1\n", 64, {"\n|none", "\n|none", "x=1\n|1"}},
    {"LastLineWithoutNewline", "fan=1\nfan=2", 64, {"fan=1\n|3", "fan=2|3"}},
    {"EmptyStream", "", 64, {}},
    {"LineOfTheLimitIsKept", "abc=5678\n", 8, {"abc=5678\n|3"}},
    {"OverlongLineThenAGoodOne", "abc=56789\nfan=1\n", 8, {"<dropped 9>", "fan=1\n|3"}},
    {"OverlongLinesBackToBack",
     "0123456789\nabcdefghijk\nx=1\n",
     8,
     {"<dropped 10>", "<dropped 11>", "x=1\n|1"}},
    {"OverlongLastLine", "fan=1\nabcdefghijkl", 8, {"fan=1\n|3", "<dropped 12>"}},
    {"OverlongOverManyReads",
     "k=" + std::string(3 * LineBuffer::kReadBytes, 'v') + "\nx=1\nfan=2",
     64,
     {"<dropped " + std::to_string(3 * LineBuffer::kReadBytes + 2) + ">", "x=1\n|1", "fan=2|3"}},
    {"LongLineUnderTheLimitOverManyReads",
     "k=" + std::string(3 * LineBuffer::kReadBytes, 'v') + "\nx=1\n",
     4 * LineBuffer::kReadBytes,
     {"k=" + std::string(3 * LineBuffer::kReadBytes, 'v') + "\n|1", "x=1\n|1"}},
    {"ManyLinesInOneRead", manyLines(), 64, manyLinesOut()},
};

class LineBufferCase : public ::testing::TestWithParam<Case> {};

TEST_P(LineBufferCase, SameLinesWhereverTheReadsEnd) {
    const Case& c = GetParam();
    {
        SCOPED_TRACE("the whole stream in reads as large as they come");
        LineBuffer buffer(c.limit);
        std::vector<std::string> out;
        feed(buffer, c.stream, &out);
        finish(buffer, &out);
        EXPECT_EQ(out, c.lines);
    }
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        LineBuffer buffer(c.limit);
        std::vector<std::string> out;
        feed(buffer, c.stream.substr(0, cut), &out);
        feed(buffer, c.stream.substr(cut), &out);
        finish(buffer, &out);
        ASSERT_EQ(out, c.lines);
    }
    {
        SCOPED_TRACE("a byte at a time");
        LineBuffer buffer(c.limit);
        std::vector<std::string> out;
        for (char byte : c.stream) feed(buffer, std::string(1, byte), &out);
        finish(buffer, &out);
        EXPECT_EQ(out, c.lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LineBufferCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
