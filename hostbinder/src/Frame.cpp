// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Frame.h"

#include <string.h>

namespace android {
namespace hostbinder {

namespace {

// Encodes a frame's header and slot offsets, and checks received bytes back into a frame. Words
// are copied in the machine's own byte order, and the encoder writes the head alone, without the
// parcel data. Decoding copies the header but leaves the offsets and data as pointers into the
// caller's buffer, so a decoded frame is usable only while that buffer stays in place.
void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

}  // namespace

size_t encodeFrameHead(const FrameHeader& header, const size_t* fdOffsets, uint8_t* out) {
    store32(out + 0, kFrameMagic);
    store32(out + 4, header.kind);
    store32(out + 8, header.code);
    store32(out + 12, header.flags);
    store32(out + 16, static_cast<uint32_t>(header.status));
    store32(out + 20, header.dataSize);
    store32(out + 24, header.fdCount);
    uint8_t* p = out + kFrameHeaderSize;
    for (uint32_t i = 0; i < header.fdCount; ++i, p += 4) {
        store32(p, static_cast<uint32_t>(fdOffsets[i]));
    }
    return static_cast<size_t>(p - out);
}

size_t announcedFrameSize(const uint8_t* buf) {
    return kFrameHeaderSize + 4 * size_t{load32(buf + 24)} + load32(buf + 20);
}

uint32_t frameOffsetAt(const DecodedFrame& frame, size_t i) {
    return load32(frame.offsets + 4 * i);
}

FrameCheck decodeFrame(const uint8_t* buf, size_t len, DecodedFrame* out) {
    // Four bytes are enough to refuse a wrong magic; a shorter piece counts as incomplete, since
    // it shows no fault yet.
    if (len >= 4 && load32(buf) != kFrameMagic) return FrameCheck::kMalformed;
    if (len < kFrameHeaderSize) return FrameCheck::kIncomplete;

    FrameHeader h;
    h.kind = load32(buf + 4);
    h.code = load32(buf + 8);
    h.flags = load32(buf + 12);
    h.status = static_cast<int32_t>(load32(buf + 16));
    h.dataSize = load32(buf + 20);
    h.fdCount = load32(buf + 24);
    if (h.kind != kFrameRequest && h.kind != kFrameReply) return FrameCheck::kMalformed;
    if (h.dataSize > kMaxFrameData || h.dataSize % 4 != 0) return FrameCheck::kMalformed;
    if (h.fdCount > kMaxFrameFds) return FrameCheck::kMalformed;

    const size_t headSize = kFrameHeaderSize + 4 * size_t{h.fdCount};
    const size_t frameSize = headSize + h.dataSize;
    if (len < frameSize) return FrameCheck::kIncomplete;

    const uint8_t* offsets = buf + kFrameHeaderSize;
    const uint8_t* data = buf + headSize;
    size_t nextFree = 0;
    for (uint32_t i = 0; i < h.fdCount; ++i) {
        size_t off = load32(offsets + 4 * i);
        if (off % 4 != 0 || off < nextFree) return FrameCheck::kMalformed;
        // The first test keeps the subtraction from wrapping. With 12 bytes of data, offset 4
        // leaves 8 and holds a slot, while offset 8 leaves 4 and is refused.
        if (off > h.dataSize || h.dataSize - off < kFdSlotSize) return FrameCheck::kMalformed;
        if (load32(data + off) != kFdSlotTag) return FrameCheck::kMalformed;
        nextFree = off + kFdSlotSize;
    }

    // Reached only after all the checks, so `*out` is untouched for an incomplete or malformed
    // frame.
    out->header = h;
    out->offsets = offsets;
    out->data = data;
    out->frameSize = frameSize;
    return FrameCheck::kComplete;
}

}  // namespace hostbinder
}  // namespace android
