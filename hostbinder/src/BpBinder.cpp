// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include "ConnectionPool.h"
#include "ReplyStatus.h"
#include "ReservedCodes.h"

namespace android {

// Presents a remote service as a binder by forwarding its calls to the ConnectionPool it owns. The
// pool must not be null, since it is dereferenced unchecked, even in the destructor.
sp<BpBinder> BpBinder::adopt(const String16& name,
                             std::unique_ptr<hostbinder::ConnectionPool> pool) {
    return sp<BpBinder>(new BpBinder(name, std::move(pool)));
}

BpBinder::BpBinder(const String16& name, std::unique_ptr<hostbinder::ConnectionPool> pool)
    : mName(name), mPool(std::move(pool)) {}

BpBinder::~BpBinder() {
    // In a forked child, release() keeps ~ConnectionPool from running on state that belongs to the
    // parent.
    if (mPool->inherited()) hostbinder::abandon(mPool.release());
}

const String16& BpBinder::getInterfaceDescriptor() const { return mPool->interfaceDescriptor(); }

bool BpBinder::isBinderAlive() const { return mPool->isAlive(); }

status_t BpBinder::pingBinder() {
    Parcel data, reply;
    // Unlike isBinderAlive, this makes a full round trip, and its status is reported like that of
    // other calls.
    return transact(hostbinder::kPingTransaction, data, &reply, 0);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    const status_t result = mPool->transact(code, data, reply, flags);
    hostbinder::reportReplyStatus(code, result, reply, flags);
    return result;
}

BpBinder* BpBinder::remoteBinder() { return this; }

}  // namespace android
