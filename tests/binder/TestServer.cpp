// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// binder_test_server NAME READY_FD: publishes the test service NAME, writes
// "ok" (or "error <status>") to READY_FD, and serves until killed or asked
// to quit. Dies with its parent.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "SysFaults.h"
#include "TestProtocol.h"

using namespace android;

namespace {

// Runs a binder service whose transactions let a test observe calls from the far side: it echoes
// values, records calls, holds calls until released, passes descriptors and reports on its own
// process. main registers the service and starts the pool before it reports readiness, then joins
// the pool with its own thread. onTransact counts the request, checks the token and writes the
// header before the case for the code appends its values. Calls may run on several threads at
// once, so the record, the counters and the release flag are used under mLock, and mChanged wakes
// the calls that wait on them.
int countFds(bool onlyLeakySockets) {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        // The open directory stream has a descriptor of its own in the listing; counting it would
        // make the result one too high.
        if (fd == self) continue;
        if (!onlyLeakySockets) {
            ++count;
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
            ++count;
        }
    }
    closedir(d);
    return count;
}

class TestService : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        {
            // Counted before any check, so refused requests count too. The block ends before the
            // switch because cases lock mLock again, and one thread may not lock a std::mutex
            // twice.
            std::lock_guard<std::mutex> lock(mLock);
            ++mRequests;
        }
        // The range relies on kEcho being the first code and kFaultsInjected the last: a code
        // added after it would go to BBinder instead of the switch.
        if (code < hbtest::kEcho || code > hbtest::kFaultsInjected) {
            return BBinder::onTransact(code, data, reply, flags);
        }
        if (!data.enforceInterface(String16(hbtest::kInterface))) return PERMISSION_DENIED;
        reply->writeNoException();
        switch (code) {
            case hbtest::kEcho:
                return echo(data, reply);
            case hbtest::kRecord: {
                std::lock_guard<std::mutex> lock(mLock);
                mRecord.push_back(data.readInt32());
                mChanged.notify_all();
                return NO_ERROR;
            }
            case hbtest::kCollect: {
                const size_t n = static_cast<size_t>(data.readInt32());
                std::unique_lock<std::mutex> lock(mLock);
                // The wait gives up mLock, so kRecord can append meanwhile. A timeout is no error:
                // with 998 of 1000 records in, the reply starts with 998 and the caller has to
                // compare the count.
                mChanged.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return mRecord.size() >= n; });
                reply->writeInt32(static_cast<int32_t>(mRecord.size()));
                for (int32_t v : mRecord) reply->writeInt32(v);
                return NO_ERROR;
            }
            case hbtest::kSlow: {
                std::unique_lock<std::mutex> lock(mLock);
                // Counts arrivals and is not lowered again, so a kRelease that comes after a slow
                // call has timed out does not wait for another.
                ++mSlowWaiting;
                ++mSlowRunning;
                mChanged.notify_all();
                bool released = mChanged.wait_for(lock, kHold, [&] { return mReleased; });
                --mSlowRunning;
                reply->writeInt32(released ? 1 : 0);
                writeThread(reply);
                return NO_ERROR;
            }
            case hbtest::kRelease: {
                // Waits for a slow call to be running first, so that the
                // release cannot overtake it.
                std::unique_lock<std::mutex> lock(mLock);
                mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mSlowWaiting > 0; });
                // Stays set for the life of the service, so a kSlow that arrives later is answered
                // at once with 1.
                mReleased = true;
                mChanged.notify_all();
                // mLock is still held, so the woken calls have not lowered mSlowRunning yet and
                // the reply counts those held at the release.
                return reply->writeInt32(mSlowRunning);
            }
            case hbtest::kWhoAmI: {
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                reply->writeInt32(static_cast<int32_t>(IPCThreadState::self()->getCallingUid()));
                writeThread(reply);
                return NO_ERROR;
            }
            case hbtest::kFdCount:
                reply->writeInt32(countFds(false));
                return NO_ERROR;
            case hbtest::kLeakySockets:
                reply->writeInt32(countFds(true));
                return NO_ERROR;
            case hbtest::kServerIdentity:
                reply->writeInt32(getpid());
                reply->writeInt32(static_cast<int32_t>(geteuid()));
                return NO_ERROR;
            case hbtest::kFaultsInjected:
                return reply->writeInt64(kivtest::SysFaults::injected());
            case hbtest::kWriteToFd: {
                int fd = data.readFileDescriptor();
                String8 text(data.readString16());
                if (fd < 0) return BAD_VALUE;
                // A failed write is replied as -1 rather than as an error status; main ignores
                // SIGPIPE so that a pipe without a reader ends up here.
                reply->writeInt32(static_cast<int32_t>(write(fd, text.string(), text.size())));
                return NO_ERROR;
            }
            case hbtest::kGetPipe: {
                String8 text(data.readString16());
                int fds[2];
                if (pipe2(fds, O_CLOEXEC) != 0) return UNKNOWN_ERROR;
                // The read end is still in this process and unread, so the text has to fit into
                // the pipe's buffer or this write blocks.
                ssize_t n = write(fds[1], text.string(), text.size());
                // Without this close the reader would not see the end of the pipe after the text.
                close(fds[1]);
                if (n != static_cast<ssize_t>(text.size())) return UNKNOWN_ERROR;
                return reply->writeFileDescriptor(fds[0], true);
            }
            case hbtest::kSum: {
                int32_t count = 0;
                // 64 bits because a full request overflows 32: the values 0 to 261,999 already add
                // up to about 34 billion.
                int64_t sum = 0;
                int32_t v;
                while (data.readInt32(&v) == NO_ERROR) {
                    ++count;
                    sum += v;
                }
                reply->writeInt32(count);
                reply->writeInt64(sum);
                return NO_ERROR;
            }
            case hbtest::kQuit:
                IPCThreadState::self()->stopProcess();
                return NO_ERROR;
            case hbtest::kSlowRunning: {
                std::lock_guard<std::mutex> lock(mLock);
                return reply->writeInt32(mSlowRunning);
            }
            case hbtest::kRequestCount: {
                std::lock_guard<std::mutex> lock(mLock);
                reply->writeInt32(mRequests);
                return NO_ERROR;
            }
        }
        return UNKNOWN_TRANSACTION;
    }

