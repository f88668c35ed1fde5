// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The server short of descriptors: its listening socket rests while accept
// finds none, and idle connections it closes to make room cost their client
// nothing. The limits are set on the running server (prlimit), the room
// taken by other processes of the test. And the server short of epoll
// watches, injected through the fault seam.
#include <binder/Parcel.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "Frame.h"
#include "SysFaults.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;
using android::hostbinder::Connection;
using android::hostbinder::FrameHeader;
using kivtest::SysFaults;

namespace hbtest {
namespace {

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// The number the next descriptor of `pid` would get.
rlim_t lowestFreeDescriptor(pid_t pid) {
    std::set<int> open;
    for (const std::string& fd : listDir("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(atoi(fd.c_str()));
    }
    int lowest = 0;
    while (open.count(lowest) != 0) ++lowest;
    return static_cast<rlim_t>(lowest);
}

// Whether a thread of `pid` waits on a connection for its next request (in
// recvmsg), instead of in epoll_wait where the connection waits too.
bool aThreadStays(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string& tid : listDir(tasks)) {
        std::ifstream syscall(tasks + tid + "/syscall");
        long number = -1;
        if (syscall >> number && number == SYS_recvmsg) return true;
    }
    return false;
}

// A connection of this process's own, made without the binder layer.
std::unique_ptr<Connection> connectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<Connection>(fd);
}

bool sendEcho(Connection& connection) {
    Parcel data;
    startRequest(&data);
    data.writeInt32(0);
    FrameHeader request;
    request.kind = android::hostbinder::kFrameRequest;
    request.code = kEcho;
    return connection.sendFrame(request, data) == NO_ERROR;
}

// What came back on `connection` by the deadline: a reply, or kClosed when
// the server closed it without one (kWouldBlock when nothing came).
Connection::ReadResult answerOf(Connection& connection) {
    pollfd readable = {connection.fd(), POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(kivtest::kDeadline.count())) != 1) {
        return Connection::ReadResult::kWouldBlock;
    }
    FrameHeader answer;
    Parcel reply;
    switch (connection.readFrame(Connection::Wait::kForFrame, &answer, &reply)) {
        case Connection::ReadResult::kFrame:
            return answer.kind == android::hostbinder::kFrameReply
                       ? Connection::ReadResult::kFrame
                       : Connection::ReadResult::kMalformed;
        case Connection::ReadResult::kClosed:
        case Connection::ReadResult::kUnreadReset:
            return Connection::ReadResult::kClosed;
        case Connection::ReadResult::kMalformed:
        case Connection::ReadResult::kWouldBlock:
            break;
    }
    return Connection::ReadResult::kMalformed;
}

bool repliedTo(Connection& connection) {
    return answerOf(connection) == Connection::ReadResult::kFrame;
}

// Another client process that holds `count` connections, each of which has
// carried a call, until it is destroyed.
class Hog {
public:
    Hog(const std::string& path, int count) {
        int done[2];
        if (pipe2(done, O_CLOEXEC) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            std::vector<std::unique_ptr<Connection>> held;
            for (int i = 0; i < count; ++i) {
                held.push_back(connectTo(path));
                if (held.back() == nullptr || !sendEcho(*held.back()) || !repliedTo(*held.back()))
                    _exit(1);
            }
            char byte = 'd';
            if (write(done[1], &byte, 1) != 1) _exit(1);
            for (;;) pause();  // until killed
        }
        close(done[1]);
        pollfd ready = {done[0], POLLIN, 0};
        char byte;
        mReady = poll(&ready, 1, static_cast<int>(kivtest::kDeadline.count())) == 1 &&
                 read(done[0], &byte, 1) == 1;
        close(done[0]);
    }
    ~Hog() {
        int status;
        if (mPid > 0 && kill(mPid, SIGKILL) == 0) kivtest::waitExit(mPid, &status);
    }
    bool ready() const { return mReady; }

private:
    pid_t mPid = -1;
    bool mReady = false;
};

using DescriptorPressureTest = ServedBinderTest;

