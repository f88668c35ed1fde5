// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The proxy's decoding of the replies of all four operations. The first byte
// picks the operation and how the rest becomes the reply: as a frame through
// the host layer's decoder (with real descriptors in its slots, as the
// transport would hand them over), or as bare parcel bytes. A remote binder
// that answers every transaction with that reply sits behind a KivClient, and
// each result is checked the way the library's callers rely on it.
#include <android/log.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/TextOutput.h>
#include <fcntl.h>
#include <kivc/IKivService.h>
#include <unistd.h>
#include <utils/String8.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Frame.h"
#include "ParcelAccess.h"
#include "ParcelReads.h"

using namespace android;
using namespace android::hostbinder;

namespace {

enum Operation { kAdmin, kGetProperty, kSetProperty, kOpen };

// Answers every transaction with the reply that the current input describes.
class ReplayBinder : public IBinder {
public:
    void load(const uint8_t* data, size_t size, bool asFrame) {
        mData = data;
        mSize = size;
        mAsFrame = asFrame;
    }

    const String16& getInterfaceDescriptor() const override { return IKivService::descriptor; }
    bool isBinderAlive() const override { return true; }
    status_t pingBinder() override { return NO_ERROR; }

    status_t transact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
        if (reply == nullptr) return NO_ERROR;
        if (!mAsFrame) {
            ParcelAccess::adoptBytes(*reply, mData, mSize);
            return NO_ERROR;
        }
        DecodedFrame frame;
        if (decodeFrame(mData, mSize, &frame) != FrameCheck::kComplete) {
            // What the transport leaves behind a frame it could not read.
            reply->freeData();
            return FAILED_TRANSACTION;
        }
        std::vector<int> fds;
        for (uint32_t i = 0; i < frame.header.fdCount; ++i) {
            fds.push_back(fcntl(mDevNull, F_DUPFD_CLOEXEC, 3));
        }
        ParcelAccess::adoptFrame(*reply, frame, fds.data());  // the reply closes them
        return frame.header.status;
    }

private:
    // Opened before the descriptors are watched for leaks.
    const int mDevNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    bool mAsFrame = false;
};

// The lowest free descriptor: it moves only when one is left open.
int lowestFreeDescriptor() {
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
    close(fd);
    return fd;
}

// What kiv_admin and kiv_get do with a reply text.
void copyOut(std::unique_ptr<String16> text) {
    if (text == nullptr) return;
    String8 utf8(*text);
    std::vector<char> buffer(utf8.size() + 1);
    strcpy(buffer.data(), utf8.string());
    if (strlen(buffer.data()) > utf8.size()) __builtin_trap();
}

void discardLogLine(const __android_logger_data*, const char*) {}

sp<ReplayBinder> gRemote;
sp<IKivService> gClient;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static kivcfuzz::NullOutput discarded;
    setAoutSinkForHost(&discarded);  // admin prints every parcel
    __android_log_set_logger(discardLogLine);
    gRemote = new ReplayBinder;
    gClient = IKivService::asInterface(gRemote);
    if (gClient == nullptr) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Counted per input: the fuzzer itself opens descriptors between inputs.
    const int lowestFree = lowestFreeDescriptor();
    const Operation op = static_cast<Operation>(data[0] & 3);
    gRemote->load(data + 1, size - 1, (data[0] & 4) != 0);
    const String16 name("fan");
    const String16 property("speed");
    switch (op) {
        case kAdmin:
            copyOut(std::unique_ptr<String16>(gClient->admin(name)));
            break;
        case kGetProperty:
            copyOut(std::unique_ptr<String16>(gClient->get_property(name, property)));
            break;
        case kSetProperty:
            gClient->set_property(name, property, String16("42"));
            break;
        case kOpen: {
            const int fd = gClient->open(name, 0777);
            // -1, or a descriptor of the caller's own that outlives the reply.
            if (fd < -1 || (fd >= 0 && fcntl(fd, F_GETFD) < 0)) __builtin_trap();
            if (fd >= 0) close(fd);
            break;
        }
    }
    if (lowestFreeDescriptor() != lowestFree) __builtin_trap();  // a descriptor was left open
    return 0;
}
