// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivd at the edge of its resources: threads it cannot start, and peers that
// start requests and never finish them.
#include <binder/HostClients.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/KivProtocol.h>
#include <kivc/kivc.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utils/String8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "Frame.h"
#include "Support.h"
#include "Sys.h"
#include "TestSupport.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using android::hostbinder::Connection;
using android::hostbinder::FrameHeader;
using namespace std::chrono_literals;

std::string admin(const sp<IBinder>& kivd, const std::string& command) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    data.writeString16(String16(command.c_str()));
    if (kivd->transact(kivc::kAdminTransaction, data, &reply, 0) != android::NO_ERROR)
        return "<failed>";
    if (reply.readExceptionCode() != 0) return "<exception>";
    return android::String8(reply.readString16()).string();
}

size_t countLines(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
}

bool alive(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// The environment in which the daemon can start `threads` threads (a
// sanitizer's own among them), through a preloaded pthread_create.
void limitThreads(kivtest::Child& child, int threads) {
    std::vector<std::string>& env = child.environment();
    env.push_back(std::string("LD_PRELOAD=") + THREAD_LIMIT_SHIM);
    env.push_back("KIVTEST_THREAD_LIMIT=" + std::to_string(threads));
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":verify_asan_link_order=0");
}

TEST(ServingLimits, DaemonThatCannotStartASingleServingThreadSaysSoAndEnds) {
    using Stream = kivtest::Child::Stream;
    kivtest::Child kivd(
        kivtest::Child::Options{{KIVD_PATH}, -1, Stream::kNull, Stream::kPipe, Stream::kPipe});
    limitThreads(kivd, 0);
    ASSERT_TRUE(kivd.start());
    EXPECT_EQ(kivd.finish(), 3);
    EXPECT_NE(kivd.err().find("kivd: cannot serve 'kivd': no serving thread could be started\n"),
              std::string::npos)
        << kivd.err();
    EXPECT_EQ(kivd.out().find("kivd: ready"), std::string::npos) << kivd.out();
    EXPECT_EQ(android::defaultServiceManager()->checkService(String16("kivd")), nullptr)
        << "the socket was left behind";
}

// A request frame whose header announces `dataSize` bytes of parcel data.
std::vector<uint8_t> header(uint32_t dataSize, uint32_t fdCount = 0) {
    FrameHeader h;
    h.kind = android::hostbinder::kFrameRequest;
    h.code = kivc::kAdminTransaction;
    h.dataSize = dataSize;
    h.fdCount = fdCount;
    std::vector<uint8_t> out(android::hostbinder::kMaxFrameHead);
    size_t offsets[android::hostbinder::kMaxFrameFds] = {};
    out.resize(android::hostbinder::encodeFrameHead(h, offsets, out.data()));
    return out;
}

int connectKivd() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path = std::string(getenv("HOST_BINDER_DIR")) + "/kivd";
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `count` connections to kivd made by a child process, which hands them over
// and ends: they count as that process's, below the bound one process's
// connections have.
std::vector<int> connectionsOfAnotherProcess(size_t count) {
    constexpr size_t kPerMessage = 64;
    std::vector<int> fds;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fds;
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        std::vector<int> made;
        for (size_t i = 0; i < count; ++i) made.push_back(connectKivd());
        for (size_t sent = 0; sent < count; sent += kPerMessage) {
            const size_t n = std::min(kPerMessage, count - sent);
            char byte = 0;
            iovec iov = {&byte, 1};
            if (android::hostbinder::sys::sendWithFds(pair[1], &iov, 1, made.data() + sent, n) != 1)
                _exit(1);
        }
        _exit(0);
    }
    close(pair[1]);
    while (child > 0 && fds.size() < count) {
        union {
            cmsghdr align;
            char buf[CMSG_SPACE(sizeof(int) * kPerMessage)];
        } control;
        char byte;
        iovec iov = {&byte, 1};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) <= 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* received = reinterpret_cast<const int*>(CMSG_DATA(c));
            fds.insert(fds.end(), received, received + n);
        }
    }
    close(pair[0]);
    int status;
    if (child > 0) waitpid(child, &status, 0);
    return fds;
}

bool sendBytes(int fd, const std::vector<uint8_t>& bytes, size_t fds = 0) {
    std::vector<int> passed;
    for (size_t i = 0; i < fds; ++i) passed.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec iov = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    const ssize_t n =
        android::hostbinder::sys::sendWithFds(fd, &iov, 1, passed.data(), passed.size());
    for (int p : passed) close(p);
    return n == static_cast<ssize_t>(bytes.size());
}

