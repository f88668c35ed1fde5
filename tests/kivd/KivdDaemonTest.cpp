// The daemon as a child process, reached through the host binder client API.
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String8.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;
using android::binder::Status;
using kivtest::kDeadline;

enum : uint32_t { ADMIN = 1, GET_PROPERTY = 2, SET_PROPERTY = 3, OPEN = 4 };

String16 toString16(const std::string& text) { return String16(text.data(), text.size()); }

struct Reply {
    int32_t exception;
    std::string text;
};

// One request of strings; `token` replaces the interface token.
Reply call(const sp<IBinder>& service, uint32_t code, const std::vector<std::string>& args,
           const char* token = "kivd") {
    Parcel data, reply;
    data.writeInterfaceToken(String16(token));
    for (const std::string& arg : args) data.writeString16(toString16(arg));
    service->transact(code, data, &reply, 0);
    Reply out{reply.readExceptionCode(), ""};
    if (out.exception == Status::EX_NONE) {
        String8 text(reply.readString16());
        out.text.assign(text.c_str(), text.length());
    }
    return out;
}

Reply admin(const sp<IBinder>& service, const std::string& command) {
    return call(service, ADMIN, {command});
}

void setProperty(const sp<IBinder>& service, const std::string& name, const std::string& property,
                 const std::string& value) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    for (const std::string* s : {&name, &property, &value}) data.writeString16(toString16(*s));
    service->transact(SET_PROPERTY, data, &reply, IBinder::FLAG_ONEWAY);
}

// The caller's copy of the descriptor in the reply, or -1.
int openEvents(const sp<IBinder>& service, const std::string& name) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    data.writeString16(toString16(name));
    data.writeInt32(511);
    service->transact(OPEN, data, &reply, 0);
    if (reply.readExceptionCode() != Status::EX_NONE) return -1;
    int fd = reply.readFileDescriptor();
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// One line without its newline, "<eof>" at the end of the stream, "<timeout>"
// when nothing complete arrives by the deadline.
std::string readLine(int fd) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
            return "<timeout>";
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return line.empty() ? "<eof>" : line + "<eof>";
        if (c == '\n') return line;
        line += c;
    }
}

bool hasServiceSocket() {
    std::string path = getenv("HOST_BINDER_DIR");
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        found = found || std::string(entry->d_name).find("kivd") != std::string::npos;
    }
    closedir(dir);
    return found;
}

class KivdTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string props =
            "# start-up values\n"
            "fan.speed=42\n"
            "fan.mode=auto\n"
            "\n"
            "gpu.temp=40\n";
        mKivd = std::make_unique<kivtest::Kivd>(
            std::vector<std::string>{"--props", kivtest::writeTempFile("kivd.props", props)});
        ASSERT_TRUE(mKivd->start());
        mService = android::defaultServiceManager()->getService(String16("kivd"));
        ASSERT_NE(mService, nullptr);
    }

    void TearDown() override {
        mService.clear();
        if (mKivd->running()) {
            EXPECT_EQ(mKivd->terminate(), 0);
        }
    }

    std::unique_ptr<kivtest::Kivd> mKivd;
    sp<IBinder> mService;
};

TEST_F(KivdTest, AdminCommandsAnswer) {
    struct Case {
        const char* command;
        int32_t exception;
        const char* text;
    };
    const Case cases[] = {
        {"ping", Status::EX_NONE, "pong"},
        {"props", Status::EX_NONE, "fan.mode=auto\nfan.speed=42\ngpu.temp=40"},
        {"sleep 1", Status::EX_NONE, "ok"},
        {"emit fan=1", Status::EX_NONE, "0"},  // no pipe is open
        {"close-events", Status::EX_NONE, "0"},
        {"reboot", Status::EX_ILLEGAL_ARGUMENT, ""},
        {"ping now", Status::EX_ILLEGAL_ARGUMENT, ""},
        {"sleep 600001", Status::EX_ILLEGAL_ARGUMENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Reply reply = admin(mService, c.command);
        EXPECT_EQ(reply.exception, c.exception);
        EXPECT_EQ(reply.text, c.text);
    }
}

TEST_F(KivdTest, StatsCountCallsAndListOpenPipes) {
    call(mService, GET_PROPERTY, {"fan", "speed"});
    call(mService, GET_PROPERTY, {"no", "such"});
    int fd = openEvents(mService, "fan");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(admin(mService, "emit fan=1").text, "1");
    EXPECT_EQ(admin(mService, "stats").text,
              "calls.admin=2\n"
              "calls.get_property=2\n"
              "calls.set_property=0\n"
              "calls.open=1\n"
              "pipes.open=1\n"
              "pipes.dropped=0\n"
              "lines.lost=0\n"
              "pipe.1.filter=fan\n"
              "pipe.1.sent=1\n"
              "pipe.1.lost=0");

    // A reader that closes its end no longer counts as open.
    close(fd);
    std::string stats = admin(mService, "stats").text;
    EXPECT_NE(stats.find("pipes.open=0\npipes.dropped=1\n"), std::string::npos) << stats;
}

TEST_F(KivdTest, PropertiesAreReadAndSet) {
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "speed"}).text, "42");
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "nope"}).exception, Status::EX_ILLEGAL_ARGUMENT);

    setProperty(mService, "fan", "speed", "50");
    setProperty(mService, "cpu", "freq", "1000 MHz");
    // One-way calls: wait until the daemon has handled both.
    EXPECT_TRUE(kivtest::waitUntil([&] {
        return call(mService, GET_PROPERTY, {"fan", "speed"}).text == "50" &&
               call(mService, GET_PROPERTY, {"cpu", "freq"}).text == "1000 MHz";
    }));
    EXPECT_EQ(admin(mService, "props").text,
              "cpu.freq=1000 MHz\nfan.mode=auto\nfan.speed=50\ngpu.temp=40");
}

