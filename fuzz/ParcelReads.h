// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Drives every Parcel reader over a parcel, in an order chosen by the input.
#pragma once

#include <binder/Parcel.h>
#include <binder/TextOutput.h>
#include <stddef.h>
#include <stdint.h>

namespace kivcfuzz {

// Swallows what Parcel::print writes, so printing still walks the parcel but leaves no output.
class NullOutput : public android::TextOutput {
public:
    android::status_t print(const char*, size_t) override { return android::NO_ERROR; }
    void moveIndent(int) override {}
};

// Each byte of `ops` picks one read by its remainder modulo 10. The reads share the parcel's
// position, so each starts where the last one left it, and their results and errors are ignored: a
// failed read does not end the run. The cap of 512 bounds the work for a long input.
inline void exerciseReads(const android::Parcel& p, const uint8_t* ops, size_t opCount) {
    using namespace android;
    NullOutput out;
    for (size_t i = 0; i < opCount && i < 512; ++i) {
        switch (ops[i] % 10) {
            case 0:
                p.readInt32();
                break;
            case 1:
                p.readInt64();
                break;
            case 2: {
                String16 s;
                p.readString16(&s);
                break;
            }
            case 3: {
                size_t len = 0;
                const char16_t* s = p.readString16Inplace(&len);
                // Touch every unit: an over-read shows under the sanitizers.
                volatile char16_t sink = 0;
                // `k <= len` also reads the terminator behind the last unit; a null result skips
                // the loop.
                for (size_t k = 0; s != nullptr && k <= len; ++k) sink = sink ^ s[k];
                break;
            }
            case 4: {
                int fd = p.readFileDescriptor();
                if (fd >= 0 && fd < 3) __builtin_trap();  // never a standard stream
                break;
            }
            case 5:
                p.readExceptionCode();
                break;
            case 6:
                p.enforceInterface(String16("kivd"));
                break;
            case 7:
                // The 8 keeps the divisor above zero for an empty parcel and lets the position
                // land up to 7 bytes past the end. With 40 bytes of data, op 27 gives 108 % 48 =
                // 12.
                p.setDataPosition(static_cast<size_t>(ops[i]) * 4 % (p.dataSize() + 8));
                break;
            case 8:
                p.print(out, 0);
                break;
            default:
                p.readUint32();
                break;
        }
        if (p.dataPosition() > p.dataSize() + 8 + 1024) __builtin_trap();
    }
}

}  // namespace kivcfuzz
