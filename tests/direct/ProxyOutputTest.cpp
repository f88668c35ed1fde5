// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the proxy prints to aout (parcel dumps, each followed by a newline)
// and logs (exceptions, with no tag), and that the other calls stay silent.
#include <android/log.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <binder/TextOutput.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <unistd.h>
#include <utils/String16.h>

#include <functional>
#include <string>

#include "FakeKivd.h"
#include "OutputBuffer.h"
#include "Support.h"

namespace kivtest {
namespace {

using android::Parcel;
using android::String16;
using android::binder::Status;

// The platform's dump of `parcel`, as printed to a text output.
std::string dumpOf(const Parcel& parcel) {
    // Joins the pieces that the parcel prints into one string. Indentation moves are dropped, so
    // the result holds only printed text.
    struct Collect : android::TextOutput {
        std::string text;
        android::status_t print(const char* txt, size_t len) override {
            text.append(txt, len);
            return android::NO_ERROR;
        }
        void moveIndent(int) override {}
    } out;
    parcel.print(out, 0);
    return out.text;
}

// Builds the parcel that the proxy is expected to send, the interface token first and then the
// strings in argument order, so that the expected text comes from the platform's own print rather
// than from a literal.
std::string requestDump(const std::vector<std::u16string>& strings) {
    Parcel data;
    data.writeInterfaceToken(String16("kivd"));
    for (const std::u16string& s : strings) data.writeString16(s.data(), s.size());
    return dumpOf(data);
}

// Uses the fake daemon's own writer, so the expected dump is made from the same answer that the
// call receives.
std::string replyDump(const Answer& answer) {
    Parcel reply;
    FakeKivd::writeAnswer(answer, &reply);
    return dumpOf(reply);
}

// The tag liblog gives a line logged without one.
std::string untaggedTag() {
    // The probe line is captured here and must not land in a test's own capture, so call this
    // before that capture begins.
    LogCapture probe;
    __android_log_print(ANDROID_LOG_INFO, nullptr, "probe");
    std::vector<LogLine> lines = probe.lines();
    return lines.empty() ? "<none>" : lines.back().tag;
}

// One scripted answer, the call that meets it, and all that the call may leave behind: its result,
// its text on aout and its log line.
struct OutputCase {
    const char* name;
    uint32_t code;
    Answer answer;
    std::function<int()> call;
    int result;
    std::string aout;
    const char* logged;  // the proxy's error line, or null for none
};

const Answer kText = Answer::withText(u"pong");
const Answer kIllegal = Answer::withException(Status::EX_ILLEGAL_ARGUMENT);

// Opened once and left open, because the answer carries only the descriptor's number, which has to
// stay valid until the daemon writes it into a reply.
int devNull() {
    static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Each expected dump is followed by its own newline. With an exception, admin has already printed
// its request but prints no reply, while get prints nothing. The -3 in the log lines is
// EX_ILLEGAL_ARGUMENT. The set case is answered with that exception too, and still expects 0 and
// silence.
std::vector<OutputCase> outputCases() {
    return {
        {"AdminPrintsRequestAndReply", kAdmin, kText, [] { return resultOfAdmin("ping"); }, 0,
         requestDump({u"ping"}) + "\n" + replyDump(kText) + "\n", nullptr},
        {"AdminExceptionPrintsTheRequestOnly", kAdmin, kIllegal,
         [] { return resultOfAdmin("reboot"); }, -1, requestDump({u"reboot"}) + "\n",
         "KivClient::admin(reboot) - Exception code: -3"},
        {"GetPrintsTheReply", kGetProperty, kText, [] { return resultOfGet("fan", "speed"); }, 0,
         replyDump(kText) + "\n", nullptr},
        {"GetExceptionPrintsNothing", kGetProperty, kIllegal,
         [] { return resultOfGet("fan", "speed"); }, -1, "",
         "KivClient::get_property(fan.speed) - Exception code: -3"},
        {"SetIsSilent", kSetProperty, kIllegal, [] { return kiv_set("fan", "speed", "1"); }, 0, "",
         nullptr},
        {"OpenIsSilent", kOpen, Answer::withFd(devNull()),
         [] {
             // The descriptor's number varies from run to run, so success is mapped to 0 and a
             // failure keeps its own value.
             int fd = kiv_open("*", 511);
             if (fd >= 0) close(fd);
             return fd >= 0 ? 0 : fd;
         },
         0, "", nullptr},
        {"OpenWithoutDescriptorIsSilent", kOpen, kIllegal, [] { return kiv_open("*", 511); }, -1,
         "", nullptr},
    };
}

class ProxyOutput : public FakeKivdTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(ProxyOutput, DumpsOnAoutAndLogLines) {
    const OutputCase& c = GetParam();
    const std::string noTag = untaggedTag();
    mKivd->answer(c.code, c.answer);
    // Bound before the captures start, so that they hold only what the call itself prints and
    // logs.
    ASSERT_EQ(kiv_bind(), 0);

    AoutCapture aout;
    LogCapture log;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(aout.text(), c.aout);

    std::vector<LogLine> lines = log.lines();
    if (c.logged == nullptr) {
        // The message after << is evaluated only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(lines.empty()) << lines.front().tag << ": " << lines.front().message;
    } else {
        // Stops the test here on a wrong count, as the checks below index the first line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].tag, noTag);
        EXPECT_EQ(lines[0].message, c.logged);
    }
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyOutput, ::testing::ValuesIn(outputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
