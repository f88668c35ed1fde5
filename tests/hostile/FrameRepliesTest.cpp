// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A peer that speaks the host layer's frames itself answers every request
// with a frame that layer's server never writes: wrong magic or kind,
// impossible sizes, descriptor slots that do not hold, descriptors nobody
// claims, frames cut short by a hang-up, a stray frame behind the reply.
// Each call still gives a result of the interface, nothing is left open,
// and a sound daemon is served afterwards.
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <cstring>
#include <string>
#include <vector>

#include "FramePeer.h"
#include "HostileTest.h"

namespace kivtest {
namespace {

using namespace android::hostbinder;

std::vector<uint32_t> string16Words(const std::u16string& text) {
    std::vector<uint32_t> words = {static_cast<uint32_t>(text.size())};
    std::u16string units = text + u'\0';
    if (units.size() % 2 != 0) units += u'\0';
    for (size_t i = 0; i < units.size(); i += 2) {
        words.push_back(uint32_t{units[i]} | uint32_t{units[i + 1]} << 16);
    }
    return words;
}

// A well-formed reply frame carrying `data`, with descriptor slots at `offsets`.
std::vector<uint8_t> replyFrame(const std::vector<uint32_t>& data,
                                const std::vector<uint32_t>& offsets = {}) {
    std::vector<uint32_t> words = {kFrameMagic,
                                   kFrameReply,
                                   1,
                                   0,
                                   0,
                                   static_cast<uint32_t>(4 * data.size()),
                                   static_cast<uint32_t>(offsets.size())};
    words.insert(words.end(), offsets.begin(), offsets.end());
    words.insert(words.end(), data.begin(), data.end());
    std::vector<uint8_t> bytes(4 * words.size());
    memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

std::vector<uint32_t> noExceptionAnd(const std::u16string& text) {
    std::vector<uint32_t> data = {0};
    for (uint32_t w : string16Words(text)) data.push_back(w);
    return data;
}

const std::vector<uint32_t> kTextBody = noExceptionAnd(u"seven");
// No exception, then a descriptor slot.
const std::vector<uint32_t> kSlotBody = {0, kFdSlotTag, 0};

// Header fields by word: 0 magic, 1 kind, 2 code, 3 flags, 4 status,
// 5 data size, 6 descriptor count.
std::vector<uint8_t> withWord(std::vector<uint8_t> bytes, size_t index, uint32_t value) {
    memcpy(bytes.data() + 4 * index, &value, 4);
    return bytes;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FrameCase {
    const char* name;
    RawReply reply;
    Expected expected;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

const Expected kFails = {-1, "", false};

const FrameCase kFrameCases[] = {
    // The peer's framing itself is sound: these two are served as they are.
    {"WellFormedText", {replyFrame(kTextBody)}, {0, "seven", false}},
    {"WellFormedDescriptor", {replyFrame(kSlotBody, {4}), 1}, {0, "", true}},

    {"WrongMagic", {withWord(replyFrame(kTextBody), 0, 0x12345678)}, kFails},
    {"RequestKindInAReply", {withWord(replyFrame(kTextBody), 1, kFrameRequest)}, kFails},
    {"UnknownKind", {withWord(replyFrame(kTextBody), 1, 9)}, kFails},
    {"DataOverOneMiB", {withWord(replyFrame({}), 5, kMaxFrameData + 4)}, kFails},
    {"DataNotWordAligned", {withWord(replyFrame(kTextBody), 5, 6)}, kFails},
    {"MoreDescriptorsThanAFrameCarries",
     {withWord(replyFrame(kTextBody), 6, kMaxFrameFds + 1)},
     kFails},
    {"SlotOutsideTheData", {replyFrame(kSlotBody, {64}), 1}, kFails},
    {"SlotMisaligned", {replyFrame(kSlotBody, {2}), 1}, kFails},
    {"SlotWithoutItsTag", {replyFrame({0, 0x11111111, 0}, {4}), 1}, kFails},
    {"SlotsOverlapping", {replyFrame({0, kFdSlotTag, kFdSlotTag, 0}, {4, 8}), 2}, kFails},
    {"DescriptorClaimedButNotSent", {replyFrame(kSlotBody, {4}), 0}, kFails},
    {"DescriptorsNoFrameClaims", {replyFrame(kTextBody), 2}, kFails},
    {"HangUpInsideTheHeader", {cut(replyFrame(kTextBody), 12), 0, true}, kFails},
    {"HangUpInsideTheData", {cut(replyFrame(kTextBody), kFrameHeaderSize + 4), 0, true}, kFails},
    {"HangUpWithoutAReply", {{}, 0, true}, kFails},
    // A slot tag in the data that no offset lists is plain data.
    {"ForgedDescriptorSlot", {replyFrame(kSlotBody)}, {0, "", false}},
    // The stray frame must not become the reply of the next call.
    {"StrayFrameBehindTheReply",
     {joined(replyFrame(kTextBody), replyFrame(noExceptionAnd(u"stray")))},
     {0, "seven", false}},
};

class FrameReplies : public HostileTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameReplies, EveryCallGivesAnInterfaceResultAndASoundDaemonIsServedAfter) {
    const FrameCase& c = GetParam();
    {
        FramePeer peer([&](const FrameHeader&) { return c.reply; });
        ASSERT_TRUE(peer.listening());
        for (CallKind kind : kEveryCall) expectCall(kind, c.expected);
    }
    expectRecovered();
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameReplies, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SilentPeer = HostileTest;

// A daemon that never answers holds a direct call for good; a timed call
// gives up at its deadline with "NAN", and the worker stuck in the call is
// freed when the daemon goes.
TEST_F(SilentPeer, TimedCallGivesNanAndTheWorkerIsFreedWhenThePeerGoes) {
    {
        FramePeer peer([](const FrameHeader&) {
            RawReply silence;
            silence.silent = true;
            return silence;
        });
        ASSERT_TRUE(peer.listening());
        char value[16];
        EXPECT_EQ(kiv_exec(KIV_OP_GET, "sound", "check", value, 300), 0);
        EXPECT_STREQ(value, "NAN");
        // The worker is still inside the first call: no second call is made.
        strcpy(value, "xx");
        EXPECT_EQ(kiv_exec(KIV_OP_ADMIN, "ping", "", value, 300), 0);
        EXPECT_STREQ(value, "NAN");
    }
    EXPECT_TRUE(waitUntil([] {
        char reply[16];
        return kiv_exec(KIV_OP_ADMIN, "ping", "", reply, 300) == KIV_UNREACHABLE;
    })) << "the worker was not freed when the peer closed its connections";
    expectRecovered();
}

}  // namespace
}  // namespace kivtest
