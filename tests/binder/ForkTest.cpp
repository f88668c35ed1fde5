// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A process that has used binder forks: the child must never touch the
// connections, locks or serving state it inherited, and the parent must not
// notice the fork. Children report through their exit code and end with
// _exit, so that nothing inherited is torn down.
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/TextOutput.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ConnectionPool.h"
#include "ServiceDirectory.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;

namespace hbtest {
namespace {

using kivtest::kDeadline;
using kivtest::waitUntil;

// Echoes three numbers that name the caller and the call; true only when
// the reply carries exactly them, so a reply that was meant for another
// process or thread shows.
bool echoBack(const sp<IBinder>& binder, int32_t pid, int32_t thread, int32_t seq) {
    Parcel data, reply;
    startRequest(&data);
    data.writeInt32(3);
    for (int32_t v : {pid, thread, seq}) {
        data.writeInt32(kTagInt32);
        data.writeInt32(v);
    }
    if (binder->transact(kEcho, data, &reply) != NO_ERROR || reply.readExceptionCode() != 0 ||
        reply.readInt32() != 3) {
        return false;
    }
    for (int32_t v : {pid, thread, seq}) {
        if (reply.readInt32() != kTagInt32 || reply.readInt32() != v) return false;
    }
    return true;
}

// `padding` UTF-16 units behind the request, which the server ignores.
status_t oneway(const sp<IBinder>& binder, uint32_t code, size_t padding = 0) {
    Parcel data;
    startRequest(&data);
    data.writeInt32(1);
    if (padding > 0) data.writeString16(String16(std::u16string(padding, u'x').c_str()));
    return binder->transact(code, data, nullptr, IBinder::FLAG_ONEWAY);
}

// kWhoAmI's first number: the calling pid for the test server, the serving
// pid for PidService.
pid_t pidInReply(const sp<IBinder>& binder) {
    Parcel data, reply;
    startRequest(&data);
    if (binder->transact(kWhoAmI, data, &reply) != NO_ERROR || reply.readExceptionCode() != 0) {
        return -1;
    }
    return reply.readInt32();
}

// A remote binder of this process's own service `name` in `dir`, as another
// process gets it (getService gives the local object).
sp<IBinder> remoteOf(const std::string& dir, const std::string& name) {
    std::shared_ptr<const hostbinder::ServiceDirectory> opened;
    std::string problem;
    if (hostbinder::ServiceDirectory::open(dir, false, &opened, &problem) != NO_ERROR) {
        return nullptr;
    }
    std::unique_ptr<hostbinder::ConnectionPool> pool =
        hostbinder::ConnectionPool::open(opened, name);
    if (pool == nullptr) return nullptr;
    return BpBinder::adopt(String16(name.c_str()), std::move(pool));
}

// Runs `body` in a forked child; its result becomes the exit code.
pid_t forkChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// The child's exit code; -1 (and SIGKILL) when it does not end in time.
int waitChild(pid_t pid) {
    int status = 0;
    return kivtest::waitExit(pid, &status) ? kivtest::exitCode(status) : -1;
}

// Threads that echo on `binder` until told to stop, counting calls and bad replies.
class Callers {
public:
    Callers(sp<IBinder> binder, int threads) : mBinder(std::move(binder)) {
        for (int t = 0; t < threads; ++t) {
            mThreads.emplace_back([this, t] {
                for (int32_t seq = 0; !mStop; ++seq) {
                    if (!echoBack(mBinder, getpid(), t, seq)) ++mBad;
                    ++mCalls;
                }
            });
        }
    }
    ~Callers() { stop(); }
    // Waits until `more` further calls have been made (false after the deadline).
    bool callOn(int more) {
        const int target = mCalls + more;
        return waitUntil([&] { return mCalls >= target; });
    }
    void stop() {
        mStop = true;
        for (std::thread& t : mThreads) t.join();
        mThreads.clear();
    }
    int bad() const { return mBad; }

private:
    sp<IBinder> mBinder;
    std::vector<std::thread> mThreads;
    std::atomic<bool> mStop{false};
    std::atomic<int> mCalls{0};
    std::atomic<int> mBad{0};
};

using ForkTest = ServedBinderTest;

// What the child found wrong, by exit code.
enum ChildResult {
    kChildOk = 0,
    kInheritedBinderAnswered,
    kNoFreshService,
    kFreshCallsFailed,
    kFreshConnectionNotOwn,
    kOnewayFailed,
};

const char* describe(int code) {
    switch (code) {
        case kChildOk:
            return "ok";
        case kInheritedBinderAnswered:
            return "a binder from before the fork still reached the server";
        case kNoFreshService:
            return "getService found nothing in the child";
        case kFreshCallsFailed:
            return "calls on the child's own binder failed or got other replies";
        case kFreshConnectionNotOwn:
            return "the child's own binder used a connection it did not open";
        case kOnewayFailed:
            return "a one-way call on the child's own binder failed";
        case -1:
            return "the child hung";
        default:
            return "the child died";
    }
}

TEST_F(ForkTest, ParentAndChildCallAtOnceAndEachGetsItsOwnReplies) {
    // Busy connections, idle ones and the one-way connection all exist at the fork.
    ASSERT_EQ(oneway(mBinder, kRecord), NO_ERROR);
    Callers parent(mBinder, 4);
    ASSERT_TRUE(parent.callOn(100));

    const pid_t child = forkChild([inherited = mBinder]() mutable {
        if (inherited->isBinderAlive() || pidInReply(inherited) != -1 ||
            oneway(inherited, kRecord) != DEAD_OBJECT || inherited->pingBinder() != DEAD_OBJECT) {
            return kInheritedBinderAnswered;
        }
        inherited.clear();  // abandoned, not torn down

        sp<IBinder> own = getService("test");
        if (own == nullptr || !own->isBinderAlive()) return kNoFreshService;
        if (pidInReply(own) != getpid()) return kFreshConnectionNotOwn;
        if (oneway(own, kRecord) != NO_ERROR) return kOnewayFailed;
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int32_t seq = 0; seq < 200; ++seq) {
                    if (!echoBack(own, getpid(), t, seq)) ++bad;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        return bad == 0 ? kChildOk : kFreshCallsFailed;
    });
    ASSERT_GT(child, 0);
    const int result = waitChild(child);
    // The parent went on calling throughout, and still does.
    EXPECT_TRUE(parent.callOn(100));
    parent.stop();
    EXPECT_EQ(result, kChildOk) << describe(result);
    EXPECT_EQ(parent.bad(), 0) << "replies the parent got wrong";
    EXPECT_TRUE(mBinder->isBinderAlive());
    EXPECT_EQ(pidInReply(mBinder), getpid());
}

// Holds aout's lock: its print blocks in the sink until released.
class BlockingSink : public TextOutput {
public:
    status_t print(const char*, size_t) override {
        std::unique_lock<std::mutex> lock(mLock);
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mReleased; });
        return NO_ERROR;
    }
    void moveIndent(int) override {}
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kDeadline, [&] { return mEntered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mReleased = false;
};

TEST_F(ForkTest, LocksHeldAtTheForkAreNeverTakenInTheChild) {
    // A one-way call that the server sits on stops it reading the one-way
    // connection; the next one fills the socket and blocks in its send,
    // holding the lock that keeps one-way calls in order.
    ASSERT_EQ(oneway(mBinder, kSlow), NO_ERROR);
    std::atomic<pid_t> sender{0};
    std::atomic<status_t> sent{UNKNOWN_ERROR};
    std::thread stuffing([&] {
        sender = static_cast<pid_t>(syscall(SYS_gettid));
        sent = oneway(mBinder, kRecord, 256 * 1024);  // 512 KiB
    });
    ASSERT_TRUE(waitUntil([&] { return sender != 0 && kivtest::syscallOf(sender) == SYS_sendmsg; }))
        << "the one-way send never blocked";

    // And a print that never ends holds aout's lock.
    BlockingSink sink;
    setAoutSinkForHost(&sink);
    std::thread printing([] { aout << "held"; });
    ASSERT_TRUE(sink.waitEntered());

    const pid_t child = forkChild([inherited = mBinder] {
        if (oneway(inherited, kRecord) != DEAD_OBJECT) return 1;
        setAoutSinkForHost(nullptr);
        aout.print("", 0);
        sp<IBinder> own = getService("test");
        if (own == nullptr || oneway(own, kRecord) != NO_ERROR) return 2;
        return pidInReply(own) == getpid() ? 0 : 3;
    });
    ASSERT_GT(child, 0);
    const int result = waitChild(child);
    EXPECT_EQ(result, 0) << (result == -1 ? "the child hung on a lock" : "the child failed");

    sink.release();
    printing.join();
    setAoutSinkForHost(nullptr);
    Parcel data, reply;
    startRequest(&data);
    EXPECT_EQ(mBinder->transact(kRelease, data, &reply), NO_ERROR);
    stuffing.join();
    EXPECT_EQ(sent, NO_ERROR) << "the parent's one-way send completes";
}

// A service of this process that answers with the serving process's pid.
class PidService : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kWhoAmI) return BBinder::onTransact(code, data, reply, flags);
        reply->writeNoException();
        reply->writeInt32(getpid());
        return NO_ERROR;
    }
};

