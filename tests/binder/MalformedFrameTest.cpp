// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A raw socket peer sends broken frames: the server drops that connection,
// closes what it received, and goes on serving everyone else.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "Frame.h"
#include "Sys.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;
using namespace android::hostbinder;

namespace hbtest {
namespace {

struct Bytes {
    std::vector<uint8_t> bytes;  // one message
    int fdCount = 0;             // descriptors sent with the bytes
    bool closeAfter = false;     // shut down the sending side afterwards
    std::vector<uint8_t> then;   // a second message, unless empty

    void put32(uint32_t v) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
    }
};

// A well-formed request header followed by `data`.
Bytes request(std::vector<uint32_t> data, std::vector<uint32_t> offsets = {}) {
    Bytes b;
    b.put32(kFrameMagic);
    b.put32(kFrameRequest);
    b.put32(kRequestCount);
    b.put32(0);
    b.put32(0);
    b.put32(static_cast<uint32_t>(data.size() * 4));
    b.put32(static_cast<uint32_t>(offsets.size()));
    for (uint32_t o : offsets) b.put32(o);
    for (uint32_t v : data) b.put32(v);
    return b;
}

Bytes withWord(Bytes b, size_t index, uint32_t value) {
    memcpy(b.bytes.data() + 4 * index, &value, 4);
    return b;
}

Bytes truncated(Bytes b, size_t keep) {
    b.bytes.resize(keep);
    b.closeAfter = true;
    return b;
}

Bytes withFds(Bytes b, int n) {
    b.fdCount = n;
    return b;
}

// A whole frame in one message larger than a frame's first message may be:
// the kernel cuts it to the room the server offers and drops the rest. A
// second message makes up the bytes cut, so that a server blind to the cut
// would take what it holds for a whole frame.
Bytes cutByTheKernel() {
    Bytes b = request(std::vector<uint32_t>(kFirstMessage / 4));
    b.then.resize(b.bytes.size() - kFirstMessage);
    return b;
}

struct MalformedCase {
    const char* name;
    Bytes frame;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

const std::vector<uint32_t> kSlot = {kFdSlotTag, 0};

class MalformedFrameTest : public ServedBinderTest,
                           public ::testing::WithParamInterface<MalformedCase> {
protected:
    int32_t serverFds() {
        Parcel data, reply;
        startRequest(&data);
        if (mBinder->transact(kFdCount, data, &reply) != NO_ERROR) return -1;
        reply.readExceptionCode();
        return reply.readInt32();
    }
};

void sendRaw(int sock, const Bytes& b) {
    std::vector<int> fds;
    for (int i = 0; i < b.fdCount; ++i) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        close(p[1]);
        fds.push_back(p[0]);
    }
    iovec iov = {const_cast<uint8_t*>(b.bytes.data()), b.bytes.size()};
    ASSERT_EQ(sys::sendWithFds(sock, &iov, 1, fds.data(), fds.size()),
              static_cast<ssize_t>(b.bytes.size()));
    if (!b.then.empty()) {
        iovec more = {const_cast<uint8_t*>(b.then.data()), b.then.size()};
        sys::sendWithFds(sock, &more, 1, nullptr, 0);  // fails once the server has dropped it
    }
    for (int fd : fds) close(fd);
    if (b.closeAfter) shutdown(sock, SHUT_WR);
}

TEST_P(MalformedFrameTest, PeerIsDisconnectedAndServerGoesOn) {
    // Warm up so that the count below sees the pool's steady state.
    ASSERT_GE(serverFds(), 0);
    const int32_t before = serverFds();

    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, mDir.socketPath(kServedName).c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    sendRaw(sock, GetParam().frame);

    pollfd p = {sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the server did not drop the connection";
    char c;
    const ssize_t got = recv(sock, &c, 1, 0);
    // A second message the server did not read resets the connection instead.
    const bool reset = got < 0 && errno == ECONNRESET && !GetParam().frame.then.empty();
    EXPECT_TRUE(got == 0 || reset) << "no reply, just the end of the stream: " << got;
    close(sock);

    // The descriptors it received are closed with the connection.
    EXPECT_TRUE(kivtest::waitUntil([&] { return serverFds() == before; }));
    EXPECT_TRUE(mBinder->isBinderAlive());
    EXPECT_EQ(mBinder->pingBinder(), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrameTest,
    ::testing::Values(
        MalformedCase{"BadMagic", withWord(request({}), 0, 0xdeadbeef)},
        MalformedCase{"UnknownKind", withWord(request({}), 1, 7)},
        MalformedCase{"ReplyInsteadOfRequest", withWord(request({}), 1, kFrameReply)},
        MalformedCase{"OversizeLength", withWord(request({}), 5, 2u << 20)},
        MalformedCase{"LengthNotAMultipleOfFour", withWord(request({0, 0}), 5, 5)},
        MalformedCase{"TooManyDescriptors", withWord(request({}), 6, 300)},
        MalformedCase{"TruncatedHeader", truncated(request({}), 13)},
        MalformedCase{"TruncatedData", truncated(request({1, 2, 3, 4}), kFrameHeaderSize + 6)},
        MalformedCase{"OffsetOutOfRange", withFds(request({0, 0, 0, 0}, {100}), 1)},
        MalformedCase{"OffsetUnaligned", withFds(request({kFdSlotTag, 0, 0}, {2}), 1)},
        MalformedCase{"OffsetNotAtASlot", withFds(request({0, 0, 0, 0}, {0}), 1)},
        MalformedCase{"OverlappingSlots", withFds(request({kFdSlotTag, kFdSlotTag, 0}, {0, 4}), 2)},
        MalformedCase{"FewerDescriptorsThanClaimed",
                      withFds(request({kFdSlotTag, 0, kFdSlotTag, 0}, {0, 8}), 1)},
        MalformedCase{"MoreDescriptorsThanClaimed", withFds(request(kSlot, {0}), 3)},
        MalformedCase{"DescriptorsWithNoSlot", withFds(request({}), 1)},
        MalformedCase{"MessageCutByTheKernel", cutByTheKernel()}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace hbtest
