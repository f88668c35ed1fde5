// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Built with find_package(kivc) and with pkg-config: pings the daemon through
// the C interface and through the service proxy of the C++ headers, and
// prints the headers' version, which KIVC_EXPECTED_VERSION (the installed
// package's, from the build) must equal.
#include <binder/IServiceManager.h>
#include <kivc/IKivService.h>
#include <kivc/kivc.h>
#include <utils/String8.h>

#include <cstdio>
#include <memory>

#if !defined(KIVC_VERSION) || KIVC_VERSION != KIVC_EXPECTED_VERSION
#error "the installed kivc.h's KIVC_VERSION is not the package's version"
#endif

int main() {
    printf("version %d %s\n", KIVC_VERSION, KIVC_VERSION_STRING);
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
