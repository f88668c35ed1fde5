// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Decodes the input as a stream of frames; each complete frame becomes a
// parcel (with stand-in descriptors) that every reader runs over, and must
// encode back to the same bytes. The whole input is also read as bare
// parcel data.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "Frame.h"
#include "ParcelAccess.h"
#include "ParcelReads.h"

using namespace android;
using namespace android::hostbinder;

namespace {

void checkReencodes(const Parcel& p, const DecodedFrame& frame) {
    size_t offsets[kMaxFrameFds];
    int fds[kMaxFrameFds];
    const size_t count = ParcelAccess::collectFds(p, offsets, fds, kMaxFrameFds);
    FrameHeader h = frame.header;
    if (count != h.fdCount || p.dataSize() != h.dataSize) __builtin_trap();
    uint8_t head[kMaxFrameHead];
    const size_t headSize = encodeFrameHead(h, offsets, head);
    const uint8_t* original = frame.offsets - kFrameHeaderSize;
    if (headSize + h.dataSize != frame.frameSize || memcmp(head, original, headSize) != 0 ||
        (h.dataSize > 0 && memcmp(p.data(), frame.data, h.dataSize) != 0)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    size_t at = 0;
    while (at < size) {
        DecodedFrame frame;
        if (decodeFrame(data + at, size - at, &frame) != FrameCheck::kComplete) break;
        if (frame.frameSize == 0 || frame.frameSize > size - at) __builtin_trap();
        std::vector<int> fds;
        for (uint32_t i = 0; i < frame.header.fdCount; ++i) {
            fds.push_back(fcntl(devNull, F_DUPFD_CLOEXEC, 3));
        }
        {
            Parcel p;
            ParcelAccess::adoptFrame(p, frame, fds.data());
            checkReencodes(p, frame);
            kivcfuzz::exerciseReads(p, frame.data, frame.header.dataSize);
            p.setDataPosition(0);
            kivcfuzz::exerciseReads(p, data, size);
        }  // the parcel closes the stand-ins
        at += frame.frameSize;
    }

    Parcel bare;
    ParcelAccess::adoptBytes(bare, data, size);
    kivcfuzz::exerciseReads(bare, data + size / 2, size - size / 2);
    return 0;
}
