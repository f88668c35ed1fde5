// What the binder tests share: a private service directory per test, a
// spawned binder_test_server, and descriptor counting.
#pragma once

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace hbtest {

// A fresh mkdtemp directory, named by HOST_BINDER_DIR while it lives.
class ServiceDir {
public:
    ServiceDir();
    ~ServiceDir();
    const std::string& path() const { return mPath; }
    std::string socketPath(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// How to run binder_test_server: as this user in HOST_BINDER_DIR by default.
struct SpawnOptions {
    uid_t uid = static_cast<uid_t>(-1);  // another user, through setpriv
    std::string dir;                     // another service directory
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
    ~ServerProcess();
    pid_t pid() const { return mPid; }
    // SIGKILL and reap.
    void kill();
    // Reaps a server that exits by itself; its exit status, or -1 after 30 s.
    int waitExit();

private:
    explicit ServerProcess(pid_t pid) : mPid(pid) {}
    pid_t mPid;
};

// A request headed by the test interface token.
void startRequest(android::Parcel* data);
android::sp<android::IBinder> getService(const std::string& name);
int countOpenFds();
// Polls `condition` every millisecond for up to 10 s.
bool eventually(const std::function<bool()>& condition);

// Each test gets its own directory, and leaves no service or server behind.
class BinderTest : public ::testing::Test {
protected:
    void TearDown() override;
    ServiceDir mDir;
};

}  // namespace hbtest
