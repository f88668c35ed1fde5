// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The lines of one stream, cut from what its reads bring: no I/O and no lock.
// A reader reserves room, reads into space(), appends what it read, and then
// takes lines with next() until it gives false.
//
// Lines are handed out where they were read, not copied: that is most of the
// listener's speed. Each is NUL-terminated in place for its use (the byte
// behind its newline is saved, and put back by the next call), one pass over
// its bytes finds both its newline and its first '=' (which the dispatch of
// an event line wants next), and a sentinel newline behind the data ends that
// pass without a bounds test. The unfinished line moves to the start of the
// buffer before the next read, and its scan goes on where it stopped.
//
// A line longer than the limit (its newline not counted) is not kept: its
// bytes are counted as they come and let go, and once the line has ended it
// is handed out as a drop, with its length. The buffer holds little more than
// the limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kivc {

struct Line {
    // NUL-terminated in place, with its newline when it had one; null for a
    // dropped line.
    char* text = nullptr;
    // The first '=' of the text, before any NUL (where strchr finds it); null
    // when there is none.
    char* equals = nullptr;
    // A dropped line's length, its newline not counted.
    size_t dropped = 0;
};

class LineBuffer {
public:
    // The most one append may bring.
    static constexpr size_t kReadBytes = 4096;

    explicit LineBuffer(size_t maxLine) : mMaxLine(maxLine) {}
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    size_t maxLine() const { return mMaxLine; }

    // Room for kReadBytes at space(); false when the buffer cannot grow.
    bool reserve();
    char* space() { return mData + mEnd; }
    // Takes the `n` bytes (at most kReadBytes) that a read put at space().
    void append(size_t n) { mEnd += n; }
    // No more bytes come: the unfinished line is the last one next() hands
    // out, as it is.
    void endOfStream() { mEnded = true; }

    // The next line in the stream's order; false when no other is complete.
    inline bool next(Line* line);

private:
    // mEquals while no '=' has been found yet, and once a NUL came first.
    static constexpr size_t kLooking = SIZE_MAX;
    static constexpr size_t kNoEquals = SIZE_MAX - 1;

    // Past the newline of the line at mBegin, which lies before `newline`.
    bool handOut(char* newline, Line* line);
    // No newline came: the unfinished line may become a drop, or the last line.
    bool unfinished(Line* line);
    // The part of a dropped line up to its newline.
    bool dropping(Line* line);
    void startLine(size_t at);
    void putBack();

    const size_t mMaxLine;
    char* mData = nullptr;
    size_t mCapacity = 0;
    size_t mBegin = 0;  // where the line that next() hands out begins
    size_t mEnd = 0;    // where the data ends
    size_t mScan = 0;   // how far that line has been scanned for its newline
    size_t mEquals = kLooking;
    char* mSavedAt = nullptr;  // the byte next() made a NUL, and what it was
    char mSaved = 0;
    bool mDropping = false;
    size_t mDropped = 0;
    bool mEnded = false;
};

inline bool LineBuffer::next(Line* line) {
    putBack();
    if (mDropping) return dropping(line);
    if (mBegin == mEnd) return unfinished(line);
    mData[mEnd] = '\n';  // the sentinel; reserve() keeps room for it
    char* p = mData + mScan;
    if (mEquals == kLooking) {
        while (*p != '=' && *p != '\n' && *p != '\0') ++p;
        if (*p != '\n') mEquals = *p == '=' ? static_cast<size_t>(p - mData) : kNoEquals;
    }
    while (*p != '\n') ++p;
    if (p == mData + mEnd) {
        mScan = mEnd;
        return unfinished(line);
    }
    return handOut(p, line);
}

inline void LineBuffer::putBack() {
    if (mSavedAt == nullptr) return;
    *mSavedAt = mSaved;
    mSavedAt = nullptr;
}

inline void LineBuffer::startLine(size_t at) {
    mBegin = mScan = at;
    mEquals = kLooking;
}

inline bool LineBuffer::handOut(char* newline, Line* line) {
    char* const text = mData + mBegin;
    const size_t length = static_cast<size_t>(newline - text);
    const size_t equals = mEquals;
    startLine(static_cast<size_t>(newline + 1 - mData));
    if (length > mMaxLine) {
        *line = Line{nullptr, nullptr, length};
        return true;
    }
    mSavedAt = newline + 1;
    mSaved = *mSavedAt;
    *mSavedAt = '\0';
    *line = Line{text, equals < kNoEquals ? mData + equals : nullptr, 0};
    return true;
}

}  // namespace kivc
