// The service registry: names, directories, stale and live sockets.
#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;

namespace hbtest {
namespace {

using ServiceManagerTest = BinderTest;

struct NameCase {
    const char* name;
    std::string service;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

class RefusedNameTest : public BinderTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RefusedNameTest, IsRefused) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    const String16 name(GetParam().service.data(), GetParam().service.size());
    EXPECT_EQ(sm->addService(name, new BBinder), BAD_VALUE);
    EXPECT_EQ(sm->getService(name), nullptr);
    EXPECT_EQ(sm->checkService(name), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceManager, RefusedNameTest,
    ::testing::Values(NameCase{"Empty", ""}, NameCase{"Over127Bytes", std::string(128, 'a')},
                      NameCase{"MultibyteOver127Bytes", repeat("é", 64)},
                      NameCase{"ContainsSlash", "a/b"}, NameCase{"AbsolutePath", "/svc"},
                      NameCase{"LeadingDot", ".svc"}, NameCase{"DotDot", ".."},
                      NameCase{"EmbeddedNul", std::string("a\0b", 3)}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST_F(ServiceManagerTest, PlainNamesAreAccepted) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    for (const char* name : {"svc", "a.b-c_d", "kivd", "日本"}) {
        EXPECT_EQ(sm->addService(String16(name), new BBinder), NO_ERROR) << name;
    }
    Vector<String16> names = sm->listServices();
    EXPECT_EQ(names.size(), 4u);
}

struct DirectoryCase {
    const char* name;
    bool needsRoot;
    // Makes a refused directory below `base`; gives its path.
    std::function<std::string(const std::string& base)> make;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class RefusedDirectoryTest : public BinderTest,
                             public ::testing::WithParamInterface<DirectoryCase> {};

// What this thread writes to standard error (where the host's log goes)
// while it lives.
class StderrCapture {
public:
    StderrCapture() {
        if (pipe2(mPipe, O_CLOEXEC | O_NONBLOCK) != 0) abort();
        mSaved = dup(STDERR_FILENO);
        dup2(mPipe[1], STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        close(mPipe[0]);
    }
    std::string text() {
        restore();
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(mPipe[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        if (mSaved < 0) return;
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        close(mPipe[1]);
        mSaved = -1;
    }
    int mPipe[2];
    int mSaved = -1;
};

TEST_P(RefusedDirectoryTest, HasNoServiceManagerAndSaysWhy) {
    if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    const std::string dir = GetParam().make(mDir.path());
    setenv("HOST_BINDER_DIR", dir.c_str(), 1);
    StderrCapture log;
    EXPECT_EQ(defaultServiceManager(), nullptr);
    const std::string said = log.text();
    EXPECT_NE(said.find(dir + " refused"), std::string::npos) << said;
    setenv("HOST_BINDER_DIR", mDir.path().c_str(), 1);
}

std::string directoryWithMode(const std::string& base, mode_t mode) {
    const std::string dir = base + "/d";
    mkdir(dir.c_str(), 0700);
    chmod(dir.c_str(), mode);
    return dir;
}

INSTANTIATE_TEST_SUITE_P(
    ServiceManager, RefusedDirectoryTest,
    ::testing::Values(
        DirectoryCase{"WritableByOthers", false,
                      [](const std::string& b) { return directoryWithMode(b, 0703); }},
        DirectoryCase{"WritableByGroup", false,
                      [](const std::string& b) { return directoryWithMode(b, 0770); }},
        DirectoryCase{"WorldWritableSticky", false,
                      [](const std::string& b) { return directoryWithMode(b, 01777); }},
        DirectoryCase{"RegularFile", false,
                      [](const std::string& b) {
                          const std::string f = b + "/file";
                          close(open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                          return f;
                      }},
        DirectoryCase{"SymlinkToDirectory", false,
                      [](const std::string& b) {
                          const std::string link = b + "/link";
                          symlink(b.c_str(), link.c_str());
                          return link;
                      }},
        DirectoryCase{"OwnedByAnotherUser", true,
                      [](const std::string& b) {
                          const std::string dir = directoryWithMode(b, 0700);
                          if (chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
                          return dir;
                      }}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.name; });

TEST_F(ServiceManagerTest, DirectoryMadeUnsafeLaterRefusesPublishing) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(chmod(mDir.path().c_str(), 0777), 0);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), PERMISSION_DENIED);
    chmod(mDir.path().c_str(), 0700);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), NO_ERROR);
}

TEST_F(ServiceManagerTest, MissingDirectoryIsCreatedPrivateOnFirstRegistration) {
    const std::string dir = mDir.path() + "/created";
    setenv("HOST_BINDER_DIR", dir.c_str(), 1);
    const mode_t old = umask(0);
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "not created before a registration";
    EXPECT_EQ(sm->getService(String16("svc")), nullptr);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), NO_ERROR);
    umask(old);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(lstat((dir + "/svc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(ServiceManagerTest, RuntimeDirectoryIsTheFallback) {
    unsetenv("HOST_BINDER_DIR");
    setenv("XDG_RUNTIME_DIR", mDir.path().c_str(), 1);
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), NO_ERROR);
    struct stat st;
    EXPECT_EQ(lstat((mDir.path() + "/binder/svc").c_str(), &st), 0);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("HOST_BINDER_DIR", mDir.path().c_str(), 1);
}

void makeStaleSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);  // the file stays, nobody accepts on it
}

TEST_F(ServiceManagerTest, StaleSocketIsNoServiceAndIsReplaced) {
    makeStaleSocket(mDir.socketPath("svc"));
    EXPECT_EQ(getService("svc"), nullptr);
    auto server = ServerProcess::spawn("svc");
    ASSERT_NE(server, nullptr);
    sp<IBinder> binder = getService("svc");
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->pingBinder(), NO_ERROR);
}

TEST_F(ServiceManagerTest, StaleSocketIsReplacedInProcessToo) {
    makeStaleSocket(mDir.socketPath("svc"));
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    sp<IBinder> local = new BBinder;
    EXPECT_EQ(sm->addService(String16("svc"), local), NO_ERROR);
    EXPECT_EQ(sm->getService(String16("svc")), local);
}

TEST_F(ServiceManagerTest, NameHeldByALiveServiceIsRefused) {
    auto server = ServerProcess::spawn("svc");
    ASSERT_NE(server, nullptr);
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), ALREADY_EXISTS);
    sp<IBinder> binder = getService("svc");
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->pingBinder(), NO_ERROR) << "the live service is untouched";
    EXPECT_EQ(sm->addService(String16("mine"), new BBinder), NO_ERROR);
    EXPECT_EQ(sm->addService(String16("mine"), new BBinder), ALREADY_EXISTS);
}

TEST_F(ServiceManagerTest, OtherFileUnderTheNameIsLeftAlone) {
    const std::string path = mDir.socketPath("svc");
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), ALREADY_EXISTS);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ServiceManagerTest, UnknownServiceIsNull) { EXPECT_EQ(getService("nobody"), nullptr); }

}  // namespace
}  // namespace hbtest