TEST_F(KivdTest, WrongTokenIsRefused) {
    struct Case {
        uint32_t code;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {ADMIN, {"ping"}},
        {GET_PROPERTY, {"fan", "speed"}},
        {OPEN, {"*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(call(mService, c.code, c.args, "kive").exception, Status::EX_SECURITY);
    }
}

TEST_F(KivdTest, MalformedRequestsAreAnsweredWithAnException) {
    struct Case {
        const char* label;
        uint32_t code;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"AdminWithoutCommand", ADMIN, {}},
        {"GetWithoutProperty", GET_PROPERTY, {"fan"}},
        {"OpenWithoutMode", OPEN, {"*"}},  // the name, but no int32 behind it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(call(mService, c.code, c.args).exception, Status::EX_ILLEGAL_ARGUMENT);
    }

    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    data.writeString16(nullptr, 0);
    mService->transact(ADMIN, data, &reply, 0);
    EXPECT_EQ(reply.readExceptionCode(), Status::EX_ILLEGAL_ARGUMENT) << "null command";

    EXPECT_EQ(admin(mService, "ping").text, "pong");
}

// Texts as UTF-16 code units, which may be ill-formed; OPEN gets its mode
// behind them. The reply's exception code.
int32_t callUtf16(const sp<IBinder>& service, uint32_t code,
                  const std::vector<std::u16string>& args) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    for (const std::u16string& arg : args) data.writeString16(arg.data(), arg.size());
    if (code == OPEN) data.writeInt32(511);
    service->transact(code, data, &reply, 0);
    return reply.readExceptionCode();
}

TEST_F(KivdTest, UnpairedSurrogatesAreRefusedAndNothingIsStored) {
    struct Case {
        const char* label;
        uint32_t code;
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {"AdminHighAtEnd", ADMIN, {u"ping\xD800"}},
        {"GetNameLoneLow", GET_PROPERTY, {u"f\xDC00n", u"speed"}},
        {"GetPropertyHighBeforeLetter",
         GET_PROPERTY,
         {u"fan",
          u"sp\xD800"
          u"eed"}},
        {"SetName", SET_PROPERTY, {u"fan\xDBFF", u"speed", u"1"}},
        {"SetProperty",
         SET_PROPERTY,
         {u"fan",
          u"\xDFFF"
          u"speed",
          u"2"}},
        {"SetValueReversedPair", SET_PROPERTY, {u"fan", u"speed", u"\xDC00\xD800"}},
        {"SetValueHighHigh",
         SET_PROPERTY,
         {u"fan", u"mode",
          u"\xD800\xD800"
          u"x"}},
        {"OpenName", OPEN, {u"f\xD800"}},
    };
    int events = openEvents(mService, "*");
    ASSERT_GE(events, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(callUtf16(mService, c.code, c.args), Status::EX_ILLEGAL_ARGUMENT);
    }
    // Nothing was stored or announced: the next line is the marker's.
    ASSERT_EQ(admin(mService, "emit marker=1").text, "1");
    EXPECT_EQ(readLine(events), "marker=1");
    EXPECT_EQ(admin(mService, "props").text, "fan.mode=auto\nfan.speed=42\ngpu.temp=40");

    // A pair is a character like any other.
    EXPECT_EQ(callUtf16(mService, SET_PROPERTY, {u"fan", u"mode", u"\U0001F600"}), Status::EX_NONE);
    EXPECT_EQ(readLine(events), "fan.mode=\xF0\x9F\x98\x80");
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "mode"}).text, "\xF0\x9F\x98\x80");
    close(events);
}

TEST_F(KivdTest, UnknownCodeIsUnknownTransaction) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    EXPECT_EQ(mService->transact(5, data, &reply, 0), android::UNKNOWN_TRANSACTION);
    EXPECT_EQ(admin(mService, "ping").text, "pong");
}

