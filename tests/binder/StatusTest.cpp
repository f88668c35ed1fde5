// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The status at the head of a reply: read back as it was written, and handed
// to a program's observer as each reply of a remote binder comes in.
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TestProtocol.h"
#include "TestSupport.h"

namespace {

using android::NO_ERROR;
using android::Parcel;
using android::String16;
using android::String8;
using android::binder::Status;

TEST(StatusTest, ReadsBackTheHeaderAndOnlyAWholeOneIsRead) {
    const std::string longMessage(2000, 'm');
    struct {
        const char* name;
        std::function<void(Parcel&)> write;
        int32_t code;
        std::string message;
        bool whole;
    } const cases[] = {
        {"Exception",
         [](Parcel& p) {
             Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, String8("sensor offline"))
                 .writeToParcel(&p);
         },
         Status::EX_ILLEGAL_STATE, "sensor offline", true},
        {"NoException", [](Parcel& p) { p.writeNoException(); }, 0, "", true},
        {"ExceptionWithoutMessage",
         [](Parcel& p) { Status::fromExceptionCode(Status::EX_SECURITY).writeToParcel(&p); },
         Status::EX_SECURITY, "", true},
        {"LongMessageBeyondAscii",
         [&](Parcel& p) {
             Status::fromExceptionCode(-42, String8((longMessage + "\xc3\xa9").c_str()))
                 .writeToParcel(&p);
         },
         -42, longMessage + "\xc3\xa9", true},
        {"Empty", [](Parcel&) {}, Status::EX_TRANSACTION_FAILED, "", false},
        {"NullMessage",
         [](Parcel& p) {
             p.writeInt32(Status::EX_ILLEGAL_ARGUMENT);
             p.writeString16(nullptr, 0);
             p.writeInt32(0);
         },
         Status::EX_ILLEGAL_ARGUMENT, "", true},
        {"CodeOnly", [](Parcel& p) { p.writeInt32(Status::EX_ILLEGAL_ARGUMENT); },
         Status::EX_ILLEGAL_ARGUMENT, "", false},
        {"MessageLongerThanTheParcel",
         [](Parcel& p) {
             p.writeInt32(Status::EX_ILLEGAL_ARGUMENT);
             p.writeInt32(1000);
         },
         Status::EX_ILLEGAL_ARGUMENT, "", false},
        {"NoTrailer",
         [](Parcel& p) {
             p.writeInt32(Status::EX_ILLEGAL_ARGUMENT);
             p.writeString16(String16("why"));
         },
         Status::EX_ILLEGAL_ARGUMENT, "why", false},
    };
    // One status reads them all in turn: nothing an earlier read left may
    // show through (a no-exception header and an empty parcel follow
    // headers with a message).
    Status status;
    EXPECT_TRUE(status.isOk());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        c.write(parcel);
        if (c.whole) parcel.writeInt32(77);  // what the reply holds after its header
        parcel.setDataPosition(0);
        EXPECT_EQ(status.readFromParcel(parcel) == NO_ERROR, c.whole);
        EXPECT_EQ(status.exceptionCode(), c.code);
        EXPECT_EQ(std::string(status.exceptionMessage().string(), status.exceptionMessage().size()),
                  c.message);
        if (c.whole) {
            EXPECT_EQ(parcel.readInt32(), 77);
        }
    }
}

struct Seen {
    uint32_t code;
    android::status_t result;
    int32_t exception;
};

std::mutex gSeenLock;
std::vector<Seen> gSeen;  // guarded by gSeenLock

void record(uint32_t code, android::status_t result, const Status& status) {
    std::lock_guard<std::mutex> guard(gSeenLock);
    gSeen.push_back({code, result, status.exceptionCode()});
}

std::vector<Seen> seen() {
    std::lock_guard<std::mutex> guard(gSeenLock);
    return gSeen;
}

class ReplyObserverTest : public hbtest::ServedBinderTest {
protected:
    void TearDown() override {
        android::binder::setReplyStatusObserverForHost(nullptr);
        ServedBinderTest::TearDown();
    }
};

TEST_F(ReplyObserverTest, SeesEachTwoWayReplyAndLeavesItToTheCaller) {
    android::binder::setReplyStatusObserverForHost(record);
    Parcel data, reply;
    hbtest::startRequest(&data);
    data.writeInt32(1);
    data.writeInt32(hbtest::kTagInt32);
    data.writeInt32(5);
    ASSERT_EQ(mBinder->transact(hbtest::kEcho, data, &reply), NO_ERROR);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].code, hbtest::kEcho);
    EXPECT_EQ(seen()[0].result, NO_ERROR);
    EXPECT_EQ(seen()[0].exception, Status::EX_NONE);
    // The caller reads the reply from its start, as if nobody had looked.
    EXPECT_EQ(reply.readExceptionCode(), 0);
    EXPECT_EQ(reply.readInt32(), 1);
    EXPECT_EQ(reply.readInt32(), hbtest::kTagInt32);
    EXPECT_EQ(reply.readInt32(), 5);

    // A one-way call has no reply to see.
    Parcel record, none;
    hbtest::startRequest(&record);
    record.writeInt32(1);
    ASSERT_EQ(mBinder->transact(hbtest::kRecord, record, &none, android::IBinder::FLAG_ONEWAY),
              NO_ERROR);
    EXPECT_EQ(seen().size(), 1u);

    // A call that fails is seen as a failed transaction, with its result.
    mServer->kill();
    Parcel dead;
    const android::status_t result = mBinder->transact(hbtest::kEcho, data, &dead);
    ASSERT_NE(result, NO_ERROR);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].result, result);
    EXPECT_EQ(seen()[1].exception, Status::EX_TRANSACTION_FAILED);

    android::binder::setReplyStatusObserverForHost(nullptr);
    mBinder->transact(hbtest::kEcho, data, &dead);
    EXPECT_EQ(seen().size(), 2u);
}

}  // namespace
