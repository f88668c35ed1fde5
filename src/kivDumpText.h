// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A parcel's dump collected before it is printed, so that the dump and its
// newline reach their output in one print: the host's aout guards each print
// (room to write, SIGPIPE) once. Dumps of the usual size stay on the stack.
//
// The indentation that the dump asks for with moveIndent (the device's
// Parcel::print indents a hex dump's lines that way) is kept in its place
// and passed on to the output in the same order, between the texts around
// it: the output indents as it always does.
#pragma once

#include <binder/TextOutput.h>
#include <stddef.h>

namespace kivc {

class DumpText : public android::TextOutput {
public:
    DumpText() = default;
    ~DumpText();
    DumpText(const DumpText&) = delete;
    DumpText& operator=(const DumpText&) = delete;

    // No override markers: the device's TextOutput has bundle functions the
    // host's lacks, and these must compile against both.
    android::status_t print(const char* txt, size_t len);
    void moveIndent(int delta);
    void pushBundle() {}
    void popBundle() {}

    // Prints what was collected to `to`, its indentation moves in place.
    // False, printing nothing, when the text could not be kept whole.
    bool printTo(android::TextOutput& to) const;

private:
    // Enough for any dump's indents and dedents; a dump that makes more moves
    // counts as not kept whole.
    static constexpr int kMaxMoves = 16;
    struct Move {
        size_t at;  // where in the text the indentation changes
        int delta;
    };

    char mLocal[1024];
    char* mText = mLocal;
    char* mHeap = nullptr;
    size_t mCapacity = sizeof mLocal;
    size_t mLength = 0;
    Move mMoves[kMaxMoves];
    int mMoveCount = 0;
    bool mFailed = false;
};

}  // namespace kivc
