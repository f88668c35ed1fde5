// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the binder tests share on top of the platform layer: a spawned
// binder_test_server, requests of its protocol, and a fixture that gives each
// test its own service directory.
#pragma once

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform.h"

namespace hbtest {

// How to run binder_test_server: as this user in HOST_BINDER_DIR by default.
struct SpawnOptions {
    uid_t uid = static_cast<uid_t>(-1);  // another user, through setpriv
    std::string dir;                     // another service directory
    std::string fault;                   // a SysFault by name, in the server
    bool captureErrors = false;          // its standard error, in child().err()
};

// Empty when servers can run as `uid` (the tests run as root and setpriv is
// there); otherwise why not, for a skip message.
std::string cannotRunAs(uid_t uid);

// binder_test_server publishing one service; killed and reaped when destroyed.
class ServerProcess {
public:
    // Null (with a test failure) unless the server reported that it serves.
    static std::unique_ptr<ServerProcess> spawn(const std::string& name,
                                                const SpawnOptions& options = {});
    pid_t pid() const { return mChild.pid(); }
    // SIGKILL and reap.
    void kill() { mChild.kill(); }
    // Reaps a server that exits by itself: its raw wait status, or -1 when it
    // has not ended by the deadline.
    int waitExit() { return mChild.wait() < 0 ? -1 : mChild.status(); }
    kivtest::Child& child() { return mChild; }

private:
    ServerProcess() = default;
    kivtest::Child mChild;
};

// A request headed by the test interface token.
void startRequest(android::Parcel* data);

// Sets the soft RLIMIT_NOFILE of the running process `pid` (a test failure
// when it cannot).
void setDescriptorLimit(pid_t pid, rlim_t soft);

// The lines `server` (its standard error on a pipe) has logged under the
// host layer's tag, once `awaited` is among them or the deadline passed.
std::vector<std::string> hostLayerLines(kivtest::Child& server, const std::string& awaited);

// The summaries among a server's host-layer lines about running short of
// descriptors: one ends each episode.
std::vector<std::string> pressureSummaries(const std::vector<std::string>& lines);
// Whether `lines` hold no more than an episode may log, for each episode
// summed up and one still open: its first event of each of `kinds`, and the
// summary. A load that stalls the server for a second may split an episode.
bool fewPerEpisode(const std::vector<std::string>& lines, size_t kinds);
android::sp<android::IBinder> getService(const std::string& name);

// Each test gets its own directory, and leaves no service or server behind.
class BinderTest : public ::testing::Test {
protected:
    void TearDown() override;
    kivtest::ScopedServiceDir mDir;
};

// A test against one binder_test_server publishing kServedName, reached
// through mBinder.
class ServedBinderTest : public BinderTest {
protected:
    static constexpr const char* kServedName = "test";
    // How the server runs: by default as ServerProcess::spawn's defaults.
    virtual SpawnOptions spawnOptions() const { return {}; }
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<ServerProcess> mServer;
    android::sp<android::IBinder> mBinder;
};

}  // namespace hbtest
