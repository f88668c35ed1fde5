// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

#include <atomic>

#include "ReplyStatus.h"

namespace android {

namespace {

// Carries the outcome of a service call as an exception code and message, moves it in and out of
// the head of a parcel, and shows finished replies to a single process-wide observer. Writing and
// reading follow the same layout, so they must change together. Reporting parses the reply with
// the ordinary reader and then restores its position, which leaves the caller's own read
// unaffected. The observer pointer is atomic, so one thread may set it while others report.
std::atomic<binder::ReplyStatusObserver> gReplyObserver{nullptr};

}  // namespace

namespace binder {

Status::Status() : Status(EX_NONE, String8()) {}

Status::Status(int32_t exceptionCode, const String8& message)
    : mException(exceptionCode), mMessage(message) {}

Status Status::ok() { return Status(); }

Status Status::fromExceptionCode(int32_t exceptionCode) {
    return fromExceptionCode(exceptionCode, String8());
}

Status Status::fromExceptionCode(int32_t exceptionCode, const String8& message) {
    // A message given with EX_NONE is dropped: writeToParcel sends none for it, so both ends see
    // the same success.
    return Status(exceptionCode, exceptionCode == EX_NONE ? String8() : message);
}

status_t Status::writeToParcel(Parcel* parcel) const {
    status_t err = parcel->writeInt32(mException);
    // Success is a lone int32, and readFromParcel stops at the same point.
    if (err != NO_ERROR || mException == EX_NONE) return err;
    err = parcel->writeString16(String16(mMessage));
    if (err != NO_ERROR) return err;
    // Where the device puts its remote stack-trace size: none here.
    return parcel->writeInt32(0);
}

status_t Status::readFromParcel(const Parcel& parcel) {
    mMessage = String8();
    status_t err = parcel.readInt32(&mException);
    if (err != NO_ERROR) {
        // With no code to read, the status must not go on looking like its earlier value.
        mException = EX_TRANSACTION_FAILED;
        return err;
    }
    if (mException == EX_NONE) return NO_ERROR;
    String16 message;
    err = parcel.readString16(&message);
    // A null message is no message.
    if (err != NO_ERROR && err != UNEXPECTED_NULL) return err;
    mMessage = String8(message);
    int32_t stackTraceSize;
    // The size is read only to step past it, so the position ends after the header.
    return parcel.readInt32(&stackTraceSize);
}

void setReplyStatusObserverForHost(ReplyStatusObserver observer) { gReplyObserver = observer; }

}  // namespace binder

namespace hostbinder {

void reportReplyStatus(uint32_t code, status_t result, const Parcel* reply, uint32_t flags) {
    // Loaded once, so the pointer tested is the pointer called even if the observer changes in
    // between.
    const binder::ReplyStatusObserver observer = gReplyObserver.load();
    if (observer == nullptr || reply == nullptr || (flags & IBinder::FLAG_ONEWAY) != 0) return;
    // Stays as it is when the transaction failed, since the reply is then not parsed.
    binder::Status status =
        binder::Status::fromExceptionCode(binder::Status::EX_TRANSACTION_FAILED);
    if (result == NO_ERROR) {
        // The caller reads the reply after this, from where it is now.
        const size_t position = reply->dataPosition();
        status.readFromParcel(*reply);
        reply->setDataPosition(position);
    }
    observer(code, result, status);
}

}  // namespace hostbinder
}  // namespace android
