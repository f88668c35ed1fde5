// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: interfaces, and the templates that join them to local objects
// (BnInterface) and to remote proxies (BpInterface).
#pragma once

#include <binder/Binder.h>

namespace android {

// Lets calling code use one interface type whether the object lives in this process or behind a
// remote binder. Both templates inherit the interface and differ in how they answer onAsBinder: a
// local object is its own binder, while a proxy hands out the one it was built with. Going the
// other way, queryLocalInterface gives a local object's interface back when the descriptor
// matches.
class IInterface : public virtual RefBase {
public:
    IInterface();
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    virtual ~IInterface();
    virtual IBinder* onAsBinder() = 0;
};

template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
public:
    sp<IInterface> queryLocalInterface(const String16& descriptor) override;
    const String16& getInterfaceDescriptor() const override;

protected:
    IBinder* onAsBinder() override;
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote);

protected:
    IBinder* onAsBinder() override;
};

template <typename INTERFACE>
inline sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16& descriptor) {
    // The returned sp takes a strong reference, so the object must already be held by one;
    // otherwise dropping the result would destroy it.
    if (descriptor == INTERFACE::descriptor) return sp<IInterface>(this);
    return nullptr;
}

template <typename INTERFACE>
inline const String16& BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    return INTERFACE::descriptor;
}

template <typename INTERFACE>
inline IBinder* BnInterface<INTERFACE>::onAsBinder() {
    return this;
}

template <typename INTERFACE>
inline BpInterface<INTERFACE>::BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

template <typename INTERFACE>
inline IBinder* BpInterface<INTERFACE>::onAsBinder() {
    // Borrowed from the proxy's own reference: a caller that outlives the proxy needs its own sp.
    return remote();
}

}  // namespace android
