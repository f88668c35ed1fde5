// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: the container of a transaction's data.
//
// Values are written one after another, each padded to four bytes. File
// descriptors travel beside the bytes and are passed to the peer with the
// transaction. Every read is bounds-checked: a read past the end or of the
// wrong kind gives an error status (or a zero, empty or negative value),
// never an over-read.
//
// The bytes of the usual request or reply fit in the parcel itself, so a
// call's parcels allocate nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <string>
#include <vector>

namespace android {

class IPCThreadState;
class TextOutput;

namespace hostbinder {
struct ParcelAccess;
}

class Parcel {
public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    void setDataPosition(size_t pos) const;
    // Empties the parcel, closing the descriptors it owns.
    void freeData();

    // Writes the interface token; the server checks it with enforceInterface.
    status_t writeInterfaceToken(const String16& interface);
    bool enforceInterface(const String16& interface, IPCThreadState* threadState = nullptr) const;

    status_t writeInt32(int32_t val);
    status_t writeUint32(uint32_t val);
    status_t writeInt64(int64_t val);
    // UTF-16 text; a null string (`str` null) reads back distinct from empty.
    status_t writeString16(const String16& str);
    status_t writeString16(const char16_t* str, size_t len);
    // UTF-8 text written as writeString16 writes its UTF-16, converted on
    // the way in; BAD_VALUE, with nothing written, when it is not UTF-8.
    status_t writeUtf8AsUtf16(const std::string& str);
    // Without takeOwnership the caller keeps `fd` and must keep it open until
    // the parcel is sent; with it the parcel closes `fd` with itself.
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    status_t writeDupFileDescriptor(int fd);
    // The no-exception header of a reply (binder::Status writes the others).
    status_t writeNoException();

    // 0 only after a no-exception header; non-zero otherwise, also when the
    // parcel is empty or too short.
    int32_t readExceptionCode() const;

    status_t readInt32(int32_t* out) const;
    int32_t readInt32() const;
    status_t readUint32(uint32_t* out) const;
    uint32_t readUint32() const;
    status_t readInt64(int64_t* out) const;
    int64_t readInt64() const;
    // UNEXPECTED_NULL for a null string; BAD_VALUE for malformed data.
    status_t readString16(String16* out) const;
    // Empty for a null or malformed string.
    String16 readString16() const;
    // Points into the parcel; null for a null or malformed string.
    const char16_t* readString16Inplace(size_t* outLen) const;
    // A descriptor that the parcel owns and closes with itself; negative when
    // the next value is not a descriptor.
    int readFileDescriptor() const;

    size_t objectsCount() const;

    // A readable dump of the whole parcel.
    void print(TextOutput& to, uint32_t flags = 0) const;

private:
    friend struct hostbinder::ParcelAccess;

    struct FdEntry {
        size_t offset;  // where the descriptor's slot sits in mData
        int fd;
        bool owned;
    };

    status_t writeAligned(const void* p, size_t len);
    // Room for `len` bytes (padded to four) at the position, or null.
    uint8_t* writeInPlace(size_t len);
    // The data resized to `size` bytes, those past the old size undefined;
    // false when there is no memory for them.
    bool resizeData(size_t size);
    // Gives back the data's storage, or keeps it when it is small.
    void releaseData();
    const uint8_t* readAligned(size_t len) const;
    status_t readString16Raw(const char16_t** str, size_t* len) const;
    void closeOwnedFds();

    static constexpr size_t kInlineData = 256;

    uint8_t* mData = mInline;  // mInline, or a heap block of mCapacity bytes
    size_t mSize = 0;
    size_t mCapacity = kInlineData;
    std::vector<FdEntry> mFds;  // sorted by offset
    mutable size_t mPos = 0;
    alignas(8) uint8_t mInline[kInlineData];
};

}  // namespace android
