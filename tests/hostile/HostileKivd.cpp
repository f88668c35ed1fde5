// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A daemon that registers as "kivd" and answers every transaction of the
// interface with one scripted bad reply, through the host layer's own
// server: the hostile peer of the library's tests.
//
//   kivc_hostile_kivd --ready-fd N SCRIPT
//
// Writes one byte to N once serving and serves until it is killed, or until
// the script makes it exit inside a call.
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HostileScripts.h"

using android::NO_ERROR;
using android::Parcel;
using android::status_t;
using android::String16;
using android::binder::Status;

namespace {

using namespace kivtest::hostile;

constexpr uint32_t kOpen = 4;

status_t writeDescriptors(Parcel* reply, int count) {
    for (int i = 0; i < count; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -errno;
        status_t err = reply->writeFileDescriptor(fd, true);
        if (err != NO_ERROR) return err;
    }
    return NO_ERROR;
}

// A no-exception header and a string of `units` copies of kFillUnit:
// 4 + 4 + (units + 1) * 2 bytes, padded to four.
status_t writeLongText(Parcel* reply, size_t units) {
    reply->writeNoException();
    std::u16string text(units, kFillUnit);
    return reply->writeString16(text.data(), text.size());
}

// Words that make no sense as the rest of a reply.
void writeGarbage(Parcel* reply) {
    for (uint32_t word : {0x7fffffffu, 0xdeadbeefu, 0x0000ffffu, 0x80000000u}) {
        reply->writeUint32(word);
    }
}

status_t answer(const std::string& script, uint32_t code, Parcel* reply) {
    const bool open = code == kOpen;
    if (script == kExceptionThenGarbage) {
        reply->writeInt32(Status::EX_ILLEGAL_ARGUMENT);
        writeGarbage(reply);
    } else if (script == kExceptionCutShort) {
        reply->writeInt32(Status::EX_SERVICE_SPECIFIC);
    } else if (script == kReplyHeaderCode) {
        reply->writeInt32(Status::EX_HAS_REPLY_HEADER);
        reply->writeInt32(0);
    } else if (script == kDescriptorBehindException) {
        Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, android::String8("no"))
            .writeToParcel(reply);
        return writeDescriptors(reply, 1);
    } else if (script == kNoHeaderAtAll) {
        // An empty reply and a success status.
    } else if (script == kStringLengthHuge) {
        reply->writeNoException();
        reply->writeInt32(0x7fffffff);
        writeGarbage(reply);
    } else if (script == kStringLengthNegative) {
        reply->writeNoException();
        reply->writeInt32(-2);
        writeGarbage(reply);
    } else if (script == kNullString) {
        reply->writeNoException();
        reply->writeString16(nullptr, 0);
    } else if (script == kStringWithoutTerminator) {
        reply->writeNoException();
        reply->writeInt32(2);
        reply->writeUint32(0x00620061);  // "ab"
        reply->writeUint32(0x00640063);  // "cd" where the NUL belongs
    } else if (script == kIntegerForString) {
        reply->writeNoException();
        reply->writeInt32(7);
    } else if (script == kDescriptorForString) {
        reply->writeNoException();
        return writeDescriptors(reply, 1);
    } else if (script == kStringForDescriptor) {
        reply->writeNoException();
        reply->writeString16(String16(kShortText));
    } else if (script == kExtraDescriptors) {
        reply->writeNoException();
        if (!open) reply->writeString16(String16(kShortText));
        return writeDescriptors(reply, 3);
    } else if (script == kMostDescriptorsAFrameCarries || script == kTooManyDescriptors) {
        reply->writeNoException();
        const int count =
            script == kTooManyDescriptors ? kFrameDescriptorLimit + 1 : kFrameDescriptorLimit;
        if (!open) reply->writeString16(String16(kShortText));
        return writeDescriptors(reply, count);
    } else if (script == kExactlyOneMiB || script == kOverOneMiB) {
        const size_t extra = script == kOverOneMiB ? 2 : 0;
        if (!open) return writeLongText(reply, kOneMiBTextUnits + extra);
        reply->writeNoException();
        status_t err = writeDescriptors(reply, 1);
        while (err == NO_ERROR && reply->dataSize() < kOneMiB + extra * 2) {
            err = reply->writeInt32(0);
        }
        return err;
    } else if (script == kErrorStatus) {
        return android::BAD_VALUE;
    } else if (script == kErrorStatusAfterGarbage) {
        writeGarbage(reply);
        return android::UNKNOWN_ERROR;
    } else if (script == kHangUpInsideTheCall) {
        _exit(0);
    }
    return NO_ERROR;
}

class HostileKivd : public android::BBinder {
public:
    explicit HostileKivd(std::string script) : mScript(std::move(script)) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
        Parcel discarded;  // one-way calls have no reply, but the script still runs
        return answer(mScript, code, reply != nullptr ? reply : &discarded);
    }

private:
    const std::string mScript;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || strcmp(argv[1], "--ready-fd") != 0 || !isScript(argv[3])) {
        fprintf(stderr, "usage: %s --ready-fd N SCRIPT\n", argv[0]);
        return 2;
    }
    const int readyFd = atoi(argv[2]);
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    // Never released: pool threads may still hold it while the process exits.
    auto* service = new HostileKivd(argv[3]);
    service->incStrong(service);
    if (sm == nullptr || sm->addService(String16("kivd"), service) != NO_ERROR) return 1;
    android::ProcessState::self()->startThreadPool();
    const char byte = 'R';
    if (write(readyFd, &byte, 1) != 1) return 1;
    close(readyFd);
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
