#include <binder/BpBinder.h>
#include <binder/IServiceManager.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <mutex>

#include "Log.h"
#include "PerProcess.h"
#include "Server.h"
#include "ServiceDirectory.h"
#include "Sys.h"

namespace android {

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

    sp<IBinder> getService(const String16& name) const override { return checkService(name); }

    sp<IBinder> checkService(const String16& name) const override {
        std::string name8;
        if (checkServiceName(name, &name8) != NO_ERROR) return nullptr;
        if (checkServiceDirectory(mDir) != NO_ERROR) return nullptr;
        const std::string path = mDir + "/" + name8;
        if (sp<IBinder> local = Server::findLocalService(path)) return local;
        return BpBinder::connect(path.c_str(), name);
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool, int) override {
        std::string name8;
        if (checkServiceName(name, &name8) != NO_ERROR) {
            HB_LOGE("addService: refused the name \"%s\": not a plain service name",
                    String8(name).string());
            return BAD_VALUE;
        }
        if (service == nullptr) return BAD_VALUE;
        if (service->localBinder() == nullptr) {
            HB_LOGE("addService(%s): only objects of this process can be published", name8.c_str());
            return INVALID_OPERATION;
        }
        status_t status = prepareServiceDirectory(mDir);
        if (status != NO_ERROR) return status;
        const std::string path = mDir + "/" + name8;
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            HB_LOGE("addService(%s): socket path %s is too long", name8.c_str(), path.c_str());
            return BAD_VALUE;
        }

        // Processes that publish at once take turns, so a stale socket is
        // replaced by exactly one of them.
        int dirFd = sys::openDirectory(mDir.c_str());
        if (dirFd < 0) return PERMISSION_DENIED;
        sys::lockExclusive(dirFd);
        status = bindService(name8, path, service);
        sys::closeFd(dirFd);
        return status;
    }

    Vector<String16> listServices(int) override {
        Vector<String16> names;
        for (const std::string& n : listServiceSockets(mDir)) names.add(String16(n.c_str()));
        return names;
    }

protected:
    IBinder* onAsBinder() override { return mBinder.get(); }

private:
    status_t bindService(const std::string& name8, const std::string& path,
                         const sp<IBinder>& service) {
        struct stat st;
        if (sys::lstatPath(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                HB_LOGE("addService(%s): %s exists and is not a socket", name8.c_str(),
                        path.c_str());
                return ALREADY_EXISTS;
            }
            int probe = sys::socketStream(true);
            if (probe < 0) return probe;
            int err = sys::connectPath(probe, path.c_str());
            sys::closeFd(probe);
            if (err == 0 || err == -EAGAIN) {
                HB_LOGE("addService(%s): a running service holds the name", name8.c_str());
                return ALREADY_EXISTS;
            }
            sys::unlinkPath(path.c_str());  // stale: nobody accepts on it
        }

        int fd = sys::socketStream(true);
        if (fd < 0) return fd;
        int err = sys::bindPath(fd, path.c_str());
        if (err == 0) err = sys::listenFd(fd, SOMAXCONN);
        if (err == 0) err = sys::lstatPath(path.c_str(), &st);
        if (err != 0) {
            HB_LOGE("addService(%s): cannot listen on %s: %s", name8.c_str(), path.c_str(),
                    strerror(-err));
            sys::closeFd(fd);
            return err;
        }
        Server::instance().publish(path, fd, service, st.st_dev, st.st_ino);
        return NO_ERROR;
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
    status_t status = checkServiceDirectory(dir);
    if (status != NO_ERROR && status != NAME_NOT_FOUND) return nullptr;

    Cache& cache = gCache.get();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.current == nullptr || cache.current->directory() != dir) {
        cache.current = new HostServiceManager(dir);
    }
    return cache.current;
}

}  // namespace android
