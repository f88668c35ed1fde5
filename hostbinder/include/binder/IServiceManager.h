// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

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
    IServiceManager();
    ~IServiceManager() override;
    // "android.os.IServiceManager".
    virtual const String16& getInterfaceDescriptor() const;

    // Priorities of dump sections; the host keeps no dump sections and
    // ignores them.
    static const int DUMP_FLAG_PRIORITY_CRITICAL = 1 << 0;
    static const int DUMP_FLAG_PRIORITY_HIGH = 1 << 1;
    static const int DUMP_FLAG_PRIORITY_NORMAL = 1 << 2;
    static const int DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3;
    static const int DUMP_FLAG_PRIORITY_ALL = DUMP_FLAG_PRIORITY_CRITICAL |
                                              DUMP_FLAG_PRIORITY_HIGH | DUMP_FLAG_PRIORITY_NORMAL |
                                              DUMP_FLAG_PRIORITY_DEFAULT;
    static const int DUMP_FLAG_PROTO = 1 << 4;

    // Remote binder of a registered service that answers; null when none is
    // registered or its socket is stale. Never waits for a service to appear.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;

    // Publishes a local object. ALREADY_EXISTS when a live service holds the
    // name, BAD_VALUE for a name that is not a plain name (empty, over
    // hostbinder::kMaxServiceNameBytes, containing '/', starting with '.'), PERMISSION_DENIED when
    // the directory cannot be used safely.
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false,
                                int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;

    virtual Vector<String16> listServices(int dumpsysFlags = DUMP_FLAG_PRIORITY_ALL) = 0;
};

// Null when no registry directory can be used.
sp<IServiceManager> defaultServiceManager();

}  // namespace android
