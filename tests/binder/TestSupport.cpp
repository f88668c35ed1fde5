#include "TestSupport.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestProtocol.h"

extern char** environ;

using namespace android;

namespace hbtest {

ServiceDir::ServiceDir() {
    char tmpl[] = "/tmp/hbtest.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    mPath = tmpl;
    setenv("HOST_BINDER_DIR", mPath.c_str(), 1);
}

ServiceDir::~ServiceDir() {
    unsetenv("HOST_BINDER_DIR");
    nftw(
        mPath.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::unique_ptr<ServerProcess> ServerProcess::spawn(const std::string& name) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const char* argv[] = {BINDER_TEST_SERVER, name.c_str(), "3", nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, BINDER_TEST_SERVER, &actions, nullptr,
                          const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (err != 0) {
        close(ready[0]);
        ADD_FAILURE() << "posix_spawn: " << strerror(err);
        return nullptr;
    }
    std::unique_ptr<ServerProcess> server(new ServerProcess(pid));
    // Read to the end: the server closes its end after the line, so its
    // descriptors are settled once this returns.
    char line[32] = {};
    size_t got = 0;
    for (;;) {
        pollfd p = {ready[0], POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        ssize_t n = read(ready[0], line + got, sizeof(line) - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(ready[0]);
    if (strncmp(line, "ok", 2) != 0) {
        ADD_FAILURE() << "test server for " << name << " did not start: " << line;
        return nullptr;
    }
    return server;
}

ServerProcess::~ServerProcess() { kill(); }

void ServerProcess::kill() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    mPid = -1;
}

int ServerProcess::waitExit() {
    // Generous: a sanitizer's exit-time checks are slow on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        pid_t r = waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            mPid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

void startRequest(Parcel* data) { data->writeInterfaceToken(String16(kInterface)); }

sp<IBinder> getService(const std::string& name) {
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) return nullptr;
    return sm->getService(String16(name.c_str()));
}

int countOpenFds() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count - 1;  // the directory's own descriptor
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BinderTest::TearDown() { IPCThreadState::self()->stopProcess(); }

}  // namespace hbtest
