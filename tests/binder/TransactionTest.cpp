// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Transactions between this process and a spawned binder_test_server.
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;

namespace hbtest {
namespace {

// Exercises calls to a spawned server end to end: values and descriptors in both directions,
// ordering and concurrency, error statuses, size limits and descriptor hygiene. The fixture's call
// helper sends the token and a body and leaves the reply just behind its header, so a test goes on
// with the first value. Tests about blocking park a kSlow call in the server, use slowRunning to
// learn that it has arrived, and end it with release before joining its thread. Statuses and
// headers are checked by hand where a call runs on a plain thread or is meant to fail.
class TransactionTest : public ServedBinderTest {
protected:
    // Sends `code` with the token and `body`, checks the status and the
    // reply's header.
    void call(uint32_t code, const std::function<void(Parcel*)>& body, Parcel* reply) {
        Parcel data;
        startRequest(&data);
        if (body) body(&data);
        ASSERT_EQ(mBinder->transact(code, data, reply), NO_ERROR);
        // A failed assertion returns from this helper but not from the test, which goes on to read
        // whatever the reply holds. Reading the code also moves the reply past its header.
        ASSERT_EQ(reply->readExceptionCode(), 0);
    }

    // Slow calls the server is running now.
    int32_t slowRunning() {
        Parcel reply;
        call(kSlowRunning, nullptr, &reply);
        return reply.readInt32();
    }