// Bytes this end has sent that the daemon has not read yet.
int unread(int fd) {
    int queued = -1;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool hungUp(int fd) {
    pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(ServingLimits, PeersStalledMidFrameHoldLittleAndAreDroppedAfterTheStallTime) {
    constexpr int kStallMs = 3000;
    kivtest::Kivd kivd({"--stall-ms", std::to_string(kStallMs)});
    ASSERT_TRUE(kivd.start());
    sp<IBinder> service = android::defaultServiceManager()->getService(String16("kivd"));
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(admin(service, "ping"), "pong");
    const long rssBefore = kivtest::residentKiB(kivd.pid());
    const int fdsBefore = kivtest::openFdCount(kivd.pid());
    ASSERT_GT(rssBefore, 0);

    struct Stalled {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t fds;
        int count;
    };
    std::vector<uint8_t> halfBody = header(4096, 3);
    halfBody.resize(halfBody.size() + 12 + 2048, 'x');  // the offsets, half the data
    std::vector<uint8_t> halfHeader = header(64);
    halfHeader.resize(14);
    const Stalled kCases[] = {
        {"a header announcing 1 MiB", header(android::hostbinder::kMaxFrameData), 0, 300},
        {"half a body, with the frame's descriptors", halfBody, 3, 5},
        {"half a header", halfHeader, 0, 5},
    };
    // Made by a few processes, each of them within its bound.
    size_t needed = 0;
    for (const Stalled& c : kCases) needed += static_cast<size_t>(c.count);
    std::vector<int> connections;
    while (connections.size() < needed) {
        const std::vector<int> made =
            connectionsOfAnotherProcess(std::min<size_t>(110, needed - connections.size()));
        ASSERT_FALSE(made.empty());
        connections.insert(connections.end(), made.begin(), made.end());
    }
    std::vector<int> peers;
    int expectedFds = 0;
    const auto sent = std::chrono::steady_clock::now();
    for (const Stalled& c : kCases) {
        for (int i = 0; i < c.count; ++i) {
            ASSERT_FALSE(connections.empty());
            const int fd = connections.back();
            connections.pop_back();
            ASSERT_GE(fd, 0) << c.what;
            ASSERT_TRUE(sendBytes(fd, c.bytes, c.fds)) << c.what;
            peers.push_back(fd);
            expectedFds += 1 + static_cast<int>(c.fds);
        }
    }
    // A peer that keeps sending, a word at a time, but never finishes.
    const int trickler = connectKivd();
    ASSERT_GE(trickler, 0);
    ASSERT_TRUE(sendBytes(trickler, header(1024)));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        const std::vector<uint8_t> word(4, 'w');
        while (trickling && sendBytes(trickler, word)) std::this_thread::sleep_for(100ms);
    });
    // An idle connection is no stalled frame: it stays.
    const int idle = connectKivd();
    ASSERT_GE(idle, 0);

    ASSERT_TRUE(kivtest::waitUntil([&] {
        for (int fd : peers) {
            if (unread(fd) != 0) return false;
        }
        return true;
    })) << "the daemon did not read what the peers sent";
    const long rssHeld = kivtest::residentKiB(kivd.pid());
    EXPECT_LT(rssHeld - rssBefore, 48 * 1024)
        << "KiB held for " << peers.size() << " unfinished frames";

    EXPECT_TRUE(kivtest::waitUntil(
        [&] {
            for (int fd : peers) {
                if (!hungUp(fd)) return false;
            }
            return hungUp(trickler);
        },
        kivtest::kDeadline + std::chrono::milliseconds(kStallMs)))
        << "stalled peers were not dropped";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kStallMs))
        << "dropped before the stall time";
    trickling = false;
    trickle.join();
    EXPECT_TRUE(kivtest::waitUntil([&] {
        return kivtest::openFdCount(kivd.pid()) <= fdsBefore + 1;
    })) << "descriptors of dropped peers are still open: "
        << kivtest::openFdCount(kivd.pid()) << " against " << fdsBefore
        << " + 1 (the idle connection) + " << expectedFds;
    EXPECT_FALSE(hungUp(idle));

    // The idle connection still gets an answer, and so does everyone else.
    Parcel ping;
    ping.writeInterfaceToken(String16("kivd"));
    ping.writeString16(String16("ping"));
    Connection connection(idle);
    FrameHeader request;
    request.kind = android::hostbinder::kFrameRequest;
    request.code = kivc::kAdminTransaction;
    ASSERT_EQ(connection.sendFrame(request, ping), android::NO_ERROR);
    FrameHeader answer;
    Parcel reply;
    ASSERT_EQ(connection.readFrame(Connection::Wait::kForFrame, &answer, &reply),
              Connection::ReadResult::kFrame);
    EXPECT_EQ(reply.readExceptionCode(), 0);
    EXPECT_EQ(android::String8(reply.readString16()), android::String8("pong"));
    EXPECT_EQ(admin(service, "ping"), "pong");
    for (int fd : peers) close(fd);
    close(trickler);
}

