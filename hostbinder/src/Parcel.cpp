// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <binder/TextOutput.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistr.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "ParcelAccess.h"
#include "Sys.h"

namespace android {

namespace {

// Written before the interface name so that enforceInterface can tell a
// token from arbitrary data.
constexpr int32_t kInterfaceTokenHeader = 0x54424948;  // "HIBT" in memory

// A parcel emptied for reuse keeps heap storage up to this size.
constexpr size_t kKeptCapacity = 16 * 1024;

constexpr size_t pad4(size_t len) { return (len + 3) & ~size_t{3}; }

}  // namespace

Parcel::Parcel() = default;

Parcel::~Parcel() {
    closeOwnedFds();
    if (mData != mInline) free(mData);
}

bool Parcel::resizeData(size_t size) {
    if (size > mCapacity) {
        // Parcels are written a few words at a time: one allocation for a
        // large one instead of one for each word.
        const size_t capacity = std::max(size, 2 * mCapacity);
        uint8_t* grown = static_cast<uint8_t*>(malloc(capacity));
        if (grown == nullptr) return false;
        memcpy(grown, mData, mSize);
        if (mData != mInline) free(mData);
        mData = grown;
        mCapacity = capacity;
    }
    mSize = size;
    return true;
}

void Parcel::releaseData() {
    if (mData != mInline && mCapacity > kKeptCapacity) {
        free(mData);
        mData = mInline;
        mCapacity = kInlineData;
    }
    mSize = 0;
}

void Parcel::closeOwnedFds() {
    for (const FdEntry& e : mFds) {
        if (e.owned) hostbinder::sys::closeFd(e.fd);
    }
    mFds.clear();
}

const uint8_t* Parcel::data() const { return mData; }

size_t Parcel::dataSize() const { return mSize; }

size_t Parcel::dataAvail() const { return mPos < mSize ? mSize - mPos : 0; }

size_t Parcel::dataPosition() const { return mPos; }

void Parcel::setDataPosition(size_t pos) const { mPos = pos; }

void Parcel::freeData() {
    closeOwnedFds();
    releaseData();
    mPos = 0;
}

size_t Parcel::objectsCount() const { return mFds.size(); }

uint8_t* Parcel::writeInPlace(size_t len) {
    if (len > std::numeric_limits<size_t>::max() - 3) return nullptr;
    const size_t padded = pad4(len);
    if (mPos % 4 != 0 || mPos > std::numeric_limits<size_t>::max() - padded) return nullptr;
    const size_t end = mPos + padded;
    if (end > mSize) {
        const size_t oldSize = mSize;
        if (!resizeData(end)) return nullptr;
        // A position set past the end leaves zeros behind it.
        if (mPos > oldSize) memset(mData + oldSize, 0, mPos - oldSize);
    }
    uint8_t* p = mData + mPos;
    memset(p + len, 0, padded - len);
    mPos = end;
    return p;
}

status_t Parcel::writeAligned(const void* p, size_t len) {
    uint8_t* dst = writeInPlace(len);
    if (dst == nullptr) return BAD_VALUE;
    memcpy(dst, p, len);
    return NO_ERROR;
}

const uint8_t* Parcel::readAligned(size_t len) const {
    if (len > std::numeric_limits<size_t>::max() - 3) return nullptr;
    const size_t padded = pad4(len);
    if (mPos % 4 != 0 || mPos > mSize || padded > mSize - mPos) return nullptr;
    const uint8_t* p = mData + mPos;
    mPos += padded;
    return p;
}

status_t Parcel::writeInt32(int32_t val) { return writeAligned(&val, sizeof(val)); }

status_t Parcel::writeUint32(uint32_t val) { return writeAligned(&val, sizeof(val)); }

status_t Parcel::writeInt64(int64_t val) { return writeAligned(&val, sizeof(val)); }

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.string(), str.size());
}

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    if (len >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2) return BAD_VALUE;
    const size_t start = mPos;
    status_t err = writeInt32(static_cast<int32_t>(len));
    if (err != NO_ERROR) return err;
    uint8_t* dst = writeInPlace((len + 1) * sizeof(char16_t));
    if (dst == nullptr) {
        mPos = start;
        return BAD_VALUE;
    }
    memcpy(dst, str, len * sizeof(char16_t));
    memset(dst + len * sizeof(char16_t), 0, sizeof(char16_t));
    return NO_ERROR;
}

