// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The wire format of one transaction or reply on a connection:
//
//   header (28 bytes, host byte order; both ends are on one machine)
//     magic, kind, code, flags, status, dataSize, fdCount
//   fdCount offsets (uint32 each): where each descriptor's slot sits in the data
//   dataSize bytes of parcel data
//
// The descriptors themselves travel as SCM_RIGHTS with the frame's first
// message. Encoding and decoding are pure functions so they can be fuzzed.
//
// Connections are SOCK_SEQPACKET sockets: a receive waits for a message
// only, never for the peer to free room, so each side sleeps once per call.
// A frame goes in one or more messages (see messageSize), never two frames
// in one; a receive offers room for a whole message, and a message larger
// than that room is cut by the kernel: the frame is malformed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace android {
namespace hostbinder {

constexpr uint32_t kFrameMagic = 0x46424248;  // "HBBF" in memory
constexpr size_t kFrameHeaderSize = 28;
// The device's transaction buffer.
constexpr size_t kMaxFrameData = 1u << 20;
// The kernel's limit on descriptors in one SCM_RIGHTS message.
constexpr size_t kMaxFrameFds = 253;
constexpr size_t kMaxFrameHead = kFrameHeaderSize + 4 * kMaxFrameFds;

// A frame's first message holds at most kFirstMessage bytes (its header and
// offsets whole, and the frame's descriptors), each later one at most as
// many as the frame has sent before it, and kMaxMessage. So a receiver whose
// buffer grows to at most twice what has arrived, from kFirstMessage, always
// has room for the next message; and a stock send buffer (net.core.wmem_max
// 212992) holds several messages.
constexpr size_t kFirstMessage = 16 * 1024;
constexpr size_t kMaxMessage = 64 * 1024;
static_assert(kFirstMessage >= kMaxFrameHead, "a frame's head fits its first message");

// How many of a frame's `total` bytes the message after the first `sent`
// carries.
inline size_t messageSize(size_t sent, size_t total) {
    const size_t most = sent == 0 ? kFirstMessage : std::min(sent, kMaxMessage);
    return std::min(most, total - sent);
}

// A descriptor's slot in parcel data: the tag, then the slot's index.
constexpr uint32_t kFdSlotTag = 0x2a666421;  // "!df*" in memory
constexpr size_t kFdSlotSize = 8;

// Parcel data and frames hold 32-bit words at any alignment.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

enum FrameKind : uint32_t {
    kFrameRequest = 1,
    kFrameReply = 2,
};

struct FrameHeader {
    uint32_t kind = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t status = 0;
    uint32_t dataSize = 0;
    uint32_t fdCount = 0;
};

// Writes the header and the offsets into `out` (room for kMaxFrameHead
// bytes); gives the number of bytes written. REQUIRES: fdCount <= kMaxFrameFds.
size_t encodeFrameHead(const FrameHeader& header, const size_t* fdOffsets, uint8_t* out);

enum class FrameCheck {
    kIncomplete,  // a valid prefix; more bytes are needed
    kComplete,
    kMalformed,
};

struct DecodedFrame {
    FrameHeader header;
    const uint8_t* offsets = nullptr;  // fdCount unaligned uint32 values
    const uint8_t* data = nullptr;
    size_t frameSize = 0;  // bytes the whole frame takes in the buffer
};

// Checks the frame at the start of `buf`. Rejects as soon as the available
// bytes show a fault: wrong magic or kind, data over kMaxFrameData or not a
// multiple of four, too many descriptors, a slot offset that is unaligned,
// out of range, overlapping the previous one or not pointing at a slot tag.
FrameCheck decodeFrame(const uint8_t* buf, size_t len, DecodedFrame* out);

// The whole size of the frame whose header starts at `buf`, as the header
// announces it. REQUIRES: kFrameHeaderSize bytes at `buf`.
size_t announcedFrameSize(const uint8_t* buf);

uint32_t frameOffsetAt(const DecodedFrame& frame, size_t i);

}  // namespace hostbinder
}  // namespace android
