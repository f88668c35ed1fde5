// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A parcel on its own: bounds-checked reads of bad data, descriptor
// ownership, the exception header, the interface token and the dump.
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <binder/TextOutput.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace android;

namespace {

// Exercises Parcel and aout inside one process, with no server behind them. The Parcel tests write
// values, rewind with setDataPosition(0) and read them back, or build two parcels and compare them
// byte for byte; reads and writes share one position, so the rewind in between is needed.
// Descriptor tests tell who closed what by asking the kernel whether a number is still open. The
// aout tests redirect something the whole process shares, the sink or descriptor 1, and must put
// it back after their threads are joined, before later tests print.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct BadStringCase {
    // Also becomes the suffix of the test's name, so gtest needs it to be unique and made of
    // letters, digits and underscores.
    const char* name;
    // Leaves the position wherever its last write ended; the test body does the rewinding.
    std::function<void(Parcel*)> write;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadStringCase& c, std::ostream* os) { *os << c.name; }

class BadStringTest : public ::testing::TestWithParam<BadStringCase> {};

TEST_P(BadStringTest, IsRefusedWithoutMovingOrOverreading) {
    Parcel p;
    GetParam().write(&p);
    p.setDataPosition(0);
    // Starts out non-empty so that the size check below proves a refused read clears the caller's
    // string instead of leaving the old text in it.
    String16 out(u"old");
    EXPECT_EQ(p.readString16(&out), BAD_VALUE);
    EXPECT_EQ(out.size(), 0u);
    p.setDataPosition(0);
    // Preset to a value no case produces, so a zero afterwards must have been stored by the
    // failing call.
    size_t len = 99;
    EXPECT_EQ(p.readString16Inplace(&len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(p.readString16().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Parcel, BadStringTest,
    ::testing::Values(BadStringCase{"Empty", [](Parcel*) {}},
                      BadStringCase{"NegativeLength", [](Parcel* p) { p->writeInt32(-2); }},
                      BadStringCase{"HugeLength",
                                    [](Parcel* p) {
                                        // A size computed in 32 bits would wrap: (2147483647 + 1
                                        // terminator) * 2 bytes is 2^32, which becomes 0 and would
                                        // seem to fit in the four bytes that follow.
                                        p->writeInt32(INT32_MAX);
                                        p->writeInt32(0);
                                    }},
                      BadStringCase{"LengthPastTheEnd",
                                    [](Parcel* p) {
                                        // Five units and a terminator need 12 bytes, but only the
                                        // 4 of the next word are there.
                                        p->writeInt32(5);
                                        p->writeInt32(0x00620061);
                                    }},
                      BadStringCase{"NoTerminator",
                                    [](Parcel* p) {
                                        // One unit and its terminator take 4 bytes, all present,
                                        // so the length passes and only a look at the terminator
                                        // itself can refuse this string.
                                        p->writeInt32(1);
                                        p->writeInt32(
                                            0x00620061);  // 'a' where the NUL belongs is 'b'
                                    }}),
    [](const ::testing::TestParamInfo<BadStringCase>& info) { return info.param.name; });

TEST(ParcelTest, ReadsPastTheEndFailAndGiveZero) {
    Parcel p;
    p.writeInt32(7);
    p.setDataPosition(0);
    int64_t wide = 5;
    // Eight bytes are asked for and four are there. The failed read must not use up those four,
    // since the next line still expects the 7.
    EXPECT_EQ(p.readInt64(&wide), NOT_ENOUGH_DATA);
    EXPECT_EQ(p.readInt32(), 7);
    int32_t narrow = 5;
    EXPECT_EQ(p.readInt32(&narrow), NOT_ENOUGH_DATA);
    // The forms that return the value have no status to give, so a caller cannot tell this zero
    // from a stored one.
    EXPECT_EQ(p.readUint32(), 0u);
    EXPECT_EQ(p.readInt64(), 0);
    // Setting a position past the end is allowed. The bytes available must then be 0, not the
    // unsigned wrap-around of 4 - 1000.
    p.setDataPosition(1000);
    EXPECT_EQ(p.readInt32(), 0);
    EXPECT_EQ(p.dataAvail(), 0u);
    p.setDataPosition(2);
    EXPECT_EQ(p.readInt32(&narrow), NOT_ENOUGH_DATA) << "unaligned positions are refused";
}

TEST(ParcelTest, ExceptionCodeIsZeroOnlyAfterANoExceptionHeader) {
    Parcel empty;
    // A plain read of an empty parcel gives 0, which is also the code for success. The failed read
    // has to be noticed here, or a missing reply would pass for a good one.
    EXPECT_NE(empty.readExceptionCode(), 0);

    Parcel none;
    none.writeNoException();
    none.writeInt32(5);
    none.setDataPosition(0);
    EXPECT_EQ(none.readExceptionCode(), 0);
    EXPECT_EQ(none.readInt32(), 5);

    Parcel thrown;
    binder::Status::fromExceptionCode(binder::Status::EX_ILLEGAL_ARGUMENT, String8("bad"))
        .writeToParcel(&thrown);
    // A marker behind the exception: reading 9 afterwards shows that the reader stopped exactly at
    // the end of the message.
    thrown.writeInt32(9);
    thrown.setDataPosition(0);
    EXPECT_EQ(thrown.readExceptionCode(), binder::Status::EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(thrown.readInt32(), 9) << "the message is consumed with the code";

    // The code stands alone, with no message after it; the missing message must not hide which
    // exception it was.
    Parcel cut;
    cut.writeInt32(binder::Status::EX_SECURITY);
    cut.setDataPosition(0);
    EXPECT_EQ(cut.readExceptionCode(), binder::Status::EX_SECURITY);

    Parcel ok;
    binder::Status::ok().writeToParcel(&ok);
    EXPECT_EQ(ok.dataSize(), 4u);
    ok.setDataPosition(0);
    EXPECT_EQ(ok.readExceptionCode(), 0);
}

TEST(ParcelTest, InterfaceTokenIsEnforced) {
    Parcel p;
    p.writeInterfaceToken(String16("kivd"));
    p.setDataPosition(0);
    EXPECT_TRUE(p.enforceInterface(String16("kivd")));
    // Each check reads the token and moves the position, so the next one has to rewind first.
    p.setDataPosition(0);
    // One wrong name is longer than the token and the next is shorter, so a comparison of only the
    // common prefix would be caught in either direction.
    EXPECT_FALSE(p.enforceInterface(String16("kivdx")));
    p.setDataPosition(0);
    EXPECT_FALSE(p.enforceInterface(String16("kiv")));

    Parcel plain;  // a string without the token's header
    plain.writeString16(String16("kivd"));
    plain.setDataPosition(0);
    EXPECT_FALSE(plain.enforceInterface(String16("kivd")));
}

// UTF-8 written as its UTF-16: the same bytes as writeString16 of the text
// converted first, at every length around a word and past the parcel's own
// room, and behind a value that leaves the position anywhere in a word. The
// parcels held other bytes before, so that padding left unwritten shows.
struct Utf8Case {
    const char* name;
    // Must hold no NUL byte: the reference conversion goes through c_str() and would stop there,
    // while the direct write gets the full length.
    std::string text;
};

// gtest finds this through the argument's type, so it has to stay in the same namespace as
// Utf8Case.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8AsUtf16Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8AsUtf16Test, WritesWhatWriteString16WritesOfTheConvertedText) {
    const std::string& text = GetParam().text;
    // Zero, one or two 32-bit values in front start the string at byte 0, 4 or 8.
    for (int before = 0; before < 3; ++before) {
        SCOPED_TRACE(before);
        Parcel direct, converted;
        for (Parcel* p : {&direct, &converted}) {
            for (int i = 0; i < 1000; ++i) p->writeInt32(-1);
            p->freeData();
            for (int i = 0; i < before; ++i) p->writeInt32(0x11111111 * (i + 1));
        }
        ASSERT_EQ(direct.writeUtf8AsUtf16(text), NO_ERROR);
        ASSERT_EQ(converted.writeString16(String16(text.c_str())), NO_ERROR);
        // A value behind the string shows that both ways of writing left the position at the same
        // place, padding included.
        direct.writeInt32(7);
        converted.writeInt32(7);
        // Has to be fatal: the memcmp below reads this many bytes from both parcels.
        ASSERT_EQ(direct.dataSize(), converted.dataSize());
        EXPECT_EQ(memcmp(direct.data(), converted.data(), direct.dataSize()), 0);
        EXPECT_EQ(direct.dataPosition(), direct.dataSize());
    }
}

// With its terminator, one unit fills 4 bytes exactly, while two units take 6 and need 2 bytes of
// padding, so the short cases alternate between the two. A character above U+FFFF counts as two
// units: U+1F321 becomes D83C DF21.
INSTANTIATE_TEST_SUITE_P(
    Parcel, Utf8AsUtf16Test,
    ::testing::Values(Utf8Case{"Empty", ""}, Utf8Case{"OneUnit", "a"}, Utf8Case{"TwoUnits", "ab"},
                      Utf8Case{"ThreeUnits", "abc"}, Utf8Case{"FourUnits", "abcd"},
                      Utf8Case{"TwoByteCharacters", "temp\u00e9rature \u00b0C"},
                      Utf8Case{"ThreeByteCharacters", "\u2713\u20ac\uffff"},
                      Utf8Case{"FourByteCharactersAsSurrogatePairs", "\U0001F321 \U0010FFFF"},
                      Utf8Case{"PastTheParcelsOwnRoom", std::string(300, 'x') + "\u00e9"},
                      Utf8Case{"Long", std::string(70000, 'y')}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

class NotUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

// Refused whole: nothing of it stays, and the next value goes where it would
// have gone.
TEST_P(NotUtf8Test, IsRefusedAndLeavesTheParcelAsItWas) {
    // The reference gets the same two integers but never the refused string, so equal bytes at the
    // end mean the refusal left no trace.
    Parcel p, reference;
    p.writeInt32(5);
    reference.writeInt32(5);
    EXPECT_EQ(p.writeUtf8AsUtf16(GetParam().text), BAD_VALUE);
    EXPECT_EQ(p.dataSize(), 4u);
    EXPECT_EQ(p.dataPosition(), 4u);
    p.writeInt32(6);
    reference.writeInt32(6);
    ASSERT_EQ(p.dataSize(), reference.dataSize());
    EXPECT_EQ(memcmp(p.data(), reference.data(), p.dataSize()), 0);
}

// The bytes would decode as follows: C0 80 and E0 80 80 are longer forms of U+0000, ED A0 80 is
// the surrogate U+D800, F4 90 80 80 is U+110000, and E2 82 lacks its third byte. In the last case
// the fault comes only after 400 good characters, so whatever was already written for them has to
// be undone.
INSTANTIATE_TEST_SUITE_P(
    Parcel, NotUtf8Test,
    ::testing::Values(Utf8Case{"Overlong", "a\xC0\x80"},
                      Utf8Case{"OverlongThreeBytes", "\xE0\x80\x80"},
                      Utf8Case{"Surrogate", "\xED\xA0\x80"},
                      Utf8Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80"},
                      Utf8Case{"CutShort", "ab\xE2\x82"}, Utf8Case{"StrayContinuation", "\x80"},
                      Utf8Case{"NeverInUtf8", "\xFF"},
                      Utf8Case{"BadPastTheParcelsOwnRoom", std::string(400, 'z') + "\xC3"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

// The parcel's own room gives way to a larger block as it fills; what was
// written before stays, and so does a parcel emptied and written again.
TEST(ParcelTest, ValuesSurviveGrowingPastTheParcelsOwnRoom) {
    Parcel p;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The round is added to each value, so what the first round left in memory cannot pass for
        // the second round's data.
        for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(p.writeInt32(i * 3 + round), NO_ERROR);
        p.setDataPosition(0);
        for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(p.readInt32(), i * 3 + round);
        p.freeData();
        EXPECT_EQ(p.dataSize(), 0u);
    }
    // A position set past the end leaves zeros behind it.
    p.setDataPosition(8);
    // The write covers bytes 8 to 11, which makes the size 12. The same parcel held 1 and 4 in its
    // first two words in the last round, so the zeros read below show that the gap is cleared and
    // not just skipped.
    p.writeInt32(9);
    ASSERT_EQ(p.dataSize(), 12u);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), 0);
    EXPECT_EQ(p.readInt32(), 0);
    EXPECT_EQ(p.readInt32(), 9);
}

TEST(ParcelTest, DescriptorsAreClosedOnlyWhenOwned) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Declared outside the block because it is checked after the parcel has been destroyed.
    int dup;
    {
        Parcel p;
        // The three writes differ in ownership: the first descriptor stays the test's, the second
        // is handed over, and the third is a duplicate that belongs to the parcel.
        ASSERT_EQ(p.writeFileDescriptor(fds[0], false), NO_ERROR);
        ASSERT_EQ(p.writeFileDescriptor(fds[1], true), NO_ERROR);
        ASSERT_EQ(p.writeDupFileDescriptor(fds[0]), NO_ERROR);
        EXPECT_EQ(p.objectsCount(), 3u);
        p.setDataPosition(0);
        EXPECT_EQ(p.readFileDescriptor(), fds[0]);
        EXPECT_EQ(p.readFileDescriptor(), fds[1]);
        // Reading hands out the parcel's own descriptor without duplicating it, so the number is
        // good only as long as the parcel lives.
        dup = p.readFileDescriptor();
        EXPECT_GE(dup, 0);
        EXPECT_NE(dup, fds[0]);
        EXPECT_TRUE(fcntl(dup, F_GETFD) & FD_CLOEXEC);
        EXPECT_LT(p.readFileDescriptor(), 0) << "nothing left";
    }
    // These checks come before anything else is opened, because the kernel gives a closed number
    // to the next descriptor made.
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_FALSE(isOpen(dup));
    close(fds[0]);
}

TEST(ParcelTest, ValueThatIsNotADescriptorReadsNegativeAndStays) {
    Parcel p;
    p.writeInt32(3);
    p.setDataPosition(0);
    EXPECT_LT(p.readFileDescriptor(), 0);
    // A refused read leaves the position alone, so the same word can still be read as the integer
    // it is.
    EXPECT_EQ(p.dataPosition(), 0u);
    EXPECT_EQ(p.readInt32(), 3);
    EXPECT_EQ(p.writeFileDescriptor(-1), BAD_VALUE);
}

TEST(ParcelTest, FreeDataEmptiesAndClosesOwnedDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Parcel p;
    p.writeInt32(1);
    p.writeFileDescriptor(fds[0], true);
    p.freeData();
    EXPECT_EQ(p.dataSize(), 0u);
    EXPECT_EQ(p.dataPosition(), 0u);
    EXPECT_EQ(p.objectsCount(), 0u);
    EXPECT_FALSE(isOpen(fds[0]));
    // Only the write end is left to close; freeData has already closed the read end, which the
    // parcel owned.
    close(fds[1]);
}

// Records each print call separately.
class CaptureOutput : public TextOutput {
public:
    status_t print(const char* txt, size_t len) override {
        std::lock_guard<std::mutex> lock(mLock);
        // Copies the text, since the buffer belongs to the caller and need not outlive the call.
        mPrints.emplace_back(txt, len);
        return NO_ERROR;
    }
    void moveIndent(int) override {}
    // Returns a copy made under the lock, so callers can go through it without holding the lock.
    std::vector<std::string> prints() {
        std::lock_guard<std::mutex> lock(mLock);
        return mPrints;
    }

private:
    std::mutex mLock;
    std::vector<std::string> mPrints;
};

TEST(ParcelTest, PrintDumpsSizesAndBytesInOneWrite) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Parcel p;
    p.writeInt32(12);
    p.writeFileDescriptor(fds[0]);
    CaptureOutput out;
    p.print(out, 0);
    // One call for the whole dump is what lets a sink keep dumps from several threads apart.
    ASSERT_EQ(out.prints().size(), 1u);
    const std::string dump = out.prints()[0];
    // Four bytes for the integer and eight for the descriptor's slot make 12; the integer 12
    // itself shows in the dump in little-endian order, as 0c000000.
    EXPECT_NE(dump.find("Parcel(12 bytes, 1 fd)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("0000: 0c000000"), std::string::npos) << dump;
    close(fds[0]);
    close(fds[1]);
}

TEST(AoutTest, CapturedPrintsArriveWholeFromManyThreads) {
    CaptureOutput out;
    setAoutSinkForHost(&out);
    // Seven insertions, each its own print call. They run before any thread starts, so they are
    // the first seven entries captured.
    aout << "value " << int32_t{-3} << ' ' << uint32_t{4} << " " << String16("text") << "\n";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            Parcel p;
            for (int i = 0; i < 40; ++i) p.writeInt32(t);
            for (int i = 0; i < 50; ++i) p.print(aout, 0);
        });
    }
    for (std::thread& t : threads) t.join();
    // The sink lives on this stack frame, so it is detached before the function returns, and only
    // after the joins, so that no dump misses it.
    setAoutSinkForHost(nullptr);
    std::vector<std::string> prints = out.prints();
    ASSERT_EQ(prints.size(), 7u + 8 * 50);
    std::string first;
    for (size_t i = 0; i < 7; ++i) first += prints[i];
    EXPECT_EQ(first, "value -3 4 text\n");
    // One expected dump per thread number, produced without concurrency. A captured print that is
    // not in the set was cut or mixed with another.
    std::set<std::string> whole;
    for (int t = 0; t < 8; ++t) {
        Parcel p;
        for (int i = 0; i < 40; ++i) p.writeInt32(t);
        CaptureOutput reference;
        p.print(reference, 0);
        whole.insert(reference.prints()[0]);
    }
    for (size_t i = 7; i < prints.size(); ++i) {
        ASSERT_EQ(whole.count(prints[i]), 1u) << "a dump cut or mixed: " << prints[i];
    }
    aout << "";  // back on standard output: must not reach the old sink
    EXPECT_EQ(out.prints().size(), prints.size());
}

// Prints from many threads, short ones and ones longer than PIPE_BUF, reach
// descriptor 1 whole: none cut, none mixed with another thread's. A pipe
// takes a long print in pieces, written under the lock held alone; a file
// takes each print in one write. The pipe holds all of them, so none has to
// wait for room.
enum class Destination { kPipe, kFile };

void PrintTo(Destination d, std::ostream* os) {
    *os << (d == Destination::kPipe ? "pipe" : "file");
}

class AoutWholeTest : public ::testing::TestWithParam<Destination> {};

TEST_P(AoutWholeTest, ShortAndLongPrintsFromManyThreadsReachStandardOutputWhole) {
    constexpr int kThreads = 8;
    constexpr int kPrints = 10;
    constexpr size_t kShort = 100;
    constexpr size_t kLong = 3 * PIPE_BUF;
    // Enough for everything: each thread prints 5 lines of 101 bytes and 5 of 12289 (with a
    // PIPE_BUF of 4096), 61950 bytes, so eight threads make 495600, under 1048576.
    constexpr int kRoom = 1 << 20;
    int fds[2];
    if (GetParam() == Destination::kPipe) {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // The kernel may round the capacity up and returns what it set, hence the comparison with
        // at least the size asked for.
        ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, kRoom), kRoom);
    } else {
        char path[] = "/tmp/aout-whole-XXXXXX";
        fds[1] = mkostemp(path, O_CLOEXEC);
        ASSERT_GE(fds[1], 0);
        // Opened a second time, not duplicated, so that reading has its own offset and starts at
        // byte 0 while the writer's offset is at the end.
        fds[0] = open(path, O_RDONLY | O_CLOEXEC);
        unlink(path);
        ASSERT_GE(fds[0], 0);
    }
    // Text still buffered by stdio would otherwise be flushed into the test's pipe or file once
    // descriptor 1 is replaced.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    // Leaves descriptor 1 as the only write end, so that restoring it later gives the reader its
    // end of file.
    close(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPrints; ++i) {
                // Each thread has its own letter and alternates short and long lines, so a line
                // with two letters or another length shows a mixed or cut print.
                std::string line(i % 2 == 0 ? kShort : kLong, static_cast<char>('a' + t));
                line += '\n';
                aout.print(line.data(), line.size());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Closes the last write end of the pipe as well; without that the read loop below would wait
    // forever. It must follow the joins, or late prints would go to the real output.
    ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
    close(saved);
    std::string printed;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        printed.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);

    size_t lines = 0;
    for (size_t at = 0; at < printed.size(); ++lines) {
        const size_t end = printed.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a print cut short at byte " << at;
        const std::string line = printed.substr(at, end - at);
        ASSERT_TRUE(line.size() == kShort || line.size() == kLong)
            << "print " << lines << " has " << line.size() << " bytes";
        // line[0] exists because the length check above has already ruled out an empty line.
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos)
            << "print " << lines << " mixes two threads' text";
        at = end + 1;
    }
    // Catches prints that were dropped whole, which the checks line by line cannot see: 8 threads
    // times 10 prints is 80.
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPrints));
}

