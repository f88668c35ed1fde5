// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "kivLineBuffer.h"

#include <stdlib.h>
#include <string.h>

namespace kivc {

LineBuffer::~LineBuffer() { free(mData); }

bool LineBuffer::reserve() {
    putBack();
    if (mBegin > 0) {
        memmove(mData, mData + mBegin, mEnd - mBegin);
        mEnd -= mBegin;
        mScan -= mBegin;
        if (mEquals < kNoEquals) mEquals -= mBegin;
        mBegin = 0;
    }
    // Room for a read and the sentinel (or the NUL of a last line) behind it.
    if (mCapacity - mEnd >= kReadBytes + 1) return true;
    const size_t grown = mCapacity == 0 ? kReadBytes + 1 : mCapacity * 2;
    char* bigger = static_cast<char*>(realloc(mData, grown));
    if (bigger == nullptr) return false;
    mData = bigger;
    mCapacity = grown;
    return true;
}

bool LineBuffer::unfinished(Line* line) {
    const size_t length = mEnd - mBegin;
    if (length > mMaxLine) {
        mDropping = true;
        mDropped = length;
        startLine(mEnd);
        return mEnded && dropping(line);
    }
    if (!mEnded || length == 0) return false;
    mData[mEnd] = '\0';
    char* const text = mData + mBegin;
    const size_t equals = mEquals;
    startLine(mEnd);
    *line = Line{text, equals < kNoEquals ? mData + equals : nullptr, 0};
    return true;
}

bool LineBuffer::dropping(Line* line) {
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
    *line = Line{nullptr, nullptr, mDropped};
    return true;
}

}  // namespace kivc