TEST_F(KivdTest, EventPipesCarryLinesByKeyPrefix) {
    int all = openEvents(mService, "*");
    int fan = openEvents(mService, "fan");
    ASSERT_GE(all, 0);
    ASSERT_GE(fan, 0);

    EXPECT_EQ(admin(mService, "emit fan.speed=1").text, "2");
    EXPECT_EQ(admin(mService, "emit gpu=3").text, "1");
    EXPECT_EQ(admin(mService, "emit no key here").text, "1");
    setProperty(mService, "fanout", "x", "a=b");

    for (const char* line : {"fan.speed=1", "gpu=3", "no key here", "fanout.x=a=b"}) {
        EXPECT_EQ(readLine(all), line);
    }
    EXPECT_EQ(readLine(fan), "fan.speed=1");
    EXPECT_EQ(readLine(fan), "fanout.x=a=b");

    EXPECT_EQ(admin(mService, "close-events").text, "2");
    EXPECT_EQ(readLine(all), "<eof>");
    EXPECT_EQ(readLine(fan), "<eof>");
    close(all);
    close(fan);
}

TEST_F(KivdTest, SleepDoesNotHoldUpOtherCalls) {
    std::atomic<bool> sleeperDone{false};
    std::thread sleeper([&] {
        admin(mService, "sleep 600000");
        sleeperDone = true;
    });
    // Received calls are counted on arrival: the sleep has begun once the
    // count runs one ahead of our own stats calls.
    int polls = 0;
    EXPECT_TRUE(kivtest::waitUntil([&] {
        ++polls;
        std::string expected = "calls.admin=" + std::to_string(polls + 1) + "\n";
        return admin(mService, "stats").text.rfind(expected, 0) == 0;
    }));
    EXPECT_EQ(admin(mService, "ping").text, "pong");
    EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "speed"}).text, "42");
    EXPECT_FALSE(sleeperDone);

    // Stopping wakes the sleeper.
    EXPECT_EQ(mKivd->terminate(), 0);
    sleeper.join();
}

class KivdSignalTest : public KivdTest, public testing::WithParamInterface<int> {};

TEST_P(KivdSignalTest, StopsCleanly) {
    int events = openEvents(mService, "*");
    ASSERT_GE(events, 0);
    ASSERT_TRUE(hasServiceSocket());

    pid_t pid = mKivd->pid();
    kill(pid, GetParam());
    EXPECT_EQ(readLine(events), "<eof>");
    close(events);
    EXPECT_EQ(mKivd->terminate(), 0);  // reaps it; a late SIGTERM finds it gone or stopping
    EXPECT_FALSE(hasServiceSocket());
    EXPECT_EQ(android::defaultServiceManager()->checkService(String16("kivd")), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, KivdSignalTest, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

// Start-up and exit codes, with the daemon's output read back.
std::unique_ptr<kivtest::Child> spawnKivd(const std::vector<std::string>& args) {
    using Stream = kivtest::Child::Stream;
    std::vector<std::string> argv = {KIVD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<kivtest::Child>(
        kivtest::Child::Options{argv, -1, Stream::kInherit, Stream::kPipe, Stream::kPipe});
    return child->start() ? std::move(child) : nullptr;
}

TEST(KivdStartTest, AnnouncesReadinessOnStdout) {
    auto child = spawnKivd({"--name", "kivd-ready"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(readLine(child->output()), "kivd: ready");
    EXPECT_EQ(child->terminate(), 0);
}

TEST(KivdStartTest, HelpAndVersionGoToStandardOutput) {
    const std::string dirLine =
        "This process would use: " + std::string(getenv("HOST_BINDER_DIR")) + "\n";
    struct {
        std::vector<std::string> args;
        std::string part;
    } const cases[] = {
        {{"-h"}, dirLine},
        {{"--help"}, dirLine},
        {{"--help"}, "$HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/binder, else\n/tmp/binder-<uid>"},
        {{"--version"}, "kivd (libkivc) " KIVC_VERSION "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto child = spawnKivd(c.args);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->finish(), 0);
        EXPECT_NE(child->out().find(c.part), std::string::npos) << child->out();
    }
}

TEST(KivdStartTest, RefusesToStart) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // part of the standard error
    };
    const std::string bad = kivtest::writeTempFile("bad.props", "fan.speed=1\nfan speed\n");
    kivtest::Kivd holder({"--name", "kivd-held"});
    ASSERT_TRUE(holder.start());
    const Case cases[] = {
        {"NameHeldByLiveDaemon", {"--name", "kivd-held"}, 1, "kivd-held"},
        {"MalformedPropsFile", {"--props", bad}, 2, bad + ":2:"},
        {"MissingPropsFile", {"--props", bad + ".missing"}, 2, ".missing"},
        {"UnknownOption", {"--frobnicate"}, 2, "Usage: kivd"},
        {"StrayArgument", {"extra"}, 2, "Usage: kivd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto child = spawnKivd(c.args);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->finish(), c.exitCode);
        EXPECT_NE(child->err().find(c.message), std::string::npos) << child->err();
    }
    EXPECT_EQ(holder.terminate(), 0);
}

}  // namespace
