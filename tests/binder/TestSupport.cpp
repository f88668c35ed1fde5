// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "TestSupport.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <unistd.h>

#include <sstream>

#include "TestProtocol.h"

using namespace android;

namespace hbtest {

namespace {

// Starts binder_test_server as a child process, finds its service and sifts what it logs. spawn
// builds the command line and returns the server after it has reported readiness, so a fixture can
// look the service up right away. ServedBinderTest brings up the server, then the binder, and lets
// go of them in reverse before the base fixture stops binder in this process.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

std::string cannotRunAs(uid_t uid) {
    if (geteuid() != 0) return "needs root to run a server as uid " + std::to_string(uid);
    if (access(kSetpriv, X_OK) != 0) return std::string("needs ") + kSetpriv + " (util-linux)";
    return "";
}

std::unique_ptr<ServerProcess> ServerProcess::spawn(const std::string& name,
                                                    const SpawnOptions& spawn) {
    std::unique_ptr<ServerProcess> server(new ServerProcess);
    kivtest::Child::Options& options = server->mChild.options();
    std::vector<std::string>& environment = server->mChild.environment();
    if (!spawn.dir.empty()) environment.push_back("HOST_BINDER_DIR=" + spawn.dir);
    if (!spawn.fault.empty()) environment.push_back("HBTEST_FAULT=" + spawn.fault);
    // setpriv(1) execs the server, keeping its readiness pipe.
    if (spawn.uid != static_cast<uid_t>(-1)) {
        const std::string id = std::to_string(spawn.uid);
        // Goes in before the server's own words, as setpriv must be the program that starts. For
        // uid 1000 the command becomes setpriv --reuid=1000 --regid=1000 --clear-groups --
        // followed by the server, its service name and 3.
        options.argv.insert(options.argv.end(),
                            {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    // The last word is the server's READY_FD and has to match readyFd below.
    options.argv.insert(options.argv.end(), {BINDER_TEST_SERVER, name, "3"});
    options.readyFd = 3;
    if (spawn.captureErrors) options.err = kivtest::Child::Stream::kPipe;
    if (!server->mChild.start() || server->mChild.readiness().compare(0, 2, "ok") != 0) {
        ADD_FAILURE() << "test server for " << name
                      << " did not start: " << server->mChild.readiness();
        return nullptr;
    }
    return server;
}

void startRequest(Parcel* data) { data->writeInterfaceToken(String16(kInterface)); }

void setDescriptorLimit(pid_t pid, rlim_t soft) {
    // The limits are read first so that the hard one is written back unchanged.
    rlimit limit;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = soft;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

std::vector<std::string> pressureSummaries(const std::vector<std::string>& lines) {
    std::vector<std::string> summaries;
    for (const std::string& line : lines) {
        if (line.find("short of descriptors for ") != std::string::npos) summaries.push_back(line);
    }
    return summaries;
}

bool fewPerEpisode(const std::vector<std::string>& lines, size_t kinds) {
    // With two kinds and two summaries the bound is 3 * 2 + 2 = 8 lines.
    return lines.size() <= (kinds + 1) * pressureSummaries(lines).size() + kinds;
}

std::vector<std::string> hostLayerLines(kivtest::Child& server, const std::string& awaited) {
    // The result is not checked: at the deadline the lines logged so far are returned, and the
    // caller has to look for the awaited text itself.
    kivtest::waitUntil([&] {
        server.pump(10);
        return server.err().find(awaited) != std::string::npos;
    });
    std::vector<std::string> lines;
    std::istringstream in(server.err());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("HostBinder", 0) == 0) lines.push_back(line);
    }
    return lines;
}

sp<IBinder> getService(const std::string& name) {
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) return nullptr;
    return sm->getService(String16(name.c_str()));
}

void BinderTest::TearDown() { IPCThreadState::self()->stopProcess(); }

void ServedBinderTest::SetUp() {
    mServer = ServerProcess::spawn(kServedName, spawnOptions());
    // A failure here skips the test body but not TearDown, which therefore has to cope with a null
    // server or binder.
    ASSERT_NE(mServer, nullptr);
    mBinder = getService(kServedName);
    ASSERT_NE(mBinder, nullptr);
}

void ServedBinderTest::TearDown() {
    mBinder.clear();
    mServer.reset();  // also frees any caller still blocked on it
    BinderTest::TearDown();
}

}  // namespace hbtest
