#include "ServiceDirectory.h"

#include <unistd.h>

#include <cstdlib>

namespace kiv {

ServiceDirectory serviceDirectory() {
    const char* dir = getenv("HOST_BINDER_DIR");
    if (dir != nullptr && *dir != '\0') return {dir, "from HOST_BINDER_DIR"};
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return {std::string(runtime) + "/binder", "from XDG_RUNTIME_DIR"};
    }
    return {"/tmp/binder-" + std::to_string(getuid()),
            "the default: neither HOST_BINDER_DIR nor XDG_RUNTIME_DIR is set"};
}

}  // namespace kiv
