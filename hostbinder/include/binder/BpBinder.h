// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: the client's handle on a service in another process.
#pragma once

#include <binder/IBinder.h>
#include <utils/Mutex.h>

#include <atomic>
#include <memory>

namespace android {

namespace hostbinder {
class Connection;
class ConnectionPool;
}  // namespace hostbinder

class BpBinder : public IBinder {
public:
    // The binder of the service `name`, reached through `pool`.
    static sp<BpBinder> adopt(const String16& name,
                              std::unique_ptr<hostbinder::ConnectionPool> pool);

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
    BpBinder* remoteBinder() override;

protected:
    ~BpBinder() override;

private:
    BpBinder(const String16& name, std::unique_ptr<hostbinder::ConnectionPool> pool);

    const String16 mName;
    std::unique_ptr<hostbinder::ConnectionPool> mPool;
};

}  // namespace android