TEST_F(ForkTest, ChildLeavesItsParentsServiceAlone) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_EQ(sm->addService(String16("mine"), new PidService), NO_ERROR);
    ProcessState::self()->startThreadPool();
    const std::string path = mDir.socketPath("mine");
    sp<IBinder> remote = remoteOf(mDir.path(), "mine");
    ASSERT_NE(remote, nullptr);
    ASSERT_EQ(pidInReply(remote), getpid());

    const pid_t child = forkChild([] {
        // Stopping and serving in the child concern only the child's own services.
        IPCThreadState::self()->stopProcess();
        if (defaultServiceManager()->addService(String16("child"), new PidService) != NO_ERROR) {
            return 1;
        }
        ProcessState::self()->startThreadPool();
        sp<IBinder> own = getService("child");
        if (own == nullptr || pidInReply(own) != getpid()) return 2;
        // The parent's service is a remote one here, served by the parent.
        sp<IBinder> parents = getService("mine");
        if (parents == nullptr || parents->localBinder() != nullptr) return 3;
        return pidInReply(parents) == getppid() ? 0 : 4;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitChild(child), 0);

    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the parent's socket file is still there";
    for (int i = 0; i < 20; ++i) ASSERT_EQ(pidInReply(remote), getpid());
    EXPECT_NE(remoteOf(mDir.path(), "mine"), nullptr);
}

