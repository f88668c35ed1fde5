// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivd's call log (--calls FILE, --calls-fd N): a JSON line for each
// transaction it took, written beside serving, never in its way.
#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "RawCalls.h"
#include "Support.h"

namespace {

using namespace rawcalls;
using Json = nlohmann::ordered_json;

// Every line of a call log, parsed; a line that is no JSON object fails.
std::vector<Json> parseLines(const std::string& text) {
    std::vector<Json> lines;
    for (const std::string& line : kivtest::splitLines(text)) {
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << line;
        lines.push_back(std::move(parsed));
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line left unfinished";
    return lines;
}

std::vector<Json> readLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return parseLines(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class CallLogTest : public testing::Test {
protected:
    void TearDown() override {
        mService.clear();
        if (mKivd && mKivd->running()) {
            EXPECT_EQ(mKivd->terminate(), 0);
        }
    }

    bool start(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"--props", kivtest::writeTempFile("calls.props", "fan.speed=42\n")});
        mKivd = std::make_unique<kivtest::Kivd>(args);
        if (!mKivd->start()) return false;
        mService = android::defaultServiceManager()->getService(String16("kivd"));
        return mService != nullptr;
    }

    std::unique_ptr<kivtest::Kivd> mKivd;
    sp<IBinder> mService;
};

// Each call in order, with its arguments and its result: refusals and
// unknown codes included, long texts cut at a character with their whole
// length beside them. A second kivd appends to the same file.
TEST_F(CallLogTest, ScriptedRunLogsEachCallWithItsResult) {
    const std::string path = kivtest::serviceDir() + "/scripted.calls";
    ASSERT_TRUE(start({"--calls", path}));
    const pid_t kivd = mKivd->pid();

    // 254 bytes, then a character of 3 that 256 would cut in two.
    const std::string cut = std::string(254, 'a');
    const std::string longValue = cut + "\u20ac" + std::string(10, 'b');
    const std::string unknownCommand =
        "unknown command 'x\n\u00e9' (commands: ping, props, emit, "
        "sleep, close-events, stats)";
    struct Step {
        std::function<void()> call;
        Json logged;  // "call", "args" and "result"
    };
    const Step steps[] = {
        {[&] { EXPECT_EQ(admin(mService, "ping").text, "pong"); },
         {{"call", "admin"}, {"args", {{"command", "ping"}}}, {"result", {{"value", "pong"}}}}},
        {[&] { EXPECT_EQ(admin(mService, "x\n\u00e9").message, unknownCommand); },
         {{"call", "admin"},
          {"args", {{"command", "x\n\u00e9"}}},
          {"result", {{"exception", -3}, {"message", unknownCommand}}}}},
        {[&] {
             EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "speed"}).text, "42");
         },
         {{"call", "get_property"},
          {"args", {{"name", "fan"}, {"property", "speed"}}},
          {"result", {{"value", "42"}}}}},
        {[&] {
             call(mService, GET_PROPERTY, {"no", "such"});
         },
         {{"call", "get_property"},
          {"args", {{"name", "no"}, {"property", "such"}}},
          {"result", {{"exception", -3}, {"message", "no property no.such"}}}}},
        {[&] {
             EXPECT_EQ(call(mService, SET_PROPERTY, {"fan", "long", longValue}).exception, 0);
         },
         {{"call", "set_property"},
          {"args", {{"name", "fan"}, {"property", "long"}, {"value", cut}, {"value_bytes", 267}}},
          {"result", {{"ok", true}}}}},
        {[&] {
             EXPECT_EQ(call(mService, GET_PROPERTY, {"fan", "long"}).text, longValue);
         },
         {{"call", "get_property"},
          {"args", {{"name", "fan"}, {"property", "long"}}},
          {"result", {{"value", cut}, {"value_bytes", 267}}}}},
        {[&] {
             call(mService, SET_PROPERTY, {"fa=n", "x", "1"});
         },
         {{"call", "set_property"},
          {"args", {{"name", "fa=n"}, {"property", "x"}, {"value", "1"}}},
          {"result",
           {{"exception", -3}, {"message", "set_property: name, property or value not allowed"}}}}},
        {[&] {
             const int fd = openEvents(mService, "fan");
             EXPECT_GE(fd, 0);
             close(fd);
         },
         {{"call", "open"},
          {"args", {{"name", "fan"}, {"mode", 511}}},
          {"result", {{"fd", true}}}}},
        {[&] { call(mService, ADMIN, {"ping"}, "kive"); },
         {{"call", "admin"},
          {"args", Json::object()},
          {"result", {{"refused", "wrong interface token"}}}}},
        {[&] { call(mService, GET_PROPERTY, {"fan"}); },
         {{"call", "get_property"},
          {"args", Json::object()},
          {"result", {{"refused", "missing name or property"}}}}},
        {[&] {
             callUtf16(mService, SET_PROPERTY, {u"fan", u"speed", u"\xD800"});
         },
         {{"call", "set_property"},
          {"args", Json::object()},
          {"result", {{"refused", "not UTF-8"}}}}},
        {[&] {
             Parcel data, reply;
             data.writeInterfaceToken(String16("kivd"));
             EXPECT_EQ(mService->transact(99, data, &reply, 0), android::UNKNOWN_TRANSACTION);
         },
         {{"call", "unknown"},
          {"args", {{"code", 99}}},
          {"result", {{"refused", "unknown transaction code"}}}}},
    };
    for (const Step& step : steps) step.call();
    mService.clear();
    ASSERT_EQ(mKivd->terminate(), 0);

    const std::vector<Json> lines = readLog(path);
    ASSERT_EQ(lines.size(), std::size(steps));
    double previousMs = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        const Json& line = lines[i];
        EXPECT_EQ(keysOf(line), (std::vector<std::string>{"start", "pid_kivd", "ms", "pid", "uid",
                                                          "call", "args", "result", "us"}));
        EXPECT_EQ(line["start"], 1);
        EXPECT_EQ(line["pid_kivd"], kivd);
        EXPECT_EQ(line["pid"], getpid());
        EXPECT_EQ(line["uid"], getuid());
        EXPECT_GE(line["ms"].get<double>(), previousMs);
        previousMs = line["ms"].get<double>();
        EXPECT_TRUE(line["us"].is_number_integer());
        Json shown;
        for (const char* key : {"call", "args", "result"}) shown[key] = line[key];
        EXPECT_EQ(shown, steps[i].logged);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another kivd: its lines follow, as its own first start.
    ASSERT_TRUE(start({"--calls", path}));
    EXPECT_EQ(admin(mService, "ping").text, "pong");
    const pid_t second = mKivd->pid();
    mService.clear();
    ASSERT_EQ(mKivd->terminate(), 0);
    const std::vector<Json> appended = readLog(path);
    ASSERT_EQ(appended.size(), lines.size() + 1);
    EXPECT_EQ(appended.back()["start"], 1);
    EXPECT_EQ(appended.back()["pid_kivd"], second);
    EXPECT_EQ(appended.back()["args"]["command"], "ping");
}

