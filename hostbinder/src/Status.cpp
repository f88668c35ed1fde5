// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

namespace android {
namespace binder {

Status::Status(int32_t exceptionCode, const String8& message)
    : mException(exceptionCode), mMessage(message) {}

Status Status::ok() { return Status(EX_NONE, String8()); }

Status Status::fromExceptionCode(int32_t exceptionCode) {
    return fromExceptionCode(exceptionCode, String8());
}

Status Status::fromExceptionCode(int32_t exceptionCode, const String8& message) {
    return Status(exceptionCode, exceptionCode == EX_NONE ? String8() : message);
}

status_t Status::writeToParcel(Parcel* parcel) const {
    status_t err = parcel->writeInt32(mException);
    if (err != NO_ERROR || mException == EX_NONE) return err;
    err = parcel->writeString16(String16(mMessage));
    if (err != NO_ERROR) return err;
    // Where the device puts its remote stack-trace size: none here.
    return parcel->writeInt32(0);
}

}  // namespace binder
}  // namespace android