// Every kind of descriptor the layer makes, in a process that runs with its
// standard descriptors closed: none may take their numbers, where the
// process's prints and reads would reach it, and none may outlive an exec.
TEST_F(ForkTest, DescriptorsOfTheLayerAreAboveTwoAndCloseOnExec) {
    const std::string dir = mDir.path();
    const pid_t child = forkChild([&dir] {
        const std::set<int> before = kivtest::openFdNumbers();
        for (int fd = 0; fd <= 2; ++fd) close(fd);

        sp<IBinder> remote = getService("test");                            // the watch connection
        if (remote == nullptr || pidInReply(remote) != getpid()) return 1;  // a pooled one
        if (oneway(remote, kRecord) != NO_ERROR) return 1;                  // the one-way one
        Parcel data, reply;
        startRequest(&data);
        data.writeString16(String16("x"));
        if (remote->transact(kGetPipe, data, &reply) != NO_ERROR ||
            reply.readExceptionCode() != 0) {
            return 2;
        }
        const int received = reply.readFileDescriptor();
        Parcel dup;
        if (received < 0 || dup.writeDupFileDescriptor(received) != NO_ERROR) return 2;

        // Serving: the epoll set, its wake-up event, a listening socket and
        // an accepted connection.
        sp<IServiceManager> sm = defaultServiceManager();
        if (sm->addService(String16("own"), new PidService) != NO_ERROR) return 3;
        ProcessState::self()->startThreadPool();
        sp<IBinder> own = remoteOf(dir, "own");
        if (own == nullptr || pidInReply(own) != getpid()) return 3;
        if (sm->listServices().size() != 2) return 3;

        for (int fd : kivtest::openFdNumbers()) {
            if (before.count(fd) != 0 && fd > 2) continue;
            if (fd <= 2) return 10 + fd;
            if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 20;
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    const int result = waitChild(child);
    EXPECT_EQ(result, 0) << (result >= 10 && result <= 12
                                 ? "the layer took descriptor " + std::to_string(result - 10)
                             : result == 20 ? std::string("a descriptor is not close-on-exec")
                                            : "the child failed: " + std::to_string(result));
}

}  // namespace
}  // namespace hbtest