// An admin request on a connection of its own, written with the host
// layer's frames, so that the test sees when the daemon has read it.
std::unique_ptr<Connection> sendAdmin(const std::string& command) {
    const int fd = connectKivd();
    if (fd < 0) return nullptr;
    auto connection = std::make_unique<Connection>(fd);
    Parcel data;
    data.writeInterfaceToken(String16("kivd"));
    data.writeString16(String16(command.c_str()));
    FrameHeader request;
    request.kind = android::hostbinder::kFrameRequest;
    request.code = kivc::kAdminTransaction;
    if (connection->sendFrame(request, data) != android::NO_ERROR) return nullptr;
    return connection;
}

TEST(ServingLimits, DaemonThatCannotStartPoolThreadsLogsOnceAndServesOnThoseItHas) {
    kivtest::Kivd kivd;
    // The first pool thread (and a sanitizer's own) start; every later one fails.
    limitThreads(kivd.child(), 2);
    kivd.child().options().err = kivtest::Child::Stream::kPipe;
    ASSERT_TRUE(kivd.start());
    sp<IBinder> service = android::defaultServiceManager()->getService(String16("kivd"));
    ASSERT_NE(service, nullptr);

    // A sleep keeps a thread busy (where more than one runs), so that each
    // call after it makes the pool want a thread more than it can have.
    std::unique_ptr<Connection> sleeper = sendAdmin("sleep 600000");
    ASSERT_NE(sleeper, nullptr);
    ASSERT_TRUE(kivtest::waitUntil([&] { return unread(sleeper->fd()) == 0; }));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(admin(service, "ping"), "pong") << "call " << i;
    EXPECT_TRUE(alive(kivd.pid()));
    auto failures = [&] { return countLines(kivd.child().err(), "cannot start a pool thread"); };
    ASSERT_TRUE(kivtest::waitUntil([&] { return kivd.child().pump(10) && failures() > 0; }));
    kivd.child().pump(100);
    EXPECT_EQ(failures(), 1u) << kivd.child().err();
}

// A daemon short of threads bounds its sleeps by the threads it has, not by
// those it asked for: each sleep is taken at once, answered or refused, and
// a thread stays free for a ping.
TEST(ServingLimits, SleepsLeaveAThreadFreeWhenThePoolIsSmall) {
    kivtest::Kivd kivd;
    limitThreads(kivd.child(), 4);
    ASSERT_TRUE(kivd.start());
    sp<IBinder> service = android::defaultServiceManager()->getService(String16("kivd"));
    ASSERT_NE(service, nullptr);

    constexpr int kSleeps = 15;  // as many as the daemon asks threads for
    std::vector<std::unique_ptr<Connection>> sleeps;
    for (int i = 0; i < kSleeps; ++i) {
        sleeps.push_back(sendAdmin("sleep 600000"));
        ASSERT_NE(sleeps.back(), nullptr);
        ASSERT_TRUE(kivtest::waitUntil([&] { return unread(sleeps.back()->fd()) == 0; }))
            << "sleep " << i << " found no thread: all are asleep";
    }
    EXPECT_EQ(admin(service, "ping"), "pong");

    // By the last sleep the pool has met its limit: the refusal counts the
    // threads that serve.
    pollfd answered = {sleeps.back()->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, static_cast<int>(kivtest::kDeadline.count())), 1);
    FrameHeader answer;
    Parcel reply;
    ASSERT_EQ(sleeps.back()->readFrame(Connection::Wait::kForFrame, &answer, &reply),
              Connection::ReadResult::kFrame);
    EXPECT_EQ(reply.readInt32(), android::binder::Status::EX_ILLEGAL_STATE);
    const std::string message = android::String8(reply.readString16()).string();
    EXPECT_NE(message.find(" serving threads stay free for other calls"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("of the 15 serving"), std::string::npos) << message;
    EXPECT_EQ(kivd.terminate(), 0);
}

}  // namespace

