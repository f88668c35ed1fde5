#include "ServiceDirectory.h"

#include <binder/HostServiceDirectory.h>

namespace kiv {

ServiceDirectory serviceDirectory() {
    ServiceDirectory dir;
    dir.path = android::hostbinder::serviceDirectory(&dir.source);
    return dir;
}

}  // namespace kiv