// The server, at what it gives its clients, closes idle connections of the
// client that holds the most: this one. Its next calls go out again on new
// connections, and none fails.
TEST_F(DescriptorPressureTest, IdleConnectionsClosedToMakeRoomCostTheirClientNothing) {
    // Nine connections of this process, and its watch connection: eight
    // calls held at once, and the one that releases them.
    constexpr int kHeld = 8;
    std::vector<std::thread> held;
    for (int i = 0; i < kHeld; ++i) {
        held.emplace_back([this] {
            Parcel data, reply;
            startRequest(&data);
            mBinder->transact(kSlow, data, &reply);
        });
    }
    ASSERT_TRUE(kivtest::waitUntil([&] {
        Parcel data, reply;
        startRequest(&data);
        return mBinder->transact(kSlowRunning, data, &reply) == NO_ERROR &&
               reply.readExceptionCode() == 0 && reply.readInt32() == kHeld;
    }));
    Parcel data, reply;
    startRequest(&data);
    ASSERT_EQ(mBinder->transact(kRelease, data, &reply), NO_ERROR);
    for (std::thread& t : held) t.join();
    // Idle means waiting in epoll: no serving thread stays on one of them.
    ASSERT_TRUE(kivtest::waitUntil([&] { return !aThreadStays(mServer->pid()); }));

    // Clients may hold 24 descriptors there; other processes, each holding
    // less than this one, take 16.
    rlimit saved;
    ASSERT_EQ(prlimit(mServer->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    setDescriptorLimit(mServer->pid(), 40);
    std::vector<std::unique_ptr<Hog>> hogs;
    for (int i = 0; i < 4; ++i) {
        hogs.push_back(std::make_unique<Hog>(mDir.socketPath(kServedName), 4));
        ASSERT_TRUE(hogs.back()->ready()) << "hog " << i;
    }
    setDescriptorLimit(mServer->pid(), saved.rlim_cur);

    const long connectionsBefore = SysFaults::connections();
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kHeld; ++i) {
        callers.emplace_back([&] {
            Parcel echo, answer;
            startRequest(&echo);
            echo.writeInt32(0);
            if (mBinder->transact(kEcho, echo, &answer) != NO_ERROR ||
                answer.readExceptionCode() != 0) {
                ++failed;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(mBinder->isBinderAlive());
    EXPECT_GT(SysFaults::connections(), connectionsBefore)
        << "no idle connection of this process was closed";
}

class DescriptorPressureLogTest : public ServedBinderTest {
protected:
    SpawnOptions spawnOptions() const override {
        SpawnOptions options;
        options.captureErrors = true;
        return options;
    }
    std::vector<std::string> linesOnceThere(const std::string& part) {
        return hostLayerLines(mServer->child(), part);
    }
};

// Accept finds no free descriptor: the listening socket rests (one line,
// not one per try), the connections there are served meanwhile, and the
// newcomer once there is room again.
TEST_F(DescriptorPressureLogTest, AcceptWithoutAFreeDescriptorRestsWhileTheOthersAreServed) {
    auto echo = [this] {
        Parcel data, reply;
        startRequest(&data);
        data.writeInt32(0);
        return mBinder->transact(kEcho, data, &reply) == NO_ERROR && reply.readExceptionCode() == 0;
    };
    ASSERT_TRUE(echo());
    rlimit saved;
    ASSERT_EQ(prlimit(mServer->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    setDescriptorLimit(mServer->pid(), lowestFreeDescriptor(mServer->pid()));

    std::unique_ptr<Connection> newcomer = connectTo(mDir.socketPath(kServedName));
    ASSERT_NE(newcomer, nullptr);
    ASSERT_TRUE(sendEcho(*newcomer));
    const std::vector<std::string> resting = linesOnceThere("Too many open files");
    EXPECT_FALSE(resting.empty());
    EXPECT_TRUE(fewPerEpisode(resting, 1)) << mServer->child().err();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(echo()) << "call " << i;

    setDescriptorLimit(mServer->pid(), saved.rlim_cur);
    EXPECT_TRUE(repliedTo(*newcomer));
    const std::vector<std::string> lines = linesOnceThere("short of descriptors for");
    EXPECT_TRUE(fewPerEpisode(lines, 1)) << mServer->child().err();
    const std::vector<std::string> summaries = pressureSummaries(lines);
    ASSERT_FALSE(summaries.empty());
    EXPECT_NE(summaries[0].find(" 0 connection(s) refused"), std::string::npos) << summaries[0];
    EXPECT_EQ(summaries[0].find(" 0 accept(s) without a free descriptor"), std::string::npos)
        << summaries[0];
}

// The server cannot add every other connection it accepts to its epoll set
// (as when the kernel's bound on watches is reached): no thread would ever
// serve one of those. It is dropped, unread, with a line, and the others
// are served.
class UnwatchableConnectionTest : public DescriptorPressureLogTest {
protected:
    SpawnOptions spawnOptions() const override {
        SpawnOptions options = DescriptorPressureLogTest::spawnOptions();
        options.fault = kivtest::sysFaultName(kivtest::SysFault::kEpollAdd);
        return options;
    }
};

TEST_F(UnwatchableConnectionTest, IsDroppedWithALineWhileTheOthersAreServed) {
    // Of two connections made one after the other, the server watches one.
    Connection::ReadResult answers[2];
    for (Connection::ReadResult& answer : answers) {
        std::unique_ptr<Connection> connection = connectTo(mDir.socketPath(kServedName));
        ASSERT_NE(connection, nullptr);
        sendEcho(*connection);  // fails when the server has dropped it already
        answer = answerOf(*connection);
    }
    std::sort(std::begin(answers), std::end(answers));
    EXPECT_EQ(answers[0], Connection::ReadResult::kFrame) << "no connection was served";
    // A connection left unwatched would hold the binder's call below for good.
    ASSERT_EQ(answers[1], Connection::ReadResult::kClosed) << "no connection was dropped";

    const std::string line = "dropping a connection from pid " + std::to_string(getpid()) +
                             ": cannot watch it: " + strerror(ENOSPC);
    const std::vector<std::string> lines = linesOnceThere(line);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(line) != std::string::npos;
    })) << mServer->child().err();
    // The binder's watch connection was the first the server accepted, and
    // is watched; its first call goes out again on a new connection if the
    // server dropped the one it opened.
    Parcel data, reply;
    startRequest(&data);
    data.writeInt32(0);
    EXPECT_EQ(mBinder->transact(kEcho, data, &reply), NO_ERROR);
    EXPECT_TRUE(mBinder->isBinderAlive());
}

}  // namespace
}  // namespace hbtest