namespace {

// Clock ticks after boot, the unit of a process's start time.
uint64_t bootTicks() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    return static_cast<uint64_t>(now.tv_sec) * hz +
           static_cast<uint64_t>(now.tv_nsec) / (1000000000 / hz);
}

// Runs `argv` in a child given `pid`, as the kernel would once pids wrap
// around; -1 (errno set) when it cannot be given that pid.
pid_t spawnWithPid(pid_t pid, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t wanted[] = {pid};
    clone_args clone = {};
    clone.exit_signal = SIGCHLD;
    clone.set_tid = reinterpret_cast<uintptr_t>(wanted);
    clone.set_tid_size = 1;
    const long child = syscall(SYS_clone3, &clone, sizeof(clone));
    if (child == 0) {
        execv(args[0], args.data());  // nothing else before exec: it is a raw clone
        _exit(127);
    }
    return static_cast<pid_t>(child);
}

}  // namespace

// A process that held its 16 event pipes has gone; a child of it keeps them
// open. An unrelated process given the same pid holds none of them.
TEST(ServingLimits, PipesOfAGoneProcessAreNotHeldAgainstTheNextOneGivenItsPid) {
    if (geteuid() != 0) GTEST_SKIP() << "choosing a child's pid takes root";
    kivtest::AoutCapture parcelDumps;  // of the library's calls to the daemon
    kivtest::Kivd kivd;
    ASSERT_TRUE(kivd.start());
    int release[2];  // the grandchild keeps the pipes until this closes
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(release[1]);
        for (int i = 0; i < 16; ++i) {
            if (kiv_open("*", 511) < 0) _exit(1);
        }
        if (fork() == 0) {
            char byte;
            _exit(static_cast<int>(read(release[0], &byte, 1)));
        }
        _exit(0);
    }
    close(release[0]);
    siginfo_t ended = {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first), &ended, WEXITED | WNOWAIT), 0);
    const uint64_t firstStart = android::hostbinder::sys::processStartTime(first);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_EQ(status, 0) << "the first process did not get its 16 pipes";
    ASSERT_GT(firstStart, 0u);
    EXPECT_EQ(kivtest::kivdStat("pipes.open"), 16);

    // A later process starts at a later tick.
    ASSERT_TRUE(kivtest::waitUntil([&] { return bootTicks() > firstStart; }));
    const std::string kiv =
        std::string(KIVD_PATH).substr(0, std::string(KIVD_PATH).rfind('/')) + "/kiv";
    const pid_t next = spawnWithPid(first, {kiv, "open", "*"});
    if (next < 0) {
        close(release[1]);
        GTEST_SKIP() << "cannot give a child pid " << first << ": " << strerror(errno);
    }
    ASSERT_EQ(next, first);
    bool exited = false;
    EXPECT_TRUE(kivtest::waitUntil([&] {
        exited = waitpid(next, &status, WNOHANG) == next;
        return exited || kivtest::kivdStat("pipes.open") == 17;
    }));
    EXPECT_FALSE(exited) << "kiv open was refused its pipe, exit code "
                         << kivtest::exitCode(status);
    if (!exited) {
        kill(next, SIGKILL);  // it has its pipe: how it ends does not matter
        EXPECT_TRUE(kivtest::waitExit(next, &status));
    }
    close(release[1]);
}

