// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "InstalledKivd.h"

#include <dlfcn.h>
#include <kivc/testkit.h>

namespace kivc {
namespace testkit {

// Asks the dynamic linker which file holds this very function, then appends the compiled-in
// relative step to that file's directory; whether kivd exists there is not checked.
std::string installedKivd() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&installedKivd), &info) == 0 || info.dli_fname == nullptr) {
        throw Error("cannot tell where libkivc_testkit is, to find kivd beside it");
    }
    const std::string library = info.dli_fname;
    const size_t slash = library.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : library.substr(0, slash);
    // /opt/k/lib/x.so with "../bin" gives /opt/k/lib/../bin/kivd.
    return dir + "/" KIVC_TESTKIT_BIN_FROM_LIB "/kivd";
}

}  // namespace testkit
}  // namespace kivc
