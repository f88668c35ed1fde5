// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "kivLineBuffer.h"

#include <stdlib.h>
#include <string.h>

namespace kivc {

// Unread bytes lie between mBegin and mEnd in one growing heap block, with a newline sentinel at
// mEnd. Each read goes through reserve, space and append, in that order, since reserve may move
// the block. A Reader then takes the lines, and comes to slowNext for a drop or a line still
// without its newline.
LineBuffer::~LineBuffer() { free(mData); }

bool LineBuffer::reserve() {
    if (mBegin > 0) {
        memmove(mData, mData + mBegin, mEnd - mBegin);
        mEnd -= mBegin;
        mScan -= mBegin;
        // kLooking and kNoEquals are markers, not offsets, and must not shift.
        if (mEquals < kNoEquals) mEquals -= mBegin;
        mBegin = 0;
    }
    // Room for a read and the sentinel (or the NUL of a last line) behind it.
    if (mCapacity - mEnd < kReadBytes + 1) {
        // One doubling is enough: the sentinel keeps mEnd below mCapacity, so 4097 bytes with mEnd
        // at 4096 grow to 8194 and leave 4098, where 4097 are needed.
        const size_t grown = mCapacity == 0 ? kReadBytes + 1 : mCapacity * 2;
        char* bigger = static_cast<char*>(realloc(mData, grown));
        if (bigger == nullptr) return false;
        mData = bigger;
        mCapacity = grown;
    }
    mData[mEnd] = '\n';
    return true;
}

bool LineBuffer::append(size_t n) {
    const size_t from = mEnd;
    mEnd += n;
    mData[mEnd] = '\n';
    if (memchr(mData + from, '\n', n) != nullptr) return true;
    // No line ends in what came: the unfinished one only grew.
    if (mDropping) {
        mDropped += n;
        startLine(mEnd);
    } else if (mEnd - mBegin > mMaxLine) {
        startDrop();
    }
    return false;
}

bool LineBuffer::endOfStream() {
    mEnded = true;
    // A drop still has to be reported when none of its bytes remain.
    return mDropping || mBegin < mEnd;
}

void LineBuffer::startDrop() {
    mDropping = true;
    mDropped = mEnd - mBegin;
    startLine(mEnd);
}

bool LineBuffer::dropEnds(Line* drop) {
    char* const start = mData + mBegin;
    const size_t have = mEnd - mBegin;
    const auto* newline = static_cast<const char*>(have > 0 ? memchr(start, '\n', have) : nullptr);
    if (newline == nullptr) {
        mDropped += have;
        startLine(mEnd);
        if (!mEnded) return false;
    } else {
        mDropped += static_cast<size_t>(newline - start);
        startLine(static_cast<size_t>(newline + 1 - mData));
    }
    mDropping = false;
    *drop = Line{nullptr, nullptr, mDropped};
    return true;
}

bool LineBuffer::unfinished(Line* line) {
    const size_t length = mEnd - mBegin;
    // append does not measure a tail that follows a newline in the same read, so its length is
    // checked here.
    if (length > mMaxLine) {
        startDrop();
        return mEnded && dropEnds(line);
    }
    if (!mEnded || length == 0) return false;
    mData[mEnd] = '\0';
    *line = Line{mData + mBegin, mEquals < kNoEquals ? mData + mEquals : nullptr, 0};
    startLine(mEnd);
    return true;
}

bool LineBuffer::slowNext(Line* line) { return mDropping ? dropEnds(line) : unfinished(line); }

}  // namespace kivc