status_t Parcel::writeUtf8AsUtf16(const std::string& str) {
    // Converted straight into the parcel, in one pass: UTF-8 never takes
    // fewer bytes than UTF-16 takes units, so room for as many units as
    // there are bytes is made first, and what is left over given back.
    const size_t bytes = str.size();
    if (bytes >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2) return BAD_VALUE;
    const size_t start = mPos;
    const size_t oldSize = mSize;
    uint8_t* const room = writeInPlace(sizeof(int32_t) + (bytes + 1) * sizeof(char16_t));
    if (room == nullptr) {
        mPos = start;
        return BAD_VALUE;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(str.data());
    const uint8_t* const inEnd = in + bytes;
    char16_t* const units = reinterpret_cast<char16_t*>(room + sizeof(int32_t));
    char16_t* out = units;
    while (in < inEnd) {
        if (*in < 0x80) {
            *out++ = *in++;
            continue;
        }
        ucs4_t c;
        const int length = u8_mbtoucr(&c, in, static_cast<size_t>(inEnd - in));
        if (length < 0) {
            mPos = start;
            mSize = oldSize;
            return BAD_VALUE;
        }
        in += length;
        if (c < 0x10000) {
            *out++ = static_cast<char16_t>(c);
        } else {
            *out++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    const int32_t length = static_cast<int32_t>(out - units);
    memcpy(room, &length, sizeof(length));
    // The terminator, and zeros up to a word.
    const size_t used = sizeof(int32_t) + (static_cast<size_t>(length) + 1) * sizeof(char16_t);
    memset(out, 0, pad4(used) - used + sizeof(char16_t));
    mPos = start + pad4(used);
    mSize = std::max(oldSize, mPos);
    return NO_ERROR;
}

status_t Parcel::writeInterfaceToken(const String16& interface) {
    // Header, length, text and terminator in one piece of room.
    const size_t len = interface.size();
    if (len >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2) return BAD_VALUE;
    uint8_t* p = writeInPlace(2 * sizeof(int32_t) + (len + 1) * sizeof(char16_t));
    if (p == nullptr) return BAD_VALUE;
    const int32_t head[2] = {kInterfaceTokenHeader, static_cast<int32_t>(len)};
    memcpy(p, head, sizeof(head));
    memcpy(p + sizeof(head), interface.string(), len * sizeof(char16_t));
    memset(p + sizeof(head) + len * sizeof(char16_t), 0, sizeof(char16_t));
    return NO_ERROR;
}

bool Parcel::enforceInterface(const String16& interface, IPCThreadState*) const {
    int32_t header;
    if (readInt32(&header) != NO_ERROR || header != kInterfaceTokenHeader) return false;
    const char16_t* str;
    size_t len;
    if (readString16Raw(&str, &len) != NO_ERROR) return false;
    return len == interface.size() && memcmp(str, interface.string(), len * sizeof(char16_t)) == 0;
}

status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0) return BAD_VALUE;
    const size_t offset = mPos;
    const uint32_t slot[2] = {hostbinder::kFdSlotTag, static_cast<uint32_t>(mFds.size())};
    status_t err = writeAligned(slot, sizeof(slot));
    if (err != NO_ERROR) return err;
    auto it = std::lower_bound(mFds.begin(), mFds.end(), offset,
                               [](const FdEntry& e, size_t off) { return e.offset < off; });
    if (it != mFds.end() && it->offset == offset) {
        // Rewriting a slot replaces the descriptor it held.
        if (it->owned) hostbinder::sys::closeFd(it->fd);
        *it = FdEntry{offset, fd, takeOwnership};
    } else {
        mFds.insert(it, FdEntry{offset, fd, takeOwnership});
    }
    return NO_ERROR;
}

status_t Parcel::writeDupFileDescriptor(int fd) {
    if (fd < 0) return BAD_VALUE;
    int dup = hostbinder::sys::dupFd(fd);
    if (dup < 0) return dup;
    status_t err = writeFileDescriptor(dup, true);
    if (err != NO_ERROR) hostbinder::sys::closeFd(dup);
    return err;
}

status_t Parcel::writeNoException() { return writeInt32(binder::Status::EX_NONE); }

int32_t Parcel::readExceptionCode() const {
    int32_t code;
    if (readInt32(&code) != NO_ERROR) return binder::Status::EX_TRANSACTION_FAILED;
    if (code != binder::Status::EX_NONE) {
        // The message and the trailing word; a reply cut short still reports
        // its exception.
        const char16_t* str;
        size_t len;
        readString16Raw(&str, &len);
        int32_t trailer;
        readInt32(&trailer);
    }
    return code;
}

status_t Parcel::readInt32(int32_t* out) const {
    const uint8_t* p = readAligned(sizeof(*out));
    if (p == nullptr) return NOT_ENOUGH_DATA;
    memcpy(out, p, sizeof(*out));
    return NO_ERROR;
}

int32_t Parcel::readInt32() const {
    int32_t v = 0;
    readInt32(&v);
    return v;
}

status_t Parcel::readUint32(uint32_t* out) const {
    const uint8_t* p = readAligned(sizeof(*out));
    if (p == nullptr) return NOT_ENOUGH_DATA;
    memcpy(out, p, sizeof(*out));
    return NO_ERROR;
}

uint32_t Parcel::readUint32() const {
    uint32_t v = 0;
    readUint32(&v);
    return v;
}

status_t Parcel::readInt64(int64_t* out) const {
    const uint8_t* p = readAligned(sizeof(*out));
    if (p == nullptr) return NOT_ENOUGH_DATA;
    memcpy(out, p, sizeof(*out));
    return NO_ERROR;
}

int64_t Parcel::readInt64() const {
    int64_t v = 0;
    readInt64(&v);
    return v;
}

status_t Parcel::readString16Raw(const char16_t** str, size_t* len) const {
    *str = nullptr;
    *len = 0;
    const size_t start = mPos;
    int32_t n;
    if (readInt32(&n) != NO_ERROR) return BAD_VALUE;
    if (n == -1) return UNEXPECTED_NULL;
    if (n < 0) {
        mPos = start;
        return BAD_VALUE;
    }
    // The length is checked against what is there before anything is used,
    // so a forged length costs nothing.
    const size_t units = static_cast<size_t>(n);
    const uint8_t* p = readAligned((units + 1) * sizeof(char16_t));
    if (p == nullptr) {
        mPos = start;
        return BAD_VALUE;
    }
    const char16_t* chars = reinterpret_cast<const char16_t*>(p);
    if (chars[units] != 0) {
        mPos = start;
        return BAD_VALUE;
    }
    *str = chars;
    *len = units;
    return NO_ERROR;
}

status_t Parcel::readString16(String16* out) const {
    const char16_t* str;
    size_t len;
    status_t err = readString16Raw(&str, &len);
    if (err == NO_ERROR) {
        *out = String16(str, len);
    } else {
        *out = String16();
    }
    return err;
}

String16 Parcel::readString16() const {
    String16 s;
    readString16(&s);
    return s;
}

const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    const char16_t* str;
    size_t len;
    readString16Raw(&str, &len);
    *outLen = len;
    return str;
}

