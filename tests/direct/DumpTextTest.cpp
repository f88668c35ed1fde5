// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The collector of parcel dumps on its own, fed as a parcel's print feeds it:
// what it prints, and where the dump's indentation moves reach the output.
// The device's Parcel::print indents a hex dump's lines with moveIndent; the
// host's never does, so only this shows that the moves stay in their places.
#include <binder/TextOutput.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kivDumpText.h"

namespace {

// Every call it gets, as "print:<text>" or "indent:<delta>".
class RecordingOutput : public android::TextOutput {
public:
    android::status_t print(const char* txt, size_t len) override {
        calls.push_back("print:" + std::string(txt, len));
        return android::NO_ERROR;
    }
    void moveIndent(int delta) override { calls.push_back("indent:" + std::to_string(delta)); }
    std::vector<std::string> calls;
};

struct Case {
    const char* label;
    std::function<void(kivc::DumpText&)> feed;
    bool kept;                       // printTo's answer
    std::vector<std::string> calls;  // what reached the output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const std::string kHexLine =
    "  0x00000000: 00000004 0069006b 00000064 00000000 '....k.i.d.......'\n";

const Case kCases[] = {
    {"TextAloneIsOnePrint",
     [](kivc::DumpText& d) {
         d.print("Parcel(", 7);
         d.print("NULL", 4);
         d.print(")", 1);
         d.print("\n", 1);
     },
     true,
     {"print:Parcel(NULL)\n"}},
    // As the device's Parcel::print: indent, a multi-line hex dump, dedent.
    {"IndentedHexDumpKeepsItsMoves",
     [](kivc::DumpText& d) {
         d.print("Parcel(\n", 8);
         d.moveIndent(1);
         for (int i = 0; i < 3; ++i) d.print(kHexLine.data(), kHexLine.size());
         d.moveIndent(-1);
         d.print(")", 1);
         d.print("\n", 1);
     },
     true,
     {"print:Parcel(\n", "indent:1", "print:" + kHexLine + kHexLine + kHexLine, "indent:-1",
      "print:)\n"}},
    {"MovesAtTheEdgesAndBackToBack",
     [](kivc::DumpText& d) {
         d.moveIndent(1);
         d.moveIndent(1);
         d.print("x\n", 2);
         d.moveIndent(-2);
     },
     true,
     {"indent:1", "indent:1", "print:x\n", "indent:-2"}},
    // Past the collector's first kilobyte, which lies on the stack.
    {"LongDumpStaysWhole",
     [](kivc::DumpText& d) {
         d.print("Parcel(\n", 8);
         d.moveIndent(1);
         for (int i = 0; i < 100; ++i) d.print(kHexLine.data(), kHexLine.size());
         d.moveIndent(-1);
         d.print(")\n", 2);
     },
     true,
     {"print:Parcel(\n", "indent:1",
      [] {
          std::string lines = "print:";
          for (int i = 0; i < 100; ++i) lines += kHexLine;
          return lines;
      }(),
      "indent:-1", "print:)\n"}},
    // More moves than it keeps: not kept whole, and nothing printed (the
    // caller then prints the parcel straight to aout).
    {"TooManyMovesAreNotKept",
     [](kivc::DumpText& d) {
         for (int i = 0; i < 40; ++i) {
             d.moveIndent(1);
             d.print("x\n", 2);
         }
     },
     false,
     {}},
};

class DumpTextCase : public ::testing::TestWithParam<Case> {};

TEST_P(DumpTextCase, ReachesTheOutputWithItsIndentationMoves) {
    const Case& c = GetParam();
    kivc::DumpText dump;
    c.feed(dump);
    RecordingOutput out;
    EXPECT_EQ(dump.printTo(out), c.kept);
    EXPECT_EQ(out.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Dumps, DumpTextCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
