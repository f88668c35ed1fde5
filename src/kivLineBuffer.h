// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The lines of one stream, cut from what its reads bring: no I/O and no lock.
// A reader reserves room, reads into space(), appends what it read, and when
// append() says that lines are ready, takes them out with a Reader.
//
// Lines are handed out where they were read, not copied: that is most of the
// listener's speed. A line handed out is NUL-terminated in place until the
// next one is asked for (the byte behind its newline is then put back). One
// pass over a line's bytes finds both its newline and its first '=' (which
// the dispatch of an event line wants next); a sentinel newline kept behind
// the data ends that pass without a bounds test. The Reader keeps the scan's
// state in itself, a local of its caller, so that the compiler can hold it in
// registers across the callbacks that run between two lines. A line that a
// read leaves unfinished moves to the start of the buffer before the next
// read, and its scan goes on there. append() looks for a newline among the
// new bytes alone, so that a read with no complete line costs no pass over
// the rest and no lock.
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
    // Takes the `n` bytes (at most kReadBytes) that a read put at space();
    // true when takeLines() has something to hand out now.
    bool append(size_t n);
    // No more bytes come; true when takeLines() has something to hand out:
    // the unfinished line, as it is, or its drop.
    bool endOfStream();

    class Reader;

private:
    // mEquals while no '=' has been found yet, and once a NUL came first.
    static constexpr size_t kLooking = SIZE_MAX;
    static constexpr size_t kNoEquals = SIZE_MAX - 1;

    // What a reader cannot do inline: end a drop, or take the unfinished line.
    bool slowNext(Line* line);
    // In a drop: true once the dropped line has ended, its drop in `*drop`.
    bool dropEnds(Line* drop);
    // The line at mBegin has no newline before the end of the data: true with
    // what to hand out when the stream has ended (the line, NUL-terminated in
    // place of the sentinel, or its drop). A line over the limit becomes a
    // drop here.
    bool unfinished(Line* line);
    void startDrop();
    void startLine(size_t at) {
        mBegin = mScan = at;
        mEquals = kLooking;
    }

    const size_t mMaxLine;
    char* mData = nullptr;
    size_t mCapacity = 0;
    size_t mBegin = 0;  // where the next line to hand out begins
    size_t mEnd = 0;    // where the data ends; the sentinel lies there
    size_t mScan = 0;   // how far that line has been scanned
    size_t mEquals = kLooking;
    bool mDropping = false;
    size_t mDropped = 0;
    bool mEnded = false;
};

// Takes the ready lines out of a buffer, one at a time, in the stream's
// order; what it took is gone from the buffer once the reader goes. One
// reader at a time.
class LineBuffer::Reader {
public:
    explicit Reader(LineBuffer& buffer) : mBuffer(buffer) { load(); }
    ~Reader() {
        putBack();
        store();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next line (a drop when its text is null); false when no other is
    // ready.
    bool next(Line* line) {
        putBack();
        if (__builtin_expect(mDropping || mData == nullptr, 0)) return slowNext(line);
        char* p = mScan;
        if (mEquals == kLooking) {
            while (*p != '=' && *p != '\n' && *p != '\0') ++p;
            if (*p != '\n') mEquals = *p == '=' ? static_cast<size_t>(p - mData) : kNoEquals;
        }
        while (*p != '\n') ++p;
        if (__builtin_expect(p == mEnd, 0)) {
            mScan = p;
            return slowNext(line);
        }
        char* const text = mText;
        const size_t equals = mEquals;
        mText = mScan = p + 1;
        mEquals = kLooking;
        const size_t length = static_cast<size_t>(p - text);
        if (__builtin_expect(length > mMaxLine, 0)) {
            *line = Line{nullptr, nullptr, length};
            return true;
        }
        mBehindAt = p + 1;
        mBehind = *mBehindAt;
        *mBehindAt = '\0';
        *line = Line{text, equals < kNoEquals ? mData + equals : nullptr, 0};
        return true;
    }

private:
    // Every function of a reader is inline, so that the compiler can keep it
    // in registers: nothing outside ever sees its address.
    void putBack() {
        if (mBehindAt == nullptr) return;
        *mBehindAt = mBehind;
        mBehindAt = nullptr;
    }
    // A drop under way, or no newline before the end of the data: the
    // buffer's own, with the scan's state handed back and forth.
    bool slowNext(Line* line) {
        if (mData == nullptr) return false;
        store();
        Line out;
        const bool handed = mBuffer.slowNext(&out);
        load();
        if (handed && out.text != nullptr) {
            // The last line: its NUL took the sentinel's place.
            mBehindAt = mEnd;
            mBehind = '\n';
        }
        *line = out;
        return handed;
    }
    void load() {
        mMaxLine = mBuffer.mMaxLine;
        mData = mBuffer.mData;
        mEnd = mData + mBuffer.mEnd;
        mText = mData + mBuffer.mBegin;
        mScan = mData + mBuffer.mScan;
        mEquals = mBuffer.mEquals;
        mDropping = mBuffer.mDropping;
    }
    void store() {
        if (mData == nullptr) return;
        mBuffer.mBegin = static_cast<size_t>(mText - mData);
        mBuffer.mScan = static_cast<size_t>(mScan - mData);
        mBuffer.mEquals = mEquals;
    }

    LineBuffer& mBuffer;
    size_t mMaxLine = 0;
    char* mData = nullptr;
    char* mEnd = nullptr;
    char* mText = nullptr;  // where the next line begins
    char* mScan = nullptr;  // how far it has been scanned
    size_t mEquals = kLooking;
    bool mDropping = false;
    char* mBehindAt = nullptr;  // the byte a line's NUL took, and what it was
    char mBehind = 0;
};

}  // namespace kivc
