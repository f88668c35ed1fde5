#include "ServiceDirectory.h"

#include <binder/HostServiceDirectory.h>

#include <cstdlib>

namespace kiv {

ServiceDirectory serviceDirectory() {
    const std::string path = android::hostbinder::serviceDirectory();
    const char* dir = getenv("HOST_BINDER_DIR");
    if (dir != nullptr && *dir != '\0') return {path, "from HOST_BINDER_DIR"};
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return {path, "from XDG_RUNTIME_DIR"};
    return {path, "the default: neither HOST_BINDER_DIR nor XDG_RUNTIME_DIR is set"};
}

}  // namespace kiv