// Eight clients at once: every call gets a line of its own, whole, and each
// client's calls keep their order. Fewer calls than the queue holds, so
// that a writer slowed down does not change what is logged.
TEST_F(CallLogTest, EightClientsAtOnceGetAWholeLineForEveryCall) {
    constexpr int kClients = 8;
    constexpr int kRounds = 120;  // three calls each: 2880 in all
    static_assert(kClients * kRounds * 3 < 4096, "within the log's queue");
    const std::string path = kivtest::serviceDir() + "/eight.calls";
    ASSERT_TRUE(start({"--calls", path}));
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([this, c] {
            const std::string name = "client" + std::to_string(c);
            for (int r = 0; r < kRounds; ++r) {
                EXPECT_EQ(admin(mService, "ping").text, "pong");
                const std::string value = "\u00e9t\u00e9 " + std::to_string(r);
                EXPECT_EQ(call(mService, SET_PROPERTY, {name, "round", value}).exception, 0);
                EXPECT_EQ(call(mService, GET_PROPERTY, {name, "round"}).text, value);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    mService.clear();
    ASSERT_EQ(mKivd->terminate(), 0);

    const std::vector<Json> lines = readLog(path);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kClients * kRounds * 3));
    std::map<std::string, int> nextRound, gets;
    int pings = 0;
    for (const Json& line : lines) {
        const std::string call = line["call"];
        if (call == "admin") {
            pings += line["result"]["value"] == "pong";
        } else if (call == "get_property") {
            gets[line["args"]["name"]] += line["result"]["value"].is_string();
        } else {
            ASSERT_EQ(call, "set_property");
            int& next = nextRound[line["args"]["name"]];
            EXPECT_EQ(line["args"]["value"], "\u00e9t\u00e9 " + std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(pings, kClients * kRounds);
    for (int c = 0; c < kClients; ++c) {
        const std::string name = "client" + std::to_string(c);
        EXPECT_EQ(nextRound[name], kRounds) << name;
        EXPECT_EQ(gets[name], kRounds) << name;
    }
}

// A pipe nobody reads: serving goes on, the lines that find the queue full
// are dropped whole and counted, and once the pipe is read every line that
// was logged arrives whole.
TEST_F(CallLogTest, APipeNobodyReadsDropsLinesButNoCall) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, 0), 0);  // the write end goes to kivd as it is
    ASSERT_EQ(fcntl(ends[0], F_SETFD, FD_CLOEXEC), 0);
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    const bool started = start({"--calls-fd", std::to_string(ends[1])});
    close(ends[1]);
    ASSERT_TRUE(started);

    constexpr int kCalls = 4096 + 1000;  // beyond the queue and the pipe
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(admin(mService, "ping").text, "pong") << i;
    int calls = kCalls;  // made so far
    // Counted once a call's line is queued or dropped, before its answer.
    auto stats = [&] {
        std::map<std::string, long> values;
        for (const std::string& line : kivtest::splitLines(admin(mService, "stats").text)) {
            const size_t eq = line.find('=');
            if (line.rfind("calls.", 0) == 0)
                values[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
        }
        ++calls;
        return values;
    };
    EXPECT_GT(stats()["calls.dropped"], 0);

    // Read from now on: the writer catches up with what it kept.
    std::string text;
    auto drain = [&] {
        char chunk[1 << 16];
        for (pollfd readable{ends[0], POLLIN, 0}; poll(&readable, 1, 0) == 1;) {
            const ssize_t n = read(ends[0], chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
    };
    long logged = 0, dropped = 0;
    EXPECT_TRUE(kivtest::waitUntil([&] {
        drain();
        const int before = calls;
        std::map<std::string, long> now = stats();
        logged = now["calls.logged"];
        dropped = now["calls.dropped"];
        const auto lines = std::count(text.begin(), text.end(), '\n');
        return logged + dropped == before && lines == logged;
    })) << logged
        << " logged, " << dropped << " dropped of " << calls;
    const std::vector<Json> lines = parseLines(text);
    EXPECT_GT(dropped, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["args"]["command"], "ping");
    close(ends[0]);
}

}  // namespace
