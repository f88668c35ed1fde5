// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ServiceDirectory.h"

#include <binder/HostServiceDirectory.h>

namespace kiv {

ServiceDirectory serviceDirectory() {
    ServiceDirectory dir;
    dir.path = android::hostbinder::serviceDirectory(&dir.source);
    return dir;
}

}  // namespace kiv
