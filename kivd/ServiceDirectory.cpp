// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ServiceDirectory.h"

#include <binder/HostServiceDirectory.h>
#include <string.h>

namespace kivd {

// Forwards to the host binder layer, so that kivd's messages judge a directory or name as that
// layer does; only registrationProblem adds wording of its own, turning a failed registration into
// advice.
std::string serviceDirectory() { return android::hostbinder::serviceDirectory(); }

std::string directoryProblem(const std::string& dir) {
    return android::hostbinder::serviceDirectoryProblem(dir);
}

std::string nameProblem(const std::string& name) {
    return android::hostbinder::serviceNameProblem(name);
}

std::string registrationProblem(android::status_t err, const std::string& dir,
                                const std::string& name) {
    // status_t carries errno values negated, so the sign is turned back for strerror: -EACCES
    // reads as "Permission denied".
    if (err != android::ALREADY_EXISTS) return strerror(-err);
    using Holder = android::hostbinder::ServiceNameHolder;
    // Looked up only after the failure, so the holder may be gone by now: that is the kNothing
    // case.
    const Holder holder = android::hostbinder::serviceNameHolder(dir, name);
    switch (holder.kind) {
        case Holder::kNothing:
            return "another process took the name meanwhile; try again";
        case Holder::kLiveService:
            return "the name is held by a live service; stop it, or choose another --name";
        case Holder::kStaleSocket:
        case Holder::kOther:
            break;
    }
    return "the name is taken by " + holder.text + " (" + dir + "/" + name +
           "), not a service socket; remove it, or choose another --name";
}

}  // namespace kivd
