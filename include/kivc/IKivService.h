// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The daemon's binder interface and its client-side proxy.
//
// Every operation is one transaction to "kivd", headed by the interface
// token IKivService::descriptor. The proxy keeps no state but its remote
// binder, so calls may come from any number of threads; keeping the proxy
// alive during a call is the caller's concern.
#pragma once

#include <binder/IInterface.h>
#include <kivc/kivc.h>
#include <utils/String16.h>
#include <utils/Vector.h>

// The service name, "kivd"; set at load and never changed.
KIV_EXPORT extern const android::String16* service_name;

class IKivService : public android::IInterface {
public:
    // The interface token, "kivd".
    KIV_EXPORT static const android::String16 descriptor;

    // Null for a null binder; the local object when the service lives in
    // this process; otherwise a new KivClient.
    KIV_EXPORT static android::sp<IKivService> asInterface(
        const android::sp<android::IBinder>& binder);

    // The order of these operations is part of the interface.

    // Transaction 1. The reply text (the caller deletes it), or null when the
    // reply reports an exception.
    virtual android::String16* admin(const android::String16& command) = 0;
    // Transaction 4. A descriptor the caller owns, or -1.
    virtual int open(const android::String16& name, int mode) = 0;
    // Transaction 2. The value text (the caller deletes it), or null.
    virtual android::String16* get_property(const android::String16& name,
                                            const android::String16& property) = 0;
    // Transaction 3, one-way: returns once the request is handed over.
    virtual void set_property(const android::String16& name, const android::String16& property,
                              const android::String16& value) = 0;
    // Sends nothing; 0.
    virtual int dump(int fd, const android::Vector<android::String16>& args) = 0;

    virtual const android::String16& getInterfaceDescriptor() const;
};

// The proxy that IKivService::asInterface makes for a remote binder. Only its
// five operations are exported from libkivc.so; what else it declares is the
// library's own: a program gets a proxy from asInterface, or calls the flat
// interface of kivc.h.
class KivClient : public android::BpInterface<IKivService> {
public:
    ~KivClient() override;

    KIV_EXPORT android::String16* admin(const android::String16& command) override;
    KIV_EXPORT int open(const android::String16& name, int mode) override;
    KIV_EXPORT android::String16* get_property(const android::String16& name,
                                               const android::String16& property) override;
    KIV_EXPORT void set_property(const android::String16& name, const android::String16& property,
                                 const android::String16& value) override;
    KIV_EXPORT int dump(int fd, const android::Vector<android::String16>& args) override;

    // The library's own look-up of "kivd" with the service manager (null when
    // it is not there), which kiv_bind uses. Not exported: a program asks
    // defaultServiceManager()->checkService(*service_name) and hands the
    // binder to IKivService::asInterface.
    static android::sp<IKivService> bind();

private:
    // Made only by IKivService::asInterface (the constructor is not exported).
    friend class IKivService;
    explicit KivClient(const android::sp<android::IBinder>& remote);
};
