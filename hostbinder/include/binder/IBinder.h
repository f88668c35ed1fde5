// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: the base of every binder object, local (BBinder) or remote (BpBinder).
#pragma once

#include <stdint.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

class BBinder;
class BpBinder;
class IInterface;
class Parcel;

class IBinder : public virtual RefBase {
public:
    enum {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,
        // The caller does not wait; the reply stays empty.
        FLAG_ONEWAY = 0x00000001,
    };

    IBinder();

    // The local interface behind this object when it lives in this process
    // and implements `descriptor`; null otherwise (always null for a remote).
    virtual sp<IInterface> queryLocalInterface(const String16& descriptor);

    virtual const String16& getInterfaceDescriptor() const = 0;

    // Answered locally, without a round trip: false once the serving process
    // has died or closed the service.
    virtual bool isBinderAlive() const = 0;
    virtual status_t pingBinder() = 0;

    // Sends `data` as transaction `code`. With flags 0 waits for and fills
    // `reply`; with FLAG_ONEWAY returns once the request is handed over.
    // DEAD_OBJECT when the server has gone, FAILED_TRANSACTION when the
    // request is larger than the transaction buffer.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0) = 0;

    virtual BBinder* localBinder();
    virtual BpBinder* remoteBinder();

protected:
    virtual ~IBinder();
};

}  // namespace android
