// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "AoutDestination.h"

#include <string.h>
#include <unistd.h>

#include "Log.h"
#include "Sys.h"

namespace android {
namespace hostbinder {

// Tests the fixed words first and takes only text with a slash as a path, so a mistyped word such
// as "stdou" is logged and drops the dumps instead of creating a file.
int aoutDescriptorFor(const char* setting) {
    if (setting == nullptr || *setting == '\0' || strcmp(setting, "stdout") == 0) {
        return STDOUT_FILENO;
    }
    if (strcmp(setting, "stderr") == 0) return STDERR_FILENO;
    if (strcmp(setting, "off") == 0) return -1;
    if (strchr(setting, '/') == nullptr) {
        HB_LOGW(
            "HOST_BINDER_AOUT=%s: expected off, stdout, stderr or a path with a '/' "
            "(./%s for a file here); parcel dumps are dropped",
            setting, setting);
        return -1;
    }
    int fd = sys::openForAppend(setting);
    // A failure arrives as a negated errno, hence strerror(-fd); the caller gets plain -1 instead.
    if (fd < 0) {
        HB_LOGW("HOST_BINDER_AOUT: cannot open %s: %s; parcel dumps are dropped", setting,
                strerror(-fd));
        return -1;
    }
    return fd;
}

}  // namespace hostbinder
}  // namespace android
