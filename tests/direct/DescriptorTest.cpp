// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv_open against the scripted daemon: the caller gets a descriptor of its
// own, -1 when the reply carries none, and never the number 11.
#include <binder/Status.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <unistd.h>

#include <string>

#include "DescriptorHoles.h"
#include "FakeKivd.h"
#include "Support.h"
#include "TestProxy.h"

namespace kivtest {
namespace {

// A pipe whose ends sit above the numbers the tests steer.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        readEnd = fcntl(fds[0], F_DUPFD_CLOEXEC, 64);
        writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 64);
        close(fds[0]);
        close(fds[1]);
    }
    ~Pipe() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
    bool ok() const { return readEnd >= 0 && writeEnd >= 0; }
};

class ProxyDescriptors : public FakeKivdTest {
protected:
    void SetUp() override {
        FakeKivdTest::SetUp();
        ASSERT_TRUE(mPipe.ok());
        mKivd->answer(kOpen, Answer::withFd(mPipe.readEnd));
    }

    // True when `fd` is a descriptor of the scripted pipe's read end.
    bool readsThePipe(int fd) {
        const std::string line = "fan=1\n";
        return write(mPipe.writeEnd, line.data(), line.size()) ==
                   static_cast<ssize_t>(line.size()) &&
               readUpTo(fd, line.size()) == line;
    }

    Pipe mPipe;
};

TEST_F(ProxyDescriptors, CallerOwnsACopyOfTheDaemonsDescriptor) {
    const int before = openFdCount();
    int fd = kiv_open("*", 511);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, mPipe.readEnd);
    EXPECT_TRUE(readsThePipe(fd));
    close(fd);
    // The daemon's descriptor is not the caller's to close, and nothing leaked.
    EXPECT_TRUE(isOpenDescriptor(mPipe.readEnd));
    EXPECT_EQ(openFdCount(), before);
}

TEST_F(ProxyDescriptors, ReplyWithoutDescriptorGivesMinusOne) {
    const Answer answers[] = {Answer{}, Answer::withText(u"no descriptor here"),
                              Answer::withException(android::binder::Status::EX_ILLEGAL_STATE),
                              Answer::failing(android::UNKNOWN_TRANSACTION)};
    const int before = openFdCount();
    for (const Answer& answer : answers) {
        mKivd->answer(kOpen, answer);
        EXPECT_EQ(kiv_open("*", 511), -1);
    }
    EXPECT_EQ(openFdCount(), before);
}

// 11 reads as "unreachable", so a descriptor that happens to get that number
// moves elsewhere. The proxy itself hands 11 out in the same layout, which
// shows the layout does produce it.
TEST_F(ProxyDescriptors, NeverElevenEvenWhenTheCopyGetsThatNumber) {
    DescriptorHoles holes({KIV_UNREACHABLE});
    ASSERT_TRUE(holes.ok());
    ASSERT_EQ(kiv_bind(), 0);
    TestProxy proxy;
    ASSERT_TRUE(proxy.ok());

    holes.open();
    ASSERT_TRUE(holes.ok());
    int copy = proxy.open("*", 511);
    ASSERT_EQ(copy, KIV_UNREACHABLE) << "the layout no longer yields 11";
    close(copy);

    const int before = openFdCount();
    int fd = kiv_open("*", 511);
    EXPECT_GE(fd, 0);
    EXPECT_NE(fd, KIV_UNREACHABLE);
    EXPECT_FALSE(isOpenDescriptor(KIV_UNREACHABLE));
    EXPECT_TRUE(readsThePipe(fd));
    close(fd);
    EXPECT_EQ(openFdCount(), before);
}

}  // namespace
}  // namespace kivtest
