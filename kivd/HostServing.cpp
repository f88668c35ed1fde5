// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "HostServing.h"

#include <binder/HostClients.h>
#include <binder/ProcessState.h>

namespace kivd {

// Passes kivd's questions on to the host binder layer, keeping its types out of the service.
size_t servingThreads() { return android::getServingThreadCountForHost(); }

std::shared_ptr<void> holdDescriptorForCaller(std::string* why) {
    return android::hostbinder::holdForCallingClient(why);
}

PipeOwner callingProcess() {
    // Asked once, so that pid and start time describe the same process.
    const android::hostbinder::ClientProcess client = android::hostbinder::callingClientProcess();
    return PipeOwner(client.pid, client.startTime);
}

}  // namespace kivd