int Parcel::readFileDescriptor() const {
    auto it = std::lower_bound(mFds.begin(), mFds.end(), mPos,
                               [](const FdEntry& e, size_t off) { return e.offset < off; });
    if (it == mFds.end() || it->offset != mPos) return BAD_TYPE;
    if (mPos > mSize || mSize - mPos < hostbinder::kFdSlotSize ||
        hostbinder::load32(mData + mPos) != hostbinder::kFdSlotTag) {
        return BAD_TYPE;  // the slot has been written over
    }
    mPos += hostbinder::kFdSlotSize;
    return it->fd;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Bytes of one dump row: "\n  0000:", four groups " xxxxxxxx", "  |", up to
// sixteen characters and "|".
constexpr size_t kDumpRowMax = 8 + 4 * 9 + 3 + 16 + 1;
// Bytes shown; a larger parcel ends in a count of the bytes left out.
constexpr size_t kDumpMaxShown = 4096;

char* putText(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

char* putDecimal(char* out, size_t value) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* putHex(char* out, size_t value, int width) {
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
        *out++ = kHexDigits[(value >> shift) & 0xf];
    return out;
}

// One row: offset, sixteen bytes in hexadecimal in groups of four (blanks
// past the end), and the printable ones as text.
char* putRow(char* out, const uint8_t* data, size_t row, size_t end) {
    out = putText(out, "\n  ");
    out = putHex(out, row, 4);
    *out++ = ':';
    for (size_t i = row; i < row + 16; ++i) {
        if (i % 4 == 0) *out++ = ' ';
        if (i < end) {
            *out++ = kHexDigits[data[i] >> 4];
            *out++ = kHexDigits[data[i] & 0xf];
        } else {
            *out++ = ' ';
            *out++ = ' ';
        }
    }
    out = putText(out, "  |");
    for (size_t i = row; i < row + 16 && i < end; ++i) {
        *out++ = data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.';
    }
    *out++ = '|';
    return out;
}

}  // namespace

void Parcel::print(TextOutput& to, uint32_t) const {
    // Built whole in one buffer and printed once, so that dumps from several
    // threads do not interleave. Clients may print one on every call, so it is
    // formatted by hand rather than with a call per byte.
    const size_t shown = std::min(mSize, kDumpMaxShown);
    const size_t rows = (shown + 15) / 16;
    // The heading, the "more bytes" line and each descriptor's line fit in 64.
    const size_t capacity = 64 + rows * kDumpRowMax + 64 * (1 + mFds.size());
    char local[512];
    std::unique_ptr<char[]> large;
    if (capacity > sizeof(local)) large.reset(new char[capacity]);
    char* const begin = large != nullptr ? large.get() : local;
    char* p = putText(begin, "Parcel(");
    p = putDecimal(p, mSize);
    p = putText(p, " bytes, ");
    p = putDecimal(p, mFds.size());
    p = putText(p, mFds.size() == 1 ? " fd)" : " fds)");
    for (size_t row = 0; row < shown; row += 16) p = putRow(p, mData, row, shown);
    if (shown < mSize) {
        p = putText(p, "\n  ... ");
        p = putDecimal(p, mSize - shown);
        p = putText(p, " more bytes");
    }
    for (const FdEntry& e : mFds) {
        p += snprintf(p, 64, "\n  fd %d at %04zx%s", e.fd, e.offset, e.owned ? " (owned)" : "");
    }
    to.print(begin, static_cast<size_t>(p - begin));
}

namespace hostbinder {

void ParcelAccess::adoptFrame(Parcel& parcel, const DecodedFrame& frame, const int* fds) {
    adoptBytes(parcel, frame.data, frame.header.dataSize);
    parcel.mFds.reserve(frame.header.fdCount);
    for (uint32_t i = 0; i < frame.header.fdCount; ++i) {
        parcel.mFds.push_back(Parcel::FdEntry{frameOffsetAt(frame, i), fds[i], true});
    }
}

void ParcelAccess::adoptBytes(Parcel& parcel, const uint8_t* data, size_t size) {
    parcel.freeData();
    if (!parcel.resizeData(size)) throw std::bad_alloc();
    if (size > 0) memcpy(parcel.mData, data, size);
}

size_t ParcelAccess::collectFds(const Parcel& parcel, size_t* offsets, int* fds, size_t max) {
    size_t n = 0;
    size_t nextFree = 0;
    for (const Parcel::FdEntry& e : parcel.mFds) {
        // Slots overwritten or overlapped since they were written no longer
        // hold a descriptor; sending them would make the frame malformed.
        if (e.offset < nextFree || e.offset > parcel.mSize ||
            parcel.mSize - e.offset < kFdSlotSize ||
            load32(parcel.mData + e.offset) != kFdSlotTag) {
            continue;
        }
        if (n < max) {
            offsets[n] = e.offset;
            fds[n] = e.fd;
        }
        ++n;
        nextFree = e.offset + kFdSlotSize;
    }
    return n;
}

}  // namespace hostbinder
}  // namespace android
