// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The tests' own proxy to "kivd", made the way the library makes its one.
//
// libkivc keeps IKivService's type info to itself, which UBSan's vptr check
// needs wherever a strong pointer to the class is released: a source that
// includes this header is built without that check (see CMakeLists.txt).
#pragma once

#include <binder/IServiceManager.h>
#include <kivc/IKivService.h>
#include <kivc/KivProtocol.h>
#include <utils/String16.h>

namespace kivtest {

class TestProxy {
public:
    TestProxy()
        : mService(IKivService::asInterface(android::defaultServiceManager()->getService(
              android::String16(kivc::kServiceName)))) {}

    bool ok() const { return mService != nullptr; }

    int open(const char* name, int mode) { return mService->open(android::String16(name), mode); }

    // True when the daemon answered.
    bool admin(const char* command) {
        android::String16* reply = mService->admin(android::String16(command));
        delete reply;
        return reply != nullptr;
    }

private:
    android::sp<IKivService> mService;
};

}  // namespace kivtest
