// Host binder: the service registry.
//
// Each published service is a Unix-domain socket in one directory: the
// environment variable HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/binder, else
// /tmp/binder-<euid>. The directory is created with mode 0700 on the first
// registration; one owned by another user or writable by others, or a
// symbolic link, is refused. A service is accepted only from a server that
// runs as this process's effective user or as root.
// <binder/HostServiceDirectory.h> tells these rules to programs.
#pragma once

#include <binder/IInterface.h>
#include <utils/Vector.h>

namespace android {

class IServiceManager : public IInterface {
public:
    // Remote binder of a registered service that answers; null when none is
    // registered or its socket is stale. Never waits for a service to appear.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;

    // Publishes a local object. ALREADY_EXISTS when a live service holds the
    // name, BAD_VALUE for a name that is not a plain name (empty, over
    // hostbinder::kMaxServiceNameBytes, containing '/', starting with '.'), PERMISSION_DENIED when
    // the directory cannot be used safely.
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false, int dumpsysFlags = 0) = 0;

    virtual Vector<String16> listServices(int dumpsysFlags = 0) = 0;
};

// Null when no registry directory can be used.
sp<IServiceManager> defaultServiceManager();

}  // namespace android
