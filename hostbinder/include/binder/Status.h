// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: the exception header at the head of a reply.
#pragma once

#include <stdint.h>
#include <utils/Errors.h>
#include <utils/String8.h>

namespace android {

class Parcel;

namespace binder {

class Status final {
public:
    enum Exception {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_SERVICE_SPECIFIC = -8,
        EX_PARCELABLE = -9,
        EX_HAS_REPLY_HEADER = -128,
        EX_TRANSACTION_FAILED = -129,
    };

    // No exception.
    Status();

    static Status ok();
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const String8& message);

    int32_t exceptionCode() const { return mException; }
    const String8& exceptionMessage() const { return mMessage; }
    bool isOk() const { return mException == EX_NONE; }

    // Writes the header: the code, and for an exception its message.
    status_t writeToParcel(Parcel* parcel) const;

    // Reads a header that writeToParcel wrote, from the parcel's position,
    // and moves past it. A parcel too short for the code reads as
    // EX_TRANSACTION_FAILED; one cut short behind the code keeps that code
    // (as readExceptionCode does), with an empty message when the message is
    // what is missing. Gives NO_ERROR only for a whole header.
    status_t readFromParcel(const Parcel& parcel);

private:
    Status(int32_t exceptionCode, const String8& message);
    int32_t mException;
    String8 mMessage;
};

// Host only: `observer` is called on the thread of every two-way
// transaction made through a remote binder of this process, once the reply
// is in, with the transaction's code, what transact() returned, and the
// status at the head of the reply (EX_TRANSACTION_FAILED when transact()
// failed). It may not keep `status`, nor make a transaction. For programs
// that report why a call failed when the code that made the call tells only
// that it failed (kiv, about the library's proxy). Null stops the calls.
using ReplyStatusObserver = void (*)(uint32_t code, status_t transactResult, const Status& status);
void setReplyStatusObserverForHost(ReplyStatusObserver observer);

}  // namespace binder
}  // namespace android
