// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include "ReservedCodes.h"

namespace android {

// Gives the binder base classes their defaults and dispatches incoming calls. BBinder::transact
// answers the reserved codes itself, leaves the rest to onTransact, and rewinds both parcels
// around the call. localBinder and remoteBinder return null unless a class overrides them, which
// lets a caller tell a local object from a proxy.
IBinder::IBinder() = default;
IBinder::~IBinder() = default;

sp<IInterface> IBinder::queryLocalInterface(const String16&) { return nullptr; }

BBinder* IBinder::localBinder() { return nullptr; }

BpBinder* IBinder::remoteBinder() { return nullptr; }

BBinder::BBinder() = default;
BBinder::~BBinder() = default;

const String16& BBinder::getInterfaceDescriptor() const {
    // Never deleted, so the returned reference stays valid even while static objects are destroyed
    // at exit.
    static const String16* empty = new String16();
    return *empty;
}

bool BBinder::isBinderAlive() const { return true; }

status_t BBinder::pingBinder() { return NO_ERROR; }

BBinder* BBinder::localBinder() { return this; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // The caller may have left the position anywhere; handlers must read from the first byte.
    data.setDataPosition(0);
    status_t err;
    switch (code) {
        case hostbinder::kPingTransaction:
            err = NO_ERROR;
            break;
        case hostbinder::kInterfaceTransaction:
            // Without a reply parcel the descriptor has nowhere to go, and the call still
            // succeeds.
            err = reply != nullptr ? reply->writeString16(getInterfaceDescriptor()) : NO_ERROR;
            break;
        default:
            err = onTransact(code, data, reply, flags);
            break;
    }
    // Done after errors too, so whatever the handler wrote is read from its start.
    if (reply != nullptr) reply->setDataPosition(0);
    return err;
}

status_t BBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) {
    return UNKNOWN_TRANSACTION;
}

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}

BpRefBase::~BpRefBase() = default;

void BpRefBase::onFirstRef() {}

void BpRefBase::onLastStrongRef(const void*) {}

bool BpRefBase::onIncStrongAttempted(uint32_t, const void*) { return mRemote != nullptr; }

IInterface::IInterface() = default;
IInterface::~IInterface() = default;

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (iface == nullptr) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    if (iface == nullptr) return nullptr;
    return iface->onAsBinder();
}

}  // namespace android
