// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/BpBinder.h>
#include <binder/IServiceManager.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>

#include "ConnectionPool.h"
#include "Log.h"
#include "PerProcess.h"
#include "Server.h"
#include "ServiceDirectory.h"
#include "Sys.h"

namespace android {

// Publishes and finds services as sockets in a directory, one socket file per service name.
// addService checks the name, opens and locks the directory, then binds and listens on a socket
// and hands it to the server. checkService first looks for the service in this process, and
// otherwise opens a connection pool for the name and wraps it in a proxy. defaultServiceManager
// keeps one manager and replaces it when the service directory changes.
IServiceManager::IServiceManager() = default;

IServiceManager::~IServiceManager() = default;

const String16& IServiceManager::getInterfaceDescriptor() const {
    // Never destroyed: a manager may be asked while the process exits.
    static const String16* descriptor = new String16("android.os.IServiceManager");
    return *descriptor;
}

namespace {

using namespace hostbinder;

class HostServiceManager : public IServiceManager {
public:
    explicit HostServiceManager(std::string dir) : mDir(std::move(dir)), mBinder(new BBinder) {}

    const std::string& directory() const { return mDir; }

    // Does not wait for a service to appear: a name nobody has published gives null at once, as in
    // checkService.
    sp<IBinder> getService(const String16& name) const override { return checkService(name); }

    sp<IBinder> checkService(const String16& name) const override {
        std::string name8, problem;
        if (checkServiceName(name, &name8, &problem) != NO_ERROR) return nullptr;
        std::shared_ptr<const ServiceDirectory> dir;
        status_t status = ServiceDirectory::open(mDir, false, &dir, &problem);
        if (status != NO_ERROR) {
            // A missing directory only means that nothing is published yet, so it is not logged.
            if (status != NAME_NOT_FOUND) HB_LOGE("%s", problem.c_str());
            return nullptr;
        }
        // The key is the display path that bindService passes to publish, so both sides must build
        // it the same way. A hit returns the object itself and opens no connection.
        if (sp<IBinder> local = Server::findLocalService(dir->displayPath(name8))) return local;
        std::unique_ptr<ConnectionPool> pool = ConnectionPool::open(dir, name8);
        if (pool == nullptr) return nullptr;
        return BpBinder::adopt(name, std::move(pool));
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool, int) override {
        std::string name8, problem;
        if (checkServiceName(name, &name8, &problem) != NO_ERROR) {
            HB_LOGE("addService refused: %s", problem.c_str());
            return BAD_VALUE;
        }
        if (service == nullptr) return BAD_VALUE;
        if (service->localBinder() == nullptr) {
            HB_LOGE("addService(%s): only objects of this process can be published", name8.c_str());
            return INVALID_OPERATION;
        }
        std::shared_ptr<const ServiceDirectory> dir;
        if (ServiceDirectory::open(mDir, true, &dir, &problem) != NO_ERROR) {
            HB_LOGE("%s", problem.c_str());
            return PERMISSION_DENIED;
        }
        // Processes that publish at once take turns, so a stale socket is
        // replaced by exactly one of them. Closing the directory unlocks.
        sys::lockExclusive(dir->fd());
        // `dir` lives until this call returns, so the lock covers the look at the holder, the
        // unlink, the bind and the publishing as one step.
        return bindService(*dir, name8, service);
    }

    Vector<String16> listServices(int) override {
        Vector<String16> names;
        std::shared_ptr<const ServiceDirectory> dir;
        std::string problem;
        if (ServiceDirectory::open(mDir, false, &dir, &problem) != NO_ERROR) return names;
        for (const std::string& n : dir->socketNames()) names.add(String16(n.c_str()));
        return names;
    }

protected:
    IBinder* onAsBinder() override { return mBinder.get(); }

private:
    status_t bindService(const ServiceDirectory& dir, const std::string& name8,
                         const sp<IBinder>& service) {
        const std::string display = dir.displayPath(name8);
        ServiceDirectory::Holder holder = dir.holder(name8);
        // A socket file outlives the process that bound it, and bind fails on a path that exists,
        // so a stale one has to go first.
        if (holder.kind == ServiceDirectory::Holder::kStaleSocket) {
            sys::unlinkAt(dir.fd(), name8.c_str());  // nobody accepts on it
        } else if (holder.kind != ServiceDirectory::Holder::kNothing) {
            HB_LOGE("addService(%s): %s holds the name (%s)", name8.c_str(), holder.text.c_str(),
                    display.c_str());
            return ALREADY_EXISTS;
        }

        int fd = sys::socketSeqpacket(true);
        if (fd < 0) return fd;
        int err = sys::bindPath(fd, dir.socketPath(name8).c_str());
        // Each step runs only if the ones before it worked, so `err` keeps the first failure as a
        // negative errno.
        if (err == 0) err = sys::listenFd(fd, SOMAXCONN);
        struct stat st;
        // Device and inode identify the very file just bound, which the name alone cannot do once
        // another socket replaces it.
        if (err == 0) err = sys::statAt(dir.fd(), name8.c_str(), &st);
        if (err != 0) {
            HB_LOGE("addService(%s): cannot listen on %s: %s", name8.c_str(), display.c_str(),
                    strerror(-err));
            sys::closeFd(fd);
            // Another process bound the name since the look above.
            return err == -EADDRINUSE ? ALREADY_EXISTS : err;
        }
        return Server::instance().publish(display, fd, service, st.st_dev, st.st_ino);
    }

    const std::string mDir;
    const sp<BBinder> mBinder;
};

// The manager last handed out, one per process (never destroyed).
struct Cache {
    std::mutex lock;
    sp<HostServiceManager> current;
};
PerProcess<Cache> gCache;

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    const std::string dir = serviceDirectory();
    std::shared_ptr<const ServiceDirectory> opened;
    std::string problem;
    status_t status = ServiceDirectory::open(dir, false, &opened, &problem);
    // A directory that does not exist yet is accepted, because addService can be the first to need
    // it; other failures give no manager.
    if (status != NO_ERROR && status != NAME_NOT_FOUND) {
        HB_LOGE("%s", problem.c_str());
        return nullptr;
    }

    Cache& cache = gCache.get();
    std::lock_guard<std::mutex> guard(cache.lock);
    // The directory is asked for on every call, so a changed setting takes effect here. Callers
    // that hold the former manager keep it alive, still on its old directory.
    if (cache.current == nullptr || cache.current->directory() != dir) {
        cache.current = new HostServiceManager(dir);
    }
    return cache.current;
}

}  // namespace android
