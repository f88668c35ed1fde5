// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The directory in which the host binder layer looks for kivd, for messages:
// the host layer's own choice, and why it made it.
#pragma once

#include <string>

namespace kiv {

struct ServiceDirectory {
    std::string path;
    std::string source;  // why this one, e.g. "from HOST_BINDER_DIR"
};

// HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/binder, else /tmp/binder-<euid>
// (unset and empty variables alike are skipped).
ServiceDirectory serviceDirectory();

}  // namespace kiv