    // Releases every slow call; how many were running.
    int32_t release() {
        Parcel reply;
        call(kRelease, nullptr, &reply);
        return reply.readInt32();
    }
};

// The server counts a request before running it, so the result includes this one: two calls in a
// row differ by 1. A failed call gives -1.
int32_t requestCount(const sp<IBinder>& binder) {
    Parcel data, reply;
    startRequest(&data);
    if (binder->transact(kRequestCount, data, &reply) != NO_ERROR) return -1;
    reply.readExceptionCode();
    return reply.readInt32();
}

// One value of the round-trip table.
struct Value {
    Tag tag;
    // Wide enough for the three integer tags: UINT32_MAX is kept as 4294967295 and cast back to 32
    // bits where it is written and compared.
    int64_t number = 0;
    std::u16string text;
    bool null = false;
};

Value int32Value(int32_t v) { return {kTagInt32, v, {}, false}; }
Value uint32Value(uint32_t v) { return {kTagUint32, v, {}, false}; }
Value int64Value(int64_t v) { return {kTagInt64, v, {}, false}; }
Value text(std::u16string s) { return {kTagString16, 0, std::move(s), false}; }
Value nullText() { return {kTagString16, 0, {}, true}; }

struct RoundTripCase {
    const char* name;
    std::vector<Value> values;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public TransactionTest,
                      public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, ValuesComeBackUnchanged) {
    const std::vector<Value>& values = GetParam().values;
    Parcel reply;
    call(
        kEcho,
        [&](Parcel* data) {
            data->writeInt32(static_cast<int32_t>(values.size()));
            for (const Value& v : values) {
                data->writeInt32(v.tag);
                switch (v.tag) {
                    case kTagInt32:
                        data->writeInt32(static_cast<int32_t>(v.number));
                        break;
                    case kTagUint32:
                        data->writeUint32(static_cast<uint32_t>(v.number));
                        break;
                    case kTagInt64:
                        data->writeInt64(v.number);
                        break;
                    default:
                        // A null value has an empty text, so it is written as a null pointer with
                        // length 0, while an empty string has a pointer and length 0.
                        data->writeString16(v.null ? nullptr : v.text.data(), v.text.size());
                        break;
                }
            }
        },
        &reply);
    ASSERT_EQ(reply.readInt32(), static_cast<int32_t>(values.size()));
    for (const Value& v : values) {
        ASSERT_EQ(reply.readInt32(), v.tag);
        switch (v.tag) {
            case kTagInt32:
                EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(v.number));
                break;
            case kTagUint32:
                EXPECT_EQ(reply.readUint32(), static_cast<uint32_t>(v.number));
                break;
            case kTagInt64:
                EXPECT_EQ(reply.readInt64(), v.number);
                break;
            default: {
                // The string is read twice, in place and as a copy, so the position is kept to
                // rewind between the two.
                const size_t start = reply.dataPosition();
                // A length none of the table's strings has, so that a read which leaves it
                // untouched shows up in the comparison below.
                size_t len = 99;
                const char16_t* s = reply.readString16Inplace(&len);
                if (v.null) {
                    EXPECT_EQ(s, nullptr);
                    reply.setDataPosition(start);
                    String16 out(u"x");
                    // The copying read has no way to express null in a String16 and has to report
                    // it as a status instead.
                    EXPECT_EQ(reply.readString16(&out), UNEXPECTED_NULL);
                } else {
                    ASSERT_NE(s, nullptr);
                    EXPECT_EQ(std::u16string(s, len), v.text);
                    reply.setDataPosition(start);
                    String16 out;
                    ASSERT_EQ(reply.readString16(&out), NO_ERROR);
                    EXPECT_EQ(std::u16string(out.string(), out.size()), v.text);
                }
                break;
            }
        }
    }
    // Catches a reply that holds more than was sent, which the value checks alone would let pass.
    EXPECT_EQ(reply.dataAvail(), 0u);
}

// The strings with NULs are built with explicit lengths, because a plain literal would end at the
// first NUL: "a\0b\0" with length 4 keeps all four units. The mixed case puts integers behind
// strings of one and three units, so a wrong step over a string garbles the value after it.
INSTANTIATE_TEST_SUITE_P(
    Parcel, RoundTripTest,
    ::testing::Values(
        RoundTripCase{
            "Int32Extremes",
            {int32Value(INT32_MIN), int32Value(INT32_MAX), int32Value(0), int32Value(-1)}},
        RoundTripCase{"Uint32Max", {uint32Value(UINT32_MAX), uint32Value(0)}},
        RoundTripCase{"Int64Extremes", {int64Value(INT64_MIN), int64Value(INT64_MAX)}},
        RoundTripCase{"EmptyString", {text(u"")}},
        RoundTripCase{"NullStringDistinctFromEmpty", {nullText(), text(u""), nullText()}},
        RoundTripCase{"Ascii", {text(u"hello, binder")}},
        RoundTripCase{"NonAscii", {text(u"Grüße, Ωμέγα, 日本語, עברית")}},
        RoundTripCase{"SurrogatePairs", {text(u"\U0001F600 \U00010348 \U0010FFFF")}},
        RoundTripCase{"EmbeddedNul",
                      {text(std::u16string(u"a\0b\0", 4)), text(std::u16string(1, u'\0'))}},
        RoundTripCase{"OddLengthsKeepAlignment",
                      {text(u"a"), int32Value(7), text(u"abc"), int64Value(-7), text(u"ab")}},
        RoundTripCase{"LongString", {text(std::u16string(100000, u'\u00e9'))}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST_F(TransactionTest, DescriptorFromServerReadsItsPipe) {
    Parcel reply;
    call(
        kGetPipe, [](Parcel* data) { data->writeString16(String16("from the server")); }, &reply);
    int fd = reply.readFileDescriptor();
    ASSERT_GE(fd, 0);
    char buf[64] = {};
    ASSERT_EQ(read(fd, buf, sizeof(buf)), 15);
    EXPECT_STREQ(buf, "from the server");
    // The pipe ends here when no process holds its write end any more. If the server still did,
    // this read would block instead of returning 0.
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 0) << "the server's write end is closed";
}

TEST_F(TransactionTest, DescriptorToServerIsWrittenThere) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Parcel reply;
    call(
        kWriteToFd,
        [&](Parcel* data) {
            // The parcel borrows this descriptor, so the test still closes both ends itself.
            data->writeFileDescriptor(fds[1]);
            data->writeString16(String16("to the client"));
        },
        &reply);
    EXPECT_EQ(reply.readInt32(), 13);
    char buf[64] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof(buf)), 13);
    EXPECT_STREQ(buf, "to the client");
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TransactionTest, EchoedDescriptorIsTheSamePipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Parcel reply;
    call(
        kEcho,
        [&](Parcel* data) {
            data->writeInt32(1);
            data->writeInt32(kTagFd);
            data->writeFileDescriptor(fds[1]);
        },
        &reply);
    ASSERT_EQ(reply.readInt32(), 1);
    ASSERT_EQ(reply.readInt32(), kTagFd);
    int echoed = reply.readFileDescriptor();
    ASSERT_GE(echoed, 0);
    // The original is still open in this process, so a descriptor that has really been received
    // must have another number. The byte sent through it below then shows that both lead to the
    // same pipe.
    EXPECT_NE(echoed, fds[1]);
    ASSERT_EQ(write(echoed, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TransactionTest, OnewayCallsArriveInOrder) {
    constexpr int kCalls = 1000;
    for (int i = 0; i < kCalls; ++i) {
        Parcel data, reply;
        startRequest(&data);
        data.writeInt32(i);
        // Left over from before the call, to show that transact clears the reply even when nothing
        // comes back.
        reply.writeInt32(42);
        ASSERT_EQ(mBinder->transact(kRecord, data, &reply, IBinder::FLAG_ONEWAY), NO_ERROR);
        ASSERT_EQ(reply.dataSize(), 0u) << "a one-way call leaves the reply empty";
    }
    Parcel reply;
    call(
        kCollect, [&](Parcel* data) { data->writeInt32(kCalls); }, &reply);
    // kCollect is a two-way call that waits for the records, since the last one-way calls may
    // still be under way when the loop ends. The count comes first, then the values in the order
    // they were recorded.
    ASSERT_EQ(reply.readInt32(), kCalls);
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(reply.readInt32(), i) << "at " << i;
}

TEST_F(TransactionTest, OnewayCallReturnsWhileTheServerIsStillRunningIt) {
    std::atomic<pid_t> caller{0};
    std::atomic<bool> returned{false};
    std::atomic<status_t> result{UNKNOWN_ERROR};
    std::thread oneway([&] {
        caller = kivtest::currentTid();
        Parcel data;
        startRequest(&data);
        // kSlow is normally a two-way call; sent one-way it keeps the server busy while this
        // thread should already be free.
        result = mBinder->transact(kSlow, data, nullptr, IBinder::FLAG_ONEWAY);
        returned = true;
    });
    // While the server runs the call, which only kRelease ends, the caller
    // comes back by itself. One found waiting for input instead waits for a
    // reply, which fails the test at once rather than at the deadline.
    const bool running = kivtest::waitUntil([&] { return slowRunning() == 1; });
    const bool settled = kivtest::waitUntil(
        [&] { return returned || (caller != 0 && kivtest::waitsForInput(caller)); });
    // Has to be sampled before the release, after which the server's count drops to 0 and no
    // longer tells whether the caller came back early.
    const bool returnedWhileRunning = returned && slowRunning() == 1;
    // Released and joined before anything is checked. A caller that did wait for the server could
    // not end without the release, and the join would hang.
    const int32_t released = release();
    oneway.join();
    EXPECT_TRUE(running) << "the one-way call did not reach the server";
    EXPECT_TRUE(settled && returnedWhileRunning) << "the one-way call waited for the server";
    EXPECT_EQ(result, NO_ERROR);
    EXPECT_EQ(released, 1);
}

TEST_F(TransactionTest, SlowCallDoesNotBlockOtherThreads) {
    // Stays -1 when the call fails; otherwise it becomes the server's answer, 1 for released or 0
    // for timed out.
    std::atomic<int> slowResult{-1};
    std::thread slow([&] {
        Parcel data, reply;
        startRequest(&data);
        if (mBinder->transact(kSlow, data, &reply) == NO_ERROR && reply.readExceptionCode() == 0) {
            slowResult = reply.readInt32();
        }
    });
    // These complete while the slow call holds a connection and a server
    // thread; calls held up behind it end the test at the deadline.
    kivtest::Background others([&] {
        kivtest::waitUntil([&] { return slowRunning() == 1; });
        for (int i = 0; i < 10; ++i) {
            Parcel reply;
            call(kRequestCount, nullptr, &reply);
        }
        // Without this check the ten calls could have passed simply because the slow call was
        // over.
        EXPECT_EQ(slowRunning(), 1) << "the slow call ended before the others were done";
    });
    // Comes before the release, so the calls beside it have to complete while the slow one is
    // still held.
    others.finish("calls beside a slow call");
    EXPECT_EQ(release(), 1);
    slow.join();
    EXPECT_EQ(slowResult, 1) << "the slow call was released, not timed out";
}

TEST_F(TransactionTest, ManyThreadsTransactAtOnce) {
    constexpr int kThreads = 32;
    constexpr int kCalls = 1000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const String16 label(("thread " + std::to_string(t)).c_str());
            for (int i = 0; i < kCalls; ++i) {
                Parcel data, reply;
                startRequest(&data);
                data.writeInt32(2);
                data.writeInt32(kTagInt32);
                // Differs for each call of the test: thread 3 sends 3005 in its call 5. A reply
                // that reached the wrong caller would therefore not match.
                data.writeInt32(t * kCalls + i);
                data.writeInt32(kTagString16);
                data.writeString16(label);
                // The reads depend on their order: || evaluates them from left to right, and each
                // moves the reply on to the next field. The first mismatch ends the chain and
                // counts the call once.
                if (mBinder->transact(kEcho, data, &reply) != NO_ERROR ||
                    reply.readExceptionCode() != 0 || reply.readInt32() != 2 ||
                    reply.readInt32() != kTagInt32 || reply.readInt32() != t * kCalls + i ||
                    reply.readInt32() != kTagString16 || reply.readString16() != label) {
                    // Counted and checked after the join, which gives one result instead of up to
                    // 32,000 separate failures.
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(TransactionTest, ServerSeesCallerCredentialsOnNamedPoolThreads) {
    // Two calls at once run on two threads; the one of them that is not the
    // server's joined main thread was started by the pool.
    std::string slowThread;
    bool slowOnMain = true;
    int32_t slowReleased = -1;
    std::thread slow([&] {
        Parcel data, reply;
        startRequest(&data);
        if (mBinder->transact(kSlow, data, &reply) == NO_ERROR && reply.readExceptionCode() == 0) {
            // Read in the order the server writes them: the release flag, the thread's name, then
            // whether it is the main thread. The test looks at these variables after the join, so
            // they need no lock.
            slowReleased = reply.readInt32();
            slowThread = String8(reply.readString16()).string();
            slowOnMain = reply.readInt32() != 0;
        }
    });
    Parcel reply;
    // A server that runs one call at a time holds these up: the test ends
    // at the deadline.
    kivtest::Background beside([&] {
        ASSERT_TRUE(kivtest::waitUntil([&] { return slowRunning() == 1; }));
        call(kWhoAmI, nullptr, &reply);
    });
    beside.finish("a call beside a slow call");
    EXPECT_EQ(release(), 1);
    slow.join();
    EXPECT_EQ(slowReleased, 1) << "the slow call timed out instead of being released";
    EXPECT_EQ(reply.readInt32(), getpid());
    EXPECT_EQ(static_cast<uid_t>(reply.readInt32()), getuid());
    const std::string thread = String8(reply.readString16()).string();
    const bool onMain = reply.readInt32() != 0;
    // Two calls running at once cannot share a thread, so at most one of them may report the main
    // thread.
    ASSERT_FALSE(onMain && slowOnMain);
    const std::string prefix = "binder:" + std::to_string(mServer->pid()) + "_";
    // Picks a call that ran on a pool thread: the slow one if kWhoAmI was served by the main
    // thread, else kWhoAmI itself. For pid 4321 the name must start with "binder:4321_". Even a
    // seven-digit pid gives a prefix of 7 + 7 + 1 = 15 bytes, which still fits a Linux thread
    // name.
    EXPECT_EQ((onMain ? slowThread : thread).rfind(prefix, 0), 0u) << thread << " " << slowThread;
    // Outside a transaction: this process.
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
    EXPECT_EQ(IPCThreadState::self()->getCallingUid(), getuid());
}

TEST_F(TransactionTest, StatusOfOnTransactReachesTheCaller) {
    Parcel data, reply;
    // The request carries no token, yet the answer is not PERMISSION_DENIED: the server passes
    // codes outside its range to BBinder before it looks at the token.
    EXPECT_EQ(mBinder->transact(IBinder::FIRST_CALL_TRANSACTION + 1000, data, &reply),
              UNKNOWN_TRANSACTION);
    Parcel wrongToken;
    wrongToken.writeInterfaceToken(String16("another.interface"));
    EXPECT_EQ(mBinder->transact(kRequestCount, wrongToken, &reply), PERMISSION_DENIED);
    // The refusals above must leave the binder usable.
    EXPECT_EQ(mBinder->pingBinder(), NO_ERROR);
}

TEST_F(TransactionTest, RemoteBinderHasNoLocalInterface) {
    EXPECT_EQ(mBinder->queryLocalInterface(String16(kInterface)), nullptr);
    EXPECT_EQ(mBinder->localBinder(), nullptr);
    EXPECT_NE(mBinder->remoteBinder(), nullptr);
    EXPECT_TRUE(mBinder->isBinderAlive());
}

TEST_F(TransactionTest, RequestOverOneMebibyteFailsWithoutBeingSent) {
    const int32_t before = requestCount(mBinder);
    Parcel big, reply;
    startRequest(&big);
    while (big.dataSize() <= (1u << 20)) big.writeInt32(1);
    // A leftover value, to show that a request refused for its size clears the reply as well.
    reply.writeInt32(5);
    EXPECT_EQ(mBinder->transact(kSum, big, &reply), FAILED_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    // Repeated one-way, as the limit has to hold for calls without a reply too.
    EXPECT_EQ(mBinder->transact(kRecord, big, nullptr, IBinder::FLAG_ONEWAY), FAILED_TRANSACTION);
    // The earlier count already includes its own request, so the one extra is the second count
    // request. Had either big request arrived, the difference would be larger.
    EXPECT_EQ(requestCount(mBinder), before + 1) << "only the count request itself arrived";
    EXPECT_TRUE(mBinder->isBinderAlive());
}

TEST_F(TransactionTest, RequestOfExactlyOneMebibyteArrivesWhole) {
    Parcel data, reply;
    startRequest(&data);
    const size_t header = data.dataSize();
    // Fills the rest of the mebibyte with 4-byte values. The division leaves no remainder as long
    // as the token's size is a multiple of 4, which the assertion on the total size confirms.
    const int32_t count = static_cast<int32_t>(((1u << 20) - header) / 4);
    for (int32_t i = 0; i < count; ++i) data.writeInt32(i);
    ASSERT_EQ(data.dataSize(), 1u << 20);
    ASSERT_EQ(mBinder->transact(kSum, data, &reply), NO_ERROR);
    ASSERT_EQ(reply.readExceptionCode(), 0);
    EXPECT_EQ(reply.readInt32(), count);
    // The sum of 0 to count - 1, for example 0 + 1 + 2 + 3 = 4 * 3 / 2 = 6. The product is formed
    // in 64 bits because it would overflow 32.
    EXPECT_EQ(reply.readInt64(), int64_t{count} * (count - 1) / 2);
}

TEST_F(TransactionTest, DescriptorsDoNotLeakOnEitherSide) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto serverFds = [&] {
        Parcel reply;
        call(kFdCount, nullptr, &reply);
        return reply.readInt32();
    };
    // Warm up: the connection pool reaches its steady size first.
    for (int i = 0; i < 3; ++i) serverFds();
    const int clientBefore = kivtest::openFdCount();
    const int serverBefore = serverFds();
    for (int i = 0; i < 1000; ++i) {
        Parcel reply;
        call(
            kEcho,
            [&](Parcel* data) {
                data->writeInt32(2);
                data->writeInt32(kTagFd);
                data->writeFileDescriptor(fds[1]);
                data->writeInt32(kTagFd);
                // The parcel owns this duplicate and has to close it, unlike the borrowed
                // descriptor above, so both kinds of ownership are covered.
                data->writeDupFileDescriptor(fds[0]);
            },
            &reply);
        // Even rounds read the count, the tag and the first descriptor; odd rounds drop the reply
        // unread. Neither may leave a descriptor open once the parcel is gone.
        if (i % 2 == 0) {
            // Taken descriptors stay the parcel's; the rest are closed too.
            reply.readInt32();
            reply.readInt32();
            ASSERT_GE(reply.readFileDescriptor(), 0);
        }
    }
    // Even one descriptor lost per round would add up to 1000 here, far beyond any chance
    // difference.
    EXPECT_EQ(kivtest::openFdCount(), clientBefore);
    EXPECT_EQ(serverFds(), serverBefore);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TransactionTest, SocketsAreCloseOnExecOnBothSides) {
    Parcel reply;
    call(kLeakySockets, nullptr, &reply);
    EXPECT_EQ(reply.readInt32(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Parcel data, r;
            startRequest(&data);
            // The results do not matter here: the calls are made so that connections for both
            // kinds of call exist when the sockets are inspected.
            mBinder->transact(kRequestCount, data, &r);
            mBinder->transact(kRecord, data, nullptr, IBinder::FLAG_ONEWAY);
        });
    }
    for (std::thread& t : threads) t.join();
    int sockets = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        // Numbers that are not open fail fstat and are skipped, as are files and pipes.
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        ++sockets;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
    }
    // Keeps the loop from passing merely because it found no sockets to check.
    EXPECT_GE(sockets, 3) << "the watch, a pooled and the one-way connection";
}

}  // namespace
}  // namespace hbtest
