// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Built with find_package(kivc): pings the daemon through the C interface and
// through the service proxy of the C++ headers.
#include <binder/IServiceManager.h>
#include <kivc/IKivService.h>
#include <kivc/kivc.h>
#include <utils/String8.h>

#include <cstdio>
#include <memory>

int main() {
    char reply[256] = "";
    int result = kiv_admin("ping", reply);
    printf("kiv_admin %d %s\n", result, result == 0 ? reply : "-");

    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    android::sp<IKivService> service =
        sm == nullptr ? nullptr : IKivService::asInterface(sm->checkService(*service_name));
    if (service == nullptr) {
        printf("proxy none\n");
        return 0;
    }
    std::unique_ptr<android::String16> text(service->admin(android::String16("ping")));
    printf("proxy %s\n", text ? android::String8(*text).c_str() : "-");
    return 0;
}