private:
    static void writeThread(Parcel* reply) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        reply->writeString16(String16(name));
        reply->writeInt32(gettid() == getpid() ? 1 : 0);  // the thread that joined
    }

    // Copies the request value by value into the reply, keeping its layout. An unknown tag ends
    // the loop with BAD_VALUE, since the size of its value, and so the start of the next one, is
    // not known.
    static status_t echo(const Parcel& data, Parcel* reply) {
        const int32_t count = data.readInt32();
        reply->writeInt32(count);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t tag = data.readInt32();
            reply->writeInt32(tag);
            switch (tag) {
                case hbtest::kTagInt32:
                    reply->writeInt32(data.readInt32());
                    break;
                case hbtest::kTagUint32:
                    reply->writeUint32(data.readUint32());
                    break;
                case hbtest::kTagInt64:
                    reply->writeInt64(data.readInt64());
                    break;
                case hbtest::kTagString16: {
                    size_t len = 0;
                    const char16_t* s = data.readString16Inplace(&len);
                    // Pointer and length carry over a null string and NULs inside the text, which
                    // a conversion to a C string would lose.
                    reply->writeString16(s, len);
                    break;
                }
                case hbtest::kTagFd: {
                    int fd = data.readFileDescriptor();
                    if (fd < 0) return BAD_VALUE;
                    // The received descriptor belongs to the request parcel, so the reply needs a
                    // duplicate of its own.
                    reply->writeDupFileDescriptor(fd);
                    break;
                }
                default:
                    return BAD_VALUE;
            }
        }
        return NO_ERROR;
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<int32_t> mRecord;
    int32_t mRequests = 0;
    static constexpr std::chrono::seconds kHold{hbtest::kHoldSeconds};
    int mSlowWaiting = 0;  // slow calls that have arrived
    int mSlowRunning = 0;  // of them, those not yet answered
    bool mReleased = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s NAME READY_FD\n", argv[0]);
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A caller may give up on a call (and close the pipe it passed) before
    // the call writes into it.
    signal(SIGPIPE, SIG_IGN);
    const int ready = atoi(argv[2]);
    sp<IServiceManager> sm = defaultServiceManager();
    // Registered before readiness is reported, so a test that has read "ok" can look the service
    // up at once.
    status_t status = sm != nullptr ? sm->addService(String16(argv[1]), new TestService)
                                    : static_cast<status_t>(NO_INIT);
    ProcessState::self()->startThreadPool();
    char line[32];
    int n = status == NO_ERROR ? snprintf(line, sizeof(line), "ok\n")
                               : snprintf(line, sizeof(line), "error %d\n", status);
    if (write(ready, line, static_cast<size_t>(n)) != n || status != NO_ERROR) return 1;
    close(ready);
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