INSTANTIATE_TEST_SUITE_P(Aout, AoutWholeTest,
                         ::testing::Values(Destination::kPipe, Destination::kFile),
                         [](const ::testing::TestParamInfo<Destination>& info) {
                             return info.param == Destination::kPipe ? "Pipe" : "File";
                         });

// A pipe drained a page at a time while threads print into it, then not at
// all: prints are dropped, but none may block. A print whose poll found room
// must still have it when it writes a whole page, which no other thread may
// take meanwhile.
TEST(AoutTest, ThreadsPrintingIntoAPipeThatStopsBeingReadNeverBlock) {
    constexpr int kThreads = 8;
    constexpr int kPagesRead = 200;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    close(fds[1]);
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable finished;
    int done = 0;  // under lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Exactly PIPE_BUF bytes, the largest write a pipe takes as one piece, so a print
            // needs a whole page of room.
            const std::string page(PIPE_BUF, 'p');
            while (!stop.load()) aout.print(page.data(), page.size());
            std::lock_guard<std::mutex> hold(lock);
            ++done;
            finished.notify_all();
        });
    }
    // Each page read frees room for one print, which the threads race for.
    char buf[65536];
    int pagesRead = 0;
    for (; pagesRead < kPagesRead; ++pagesRead) {
        pollfd readable = {fds[0], POLLIN, 0};
        // The timeout ends the loop if the printers stall; pagesRead then stays below 200 and is
        // reported at the end, after the threads are joined.
        if (poll(&readable, 1, 10000) != 1 || read(fds[0], buf, PIPE_BUF) <= 0) break;
    }
    stop.store(true);
    bool allDone;
    {
        std::unique_lock<std::mutex> hold(lock);
        // The outcome is kept and not asserted here: leaving the function with threads still
        // joinable would terminate the process.
        allDone =
            finished.wait_for(hold, std::chrono::seconds(30), [&] { return done == kThreads; });
    }
    // Drained to its end, the pipe lets a blocked print go, so that every
    // thread can be joined whatever happened.
    ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
    close(saved);
    // Ends only when no write end is left, which is why descriptor 1 is restored first.
    while (read(fds[0], buf, sizeof(buf)) > 0) {
    }
    for (std::thread& t : threads) t.join();
    close(fds[0]);
    // Checked last, when standard output is back in place, so that a failure message does not end
    // up in the pipe.
    EXPECT_EQ(pagesRead, kPagesRead);
    EXPECT_TRUE(allDone) << "a print blocked on the full pipe";
}

}  // namespace
