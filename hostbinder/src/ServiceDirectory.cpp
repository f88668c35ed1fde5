#include "ServiceDirectory.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <utils/String8.h>

#include "Log.h"
#include "Sys.h"

namespace android {
namespace hostbinder {

std::string serviceDirectory() {
    const char* dir = getenv("HOST_BINDER_DIR");
    if (dir != nullptr && dir[0] != '\0') return dir;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/binder";
    return "/tmp/binder-" + std::to_string(sys::realUid());
}

status_t checkServiceDirectory(const std::string& dir) {
    struct stat st;
    int err = sys::lstatPath(dir.c_str(), &st);
    if (err == -ENOENT) return NAME_NOT_FOUND;
    if (err != 0) {
        HB_LOGE("service directory %s cannot be used: %s", dir.c_str(), strerror(-err));
        return PERMISSION_DENIED;
    }
    if (!S_ISDIR(st.st_mode)) {
        HB_LOGE("service directory %s refused: not a directory", dir.c_str());
        return PERMISSION_DENIED;
    }
    if (st.st_uid != sys::effectiveUid()) {
        HB_LOGE("service directory %s refused: owned by uid %u, not by this user (uid %u)",
                dir.c_str(), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(sys::effectiveUid()));
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        HB_LOGE("service directory %s refused: writable by group or others (mode %03o)",
                dir.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        return PERMISSION_DENIED;
    }
    return NO_ERROR;
}

status_t prepareServiceDirectory(const std::string& dir) {
    status_t status = checkServiceDirectory(dir);
    if (status != NAME_NOT_FOUND) return status;
    int err = sys::makeDirectory(dir.c_str(), 0700);
    if (err == 0) {
        // The umask may only have narrowed 0700, but make it exact.
        err = sys::changeMode(dir.c_str(), 0700);
    } else if (err == -EEXIST) {
        err = 0;  // another process made it meanwhile; checked below
    }
    if (err != 0) {
        HB_LOGE("cannot create service directory %s: %s", dir.c_str(), strerror(-err));
        return PERMISSION_DENIED;
    }
    status = checkServiceDirectory(dir);
    return status == NAME_NOT_FOUND ? PERMISSION_DENIED : status;
}

status_t checkServiceName(const String16& name, std::string* utf8) {
    const char16_t* chars = name.string();
    for (size_t i = 0; i < name.size(); ++i) {
        if (chars[i] == 0) return BAD_VALUE;
    }
    String8 name8(name);
    const size_t len = name8.size();
    if (len == 0 || len > kMaxServiceName || name8.string()[0] == '.' ||
        memchr(name8.string(), '/', len) != nullptr) {
        return BAD_VALUE;
    }
    utf8->assign(name8.string(), len);
    return NO_ERROR;
}

std::vector<std::string> listServiceSockets(const std::string& dir) {
    std::vector<std::string> names;
    for (std::string& name : sys::directoryEntries(dir.c_str())) {
        if (name[0] == '.') continue;
        struct stat st;
        std::string path = dir + "/" + name;
        if (sys::lstatPath(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace hostbinder
}  // namespace android