namespace {

// A ping from this process on a thread of its own, so that a daemon that
// never answers fails the wait instead of hanging the test.
class Ping {
public:
    explicit Ping(sp<IBinder> service)
        : mThread([this, service] {
              mAnswer = service != nullptr ? admin(service, "ping") : "<no service>";
              mDone = true;
          }) {}
    ~Ping() { mThread.join(); }
    bool answered() {
        return kivtest::waitUntil([&] { return mDone.load(); }) && mAnswer == "pong";
    }

private:
    std::string mAnswer;
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

// Other processes that run `body` and then hold what it opened until they
// are killed with this object.
class Holders {
public:
    ~Holders() {
        for (pid_t pid : mPids) {
            int status;
            if (kill(pid, SIGKILL) == 0) kivtest::waitExit(pid, &status);
        }
    }
    // False when the body did not end by the deadline.
    bool start(const std::function<void()>& body) {
        int done[2];
        if (pipe2(done, O_CLOEXEC) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            body();
            char byte = 'd';
            if (write(done[1], &byte, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(done[1]);
        if (pid > 0) mPids.push_back(pid);
        pollfd ready = {done[0], POLLIN, 0};
        char byte;
        const bool ended = poll(&ready, 1, static_cast<int>(kivtest::kDeadline.count())) == 1 &&
                           read(done[0], &byte, 1) == 1;
        close(done[0]);
        return ended;
    }

private:
    std::vector<pid_t> mPids;
};

}  // namespace

// A process that opens connection after connection and never uses them gets
// the bound of one process and no more: the daemon goes on answering the
// others, and says so in two lines, not one a refusal.
TEST(ServingLimits, AHogOfIdleConnectionsGetsTheBoundOfOneProcess) {
    kivtest::Kivd kivd;
    kivd.child().options().err = kivtest::Child::Stream::kPipe;
    ASSERT_TRUE(kivd.start());
    hbtest::setDescriptorLimit(kivd.pid(), 256);
    sp<IBinder> service = android::defaultServiceManager()->getService(String16("kivd"));
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(admin(service, "ping"), "pong");  // this process's connections are in
    const int fdsBefore = kivtest::openFdCount(kivd.pid());

    // More than the daemon may open at all.
    constexpr size_t kHogged = 1000;
    const std::vector<int> hog = connectionsOfAnotherProcess(kHogged);
    ASSERT_EQ(hog.size(), kHogged);
    const size_t bound = android::hostbinder::kMaxDescriptorsPerClient;
    EXPECT_TRUE(kivtest::waitUntil([&] {
        return static_cast<size_t>(std::count_if(hog.begin(), hog.end(), hungUp)) ==
               kHogged - bound;
    })) << "the daemon did not close all but "
        << bound << " of the hog's connections";
    EXPECT_LE(kivtest::openFdCount(kivd.pid()), fdsBefore + static_cast<int>(bound));

    // Another client, on connections of its own.
    Ping ping(android::defaultServiceManager()->getService(String16("kivd")));
    EXPECT_TRUE(ping.answered());
    if (!ping.answered()) kivd.kill();  // lets the ping return
    const std::vector<std::string> lines =
        hbtest::hostLayerLines(kivd.child(), "short of descriptors for");
    EXPECT_FALSE(hbtest::pressureSummaries(lines).empty());
    EXPECT_TRUE(hbtest::fewPerEpisode(lines, 1)) << kivd.child().err();
    for (int fd : hog) close(fd);
}

// Twenty processes, each asking for more pipes than its quota and holding
// connections that have carried a call, against a daemon of 256
// descriptors: the pipes stop short of what the daemon gives its clients,
// idle connections of the biggest holders make room, and another client is
// answered.
TEST(ServingLimits, ForkedHogsOfPipesAndConnectionsLeaveRoomForAnotherClient) {
    kivtest::AoutCapture parcelDumps;  // of the hogs' library calls
    kivtest::Kivd kivd;
    kivd.child().options().err = kivtest::Child::Stream::kPipe;
    ASSERT_TRUE(kivd.start());
    hbtest::setDescriptorLimit(kivd.pid(), 256);

    constexpr int kHogs = 20;
    Holders hogs;
    for (int i = 0; i < kHogs; ++i) {
        ASSERT_TRUE(hogs.start([] {
            for (int p = 0; p < 17; ++p) kiv_open("*", 511);  // one past the quota
            std::vector<std::unique_ptr<Connection>> used;
            for (int c = 0; c < 20; ++c) {
                used.push_back(sendAdmin("ping"));
                if (used.back() == nullptr) continue;
                FrameHeader answer;
                Parcel reply;
                used.back()->readFrame(Connection::Wait::kForFrame, &answer, &reply);
            }
        })) << "hog "
            << i;
    }
    EXPECT_LT(kivtest::openFdCount(kivd.pid()), 256);
    Ping ping(android::defaultServiceManager()->getService(String16("kivd")));
    EXPECT_TRUE(ping.answered());
    if (!ping.answered()) kivd.kill();
    const std::vector<std::string> lines =
        hbtest::hostLayerLines(kivd.child(), "short of descriptors for");
    EXPECT_FALSE(hbtest::pressureSummaries(lines).empty());
    // Refusals of both kinds, and idle connections closed.
    EXPECT_TRUE(hbtest::fewPerEpisode(lines, 3)) << kivd.child().err();
}
