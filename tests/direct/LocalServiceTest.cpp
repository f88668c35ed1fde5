// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// IKivService::asInterface, and the direct calls, when the service lives in
// this process as a local object.
#include <binder/IInterface.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <kivc/IKivService.h>
#include <kivc/kivc.h>

#include <mutex>
#include <string>
#include <vector>

#include "OutputBuffer.h"
#include "Support.h"

using android::sp;
using android::String16;
using android::String8;

// The library keeps IKivService's vtable and type info to itself; defining
// the key function here gives this program its own, so that it can
// implement the interface.
const String16& IKivService::getInterfaceDescriptor() const { return descriptor; }

namespace kivtest {
namespace {

std::string utf8(const String16& s) { return String8(s).string(); }

// Answers every call itself and notes which arrived.
class LocalKiv : public android::BnInterface<IKivService> {
public:
    String16* admin(const String16& command) override {
        note("admin " + utf8(command));
        return new String16("local pong");
    }
    int open(const String16& name, int mode) override {
        note("open " + utf8(name) + " " + std::to_string(mode));
        return -1;
    }
    String16* get_property(const String16& name, const String16& property) override {
        note("get " + utf8(name) + "." + utf8(property));
        return new String16("local 42");
    }
    void set_property(const String16& name, const String16& property,
                      const String16& value) override {
        note("set " + utf8(name) + "." + utf8(property) + "=" + utf8(value));
    }
    int dump(int, const android::Vector<String16>&) override { return 0; }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }

private:
    void note(std::string call) {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(std::move(call));
    }
    mutable std::mutex mLock;
    std::vector<std::string> mCalls;
};

TEST(LocalService, AsInterfaceOfNullIsNull) {
    EXPECT_EQ(IKivService::asInterface(nullptr), nullptr);
}

TEST(LocalService, AsInterfaceReturnsTheLocalObjectItself) {
    sp<LocalKiv> local = new LocalKiv;
    sp<IKivService> service = IKivService::asInterface(local);
    EXPECT_EQ(service.get(), static_cast<IKivService*>(local.get()));
    EXPECT_EQ(android::IInterface::asBinder(service), sp<android::IBinder>(local));
}

// Registered as "kivd", the local object is called directly: no proxy, so no
// parcel and no dump on aout.
TEST(LocalService, DirectCallsReachTheLocalObject) {
    android::ProcessState::self()->startThreadPool();
    sp<LocalKiv> local = new LocalKiv;
    ASSERT_EQ(android::defaultServiceManager()->addService(String16("kivd"), local),
              android::NO_ERROR);

    AoutCapture aout;
    OutputBuffer reply, value;
    EXPECT_EQ(kiv_admin("ping", reply.data()), 0);
    EXPECT_TRUE(reply.holdsExactly("local pong")) << reply.text();
    EXPECT_EQ(kiv_get("fan", "speed", value.data()), 0);
    EXPECT_TRUE(value.holdsExactly("local 42")) << value.text();
    EXPECT_EQ(kiv_set("fan", "speed", "7"), 0);
    EXPECT_EQ(kiv_open("*", 511), -1);

    EXPECT_EQ(local->calls(), (std::vector<std::string>{"admin ping", "get fan.speed",
                                                        "set fan.speed=7", "open * 511"}));
    EXPECT_EQ(aout.text(), "");
}

}  // namespace
}  // namespace kivtest
