// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "kivDumpText.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace kivc {

// Text gathers in one contiguous buffer, the inline array first and a heap block once that is
// outgrown, while indentation changes are noted as offsets into it. printTo replays both in order.
// A failed allocation or a move too many sets mFailed for good, and from then on nothing is added
// or printed.
DumpText::~DumpText() { free(mHeap); }

android::status_t DumpText::print(const char* txt, size_t len) {
    if (mFailed) return android::NO_MEMORY;
    if (len > mCapacity - mLength) {
        // The max covers a print larger than doubling allows: 1000 bytes held plus 3000 more gives
        // 4000, not 2048.
        size_t grown = std::max(mCapacity * 2, mLength + len);
        char* bigger = static_cast<char*>(mHeap != nullptr ? realloc(mHeap, grown) : malloc(grown));
        if (bigger == nullptr) {
            mFailed = true;
            return android::NO_MEMORY;
        }
        // realloc carries earlier heap text over, but text still in mLocal has to be copied here.
        if (mHeap == nullptr) memcpy(bigger, mLocal, mLength);
        mHeap = bigger;
        mText = bigger;
        mCapacity = grown;
    }
    memcpy(mText + mLength, txt, len);
    mLength += len;
    return android::NO_ERROR;
}

void DumpText::moveIndent(int delta) {
    if (mFailed || delta == 0) return;
    if (mMoveCount == kMaxMoves) {
        mFailed = true;
        return;
    }
    mMoves[mMoveCount++] = {mLength, delta};
}

bool DumpText::printTo(android::TextOutput& to) const {
    if (mFailed) return false;
    size_t printed = 0;
    for (int i = 0; i < mMoveCount; ++i) {
        if (mMoves[i].at > printed) to.print(mText + printed, mMoves[i].at - printed);
        printed = mMoves[i].at;
        to.moveIndent(mMoves[i].delta);
    }
    if (mLength > printed) to.print(mText + printed, mLength - printed);
    return true;
}

}  // namespace kivc
