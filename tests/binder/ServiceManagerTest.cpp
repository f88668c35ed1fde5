// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The service registry: names, directories, stale and live sockets.
#include <binder/HostServiceDirectory.h>
#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;

namespace hbtest {
namespace {

using ServiceManagerTest = BinderTest;

// The service is a std::string, not a C string, because one case holds a NUL byte in the middle.
struct NameCase {
    const char* name;
    std::string service;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Counts copies, not bytes: two copies of a two-byte character make four bytes. A count of zero or
// less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

class RefusedNameTest : public BinderTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RefusedNameTest, IsRefused) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    // Passing the size carries an embedded NUL into the name. Built from the pointer alone, that
    // case would shrink to "a" and test a harmless name.
    const String16 name(GetParam().service.data(), GetParam().service.size());
    EXPECT_EQ(sm->addService(name, new BBinder), BAD_VALUE);
    EXPECT_EQ(sm->getService(name), nullptr);
    EXPECT_EQ(sm->checkService(name), nullptr);
}

constexpr size_t kMaxName = hostbinder::kMaxServiceNameBytes;

// The limit is in bytes. The multibyte case takes about half as many characters as the limit, but
// each is two bytes in UTF-8: for a limit of 100, 51 copies would make 102 bytes. The NUL case
// needs its explicit length of 3, or the string would end after the first letter.
INSTANTIATE_TEST_SUITE_P(
    ServiceManager, RefusedNameTest,
    ::testing::Values(NameCase{"Empty", ""},
                      NameCase{"OverTheLimit", std::string(kMaxName + 1, 'a')},
                      NameCase{"MultibyteOverTheLimit", repeat("é", kMaxName / 2 + 1)},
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
    // The exact count also requires that the directory held no service before this test.
    EXPECT_EQ(names.size(), 4u);
}

// What this thread writes to standard error (where the host's log goes)
// while it lives.
class StderrCapture {
public:
    StderrCapture() {
        // A child that inherited standard error can keep a write end open, and then read() would
        // wait forever. Non-blocking mode ends the drain in text() instead. It applies to writing
        // too: what does not fit in the pipe is lost, so capture short output only.
        if (pipe2(mPipe, O_CLOEXEC | O_NONBLOCK) != 0) abort();
        mSaved = dup(STDERR_FILENO);
        // Descriptor 2 belongs to the whole process, so other threads' output is captured as well.
        dup2(mPipe[1], STDERR_FILENO);
    }
    ~StderrCapture() {
        // Needed when a test leaves early, before it has called text().
        restore();
        close(mPipe[0]);
    }
    std::string text() {
        // Ends the capture before reading, which also closes this process's write ends so that the
        // read can meet the end of the data. Later output goes to the real standard error, and a
        // second call returns an empty string.
        restore();
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(mPipe[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        // Both text() and the destructor come here. The -1 set below makes the second call do
        // nothing, so no descriptor is closed twice.
        if (mSaved < 0) return;
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        close(mPipe[1]);
        mSaved = -1;
    }
    int mPipe[2];
    int mSaved = -1;
};

// Gives the form in which the log names a directory: "/a//" becomes "/a". The size check keeps the
// root "/" from becoming empty.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

TEST_F(ServiceManagerTest, LongestNameServesFromADeepDirectory) {
    // The socket is reached through the directory's descriptor, so a long
    // directory path takes nothing from the name.
    std::string deep = mDir.path();
    // Each round adds 31 bytes and makes that level, since mkdir creates only the last component.
    // A base of 20 bytes ends at 206, well past the 108 bytes a Unix socket address holds on
    // Linux.
    while (deep.size() < 200) {
        deep += "/" + std::string(30, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    setenv("HOST_BINDER_DIR", deep.c_str(), 1);
    const std::string longest(kMaxName, 'n');
    auto server = ServerProcess::spawn(longest);
    ASSERT_NE(server, nullptr);
    sp<IBinder> binder = getService(longest);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->pingBinder(), NO_ERROR);

    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->addService(String16(std::string(kMaxName, 'm').c_str()), new BBinder), NO_ERROR);
    // Starts after the accepted registration, so the text searched below comes from the refused
    // one.
    StderrCapture log;
    EXPECT_EQ(sm->addService(String16(std::string(kMaxName + 1, 'm').c_str()), new BBinder),
              BAD_VALUE);
    const std::string said = log.text();
    // Both numbers are checked: the length the caller gave, one over, and the limit itself.
    const std::string limit = "is " + std::to_string(kMaxName + 1) +
                              " bytes long, over the limit of " + std::to_string(kMaxName);
    EXPECT_NE(said.find(limit), std::string::npos) << said;
    // The environment outlives the test, so the fixture's own directory is put back.
    setenv("HOST_BINDER_DIR", mDir.path().c_str(), 1);
}

TEST_F(ServiceManagerTest, TrailingSlashesNameTheSameDirectory) {
    // The server publishes under one spelling and the look-up uses another. The test passes only
    // if both lead to the same socket.
    setenv("HOST_BINDER_DIR", (mDir.path() + "///").c_str(), 1);
    auto server = ServerProcess::spawn("svc");
    ASSERT_NE(server, nullptr);
    setenv("HOST_BINDER_DIR", (mDir.path() + "/").c_str(), 1);
    sp<IBinder> binder = getService("svc");
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->pingBinder(), NO_ERROR);
    setenv("HOST_BINDER_DIR", mDir.path().c_str(), 1);
}

struct DirectoryCase {
    const char* name;
    // Set where the case must give a directory away with chown, which an ordinary user may not do.
    bool needsRoot;
    // Makes a refused directory below `base`; gives HOST_BINDER_DIR for it.
    std::function<std::string(const std::string& base)> make;
    const char* says;  // the reason and the fix, after "<dir> refused: "
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class RefusedDirectoryTest : public BinderTest,
                             public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(RefusedDirectoryTest, HasNoServiceManagerAndSaysWhyAndHowToFixIt) {
    // Comes before make(), so a skipped case does not attempt the chown and report a failure.
    if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    const std::string dir = GetParam().make(mDir.path());
    setenv("HOST_BINDER_DIR", dir.c_str(), 1);
    StderrCapture log;
    EXPECT_EQ(defaultServiceManager(), nullptr);
    const std::string said = log.text();
    // The log is searched for this text, not compared with it, so a case may give just the start
    // of a reason, as the symbolic link cases do. The path is expected without trailing slashes:
    // for "/b/link//" the log must say "/b/link refused: ".
    const std::string expected = withoutTrailingSlashes(dir) + " refused: " + GetParam().says;
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    setenv("HOST_BINDER_DIR", mDir.path().c_str(), 1);
}

std::string directoryWithMode(const std::string& base, mode_t mode) {
    const std::string dir = base + "/d";
    mkdir(dir.c_str(), 0700);
    // The umask filters the mode given to mkdir: under 022, a request for 0703 would give 0701 and
    // the directory would not be writable by others. chmod sets the exact bits, the sticky bit
    // included.
    chmod(dir.c_str(), mode);
    return dir;
}

std::string linkToDirectory(const std::string& base) {
    const std::string link = base + "/link";
    // The target is a private directory that would pass by itself, which leaves the link as the
    // only ground for refusal.
    symlink(directoryWithMode(base, 0700).c_str(), link.c_str());
    return link;
}

// Each case has one defect, so the reason logged can be tied to it. A trailing slash makes the
// system follow a link, so a plain lstat of "link/" would report the directory behind it. Those
// cases therefore check that the slashes do not hide the link.
INSTANTIATE_TEST_SUITE_P(
    ServiceManager, RefusedDirectoryTest,
    ::testing::Values(
        DirectoryCase{"WritableByOthers", false,
                      [](const std::string& b) { return directoryWithMode(b, 0703); },
                      "it is writable by group or others (mode 0703); make it private: chmod 700"},
        DirectoryCase{"WritableByGroup", false,
                      [](const std::string& b) { return directoryWithMode(b, 0770); },
                      "it is writable by group or others (mode 0770)"},
        DirectoryCase{"WorldWritableSticky", false,
                      [](const std::string& b) { return directoryWithMode(b, 01777); },
                      "it is writable by group or others (mode 1777)"},
        DirectoryCase{"RegularFile", false,
                      [](const std::string& b) {
                          const std::string f = b + "/file";
                          close(open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                          return f;
                      },
                      "it is a regular file, not a directory; remove it"},
        DirectoryCase{"Fifo", false,
                      [](const std::string& b) {
                          const std::string f = b + "/fifo";
                          // Nobody writes to this FIFO, so a check that opened it for reading in
                          // blocking mode would hang here instead of refusing it.
                          mkfifo(f.c_str(), 0600);
                          return f;
                      },
                      "it is a FIFO, not a directory"},
        DirectoryCase{"SymlinkToDirectory", false, linkToDirectory, "it is a symbolic link (to "},
        DirectoryCase{"SymlinkWithTrailingSlash", false,
                      [](const std::string& b) { return linkToDirectory(b) + "/"; },
                      "it is a symbolic link (to "},
        DirectoryCase{"SymlinkWithTrailingSlashes", false,
                      [](const std::string& b) { return linkToDirectory(b) + "//"; },
                      "it is a symbolic link (to "},
        DirectoryCase{"LastComponentDot", false,
                      [](const std::string& b) { return directoryWithMode(b, 0700) + "/."; },
                      "its last component is '.'"},
        DirectoryCase{"LastComponentDotDot", false,
                      [](const std::string& b) { return directoryWithMode(b, 0700) + "/.."; },
                      "its last component is '..'"},
        DirectoryCase{"OwnedByAnotherUser", true,
                      [](const std::string& b) {
                          const std::string dir = directoryWithMode(b, 0700);
                          // The mode stays 0700, so ownership is the only defect. ADD_FAILURE is
                          // used because the fatal assertions need a function that returns void.
                          // The "uid 0" in the expected text holds because the case runs only as
                          // root.
                          if (chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
                          return dir;
                      },
                      "it belongs to uid 65534, not to this user (uid 0); use a directory of your "
                      "own"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.name; });

TEST_F(ServiceManagerTest, DirectoryMadeUnsafeLaterRefusesPublishing) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    // The manager was obtained while the directory was still private. The refusal below shows that
    // addService checks again, and the later success that the same manager recovers once the mode
    // is put back.
    ASSERT_EQ(chmod(mDir.path().c_str(), 0777), 0);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), PERMISSION_DENIED);
    chmod(mDir.path().c_str(), 0700);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), NO_ERROR);
}

TEST_F(ServiceManagerTest, MissingDirectoryIsCreatedPrivateOnFirstRegistration) {
    const std::string dir = mDir.path() + "/created";
    setenv("HOST_BINDER_DIR", dir.c_str(), 1);
    // With no umask to remove bits, the 0700 checked below must come from the code that creates
    // the directory, not from the environment of the test.
    const mode_t old = umask(0);
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "not created before a registration";
    // A look-up in a directory that does not exist is an ordinary miss.
    EXPECT_EQ(sm->getService(String16("svc")), nullptr);
    EXPECT_EQ(sm->addService(String16("svc"), new BBinder), NO_ERROR);
    umask(old);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask takes in the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(lstat((dir + "/svc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(ServiceManagerTest, RuntimeDirectoryIsTheFallback) {
    // The runtime directory is consulted once this variable is gone. The sockets then go into
    // "binder" below it, not into the runtime directory itself.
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

// A fatal assertion in here leaves only this helper, and the calling test goes on.
void makeStaleSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the field, so the path stays
    // terminated. A longer path would be cut, so this suits short directories only.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);  // the file stays, nobody accepts on it
}

TEST_F(ServiceManagerTest, StaleSocketIsNoServiceAndIsReplaced) {
    makeStaleSocket(mDir.socketPath("svc"));
    EXPECT_EQ(getService("svc"), nullptr);
    // Binding to a path that exists fails, so the server can start only if the dead socket's file
    // is removed first.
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
    // Within the registering process the look-up gives back the very object that was added, not a
    // proxy for it.
    EXPECT_EQ(sm->getService(String16("svc")), local);
}

TEST_F(ServiceManagerTest, NameHeldByALiveServiceIsRefused) {
    auto server = ServerProcess::spawn("svc");
    ASSERT_NE(server, nullptr);
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    // The name is held by another process here, and by this one in the "mine" pair below. Each
    // attempt brings a new object, so it is the name that is refused, not a repeated object.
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
    // Looks at the entry itself: a registration that replaced the file would have left a socket
    // here.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ServiceManagerTest, UnknownServiceIsNull) { EXPECT_EQ(getService("nobody"), nullptr); }

// Another user on the same machine: "nobody", with a directory of its own
// below a base every user may traverse.
constexpr uid_t kOtherUid = 65534;

class OtherUserTest : public BinderTest {
protected:
    void SetUp() override {
        const std::string why = cannotRunAs(kOtherUid);
        // Skipping here keeps the test body from running, but TearDown still runs, with mBase
        // empty.
        if (!why.empty()) GTEST_SKIP() << why;
        char tmpl[] = "/tmp/hbother.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mBase = tmpl;
        // mkdtemp makes the directory 0700, which would shut the other user out. 0711 lets them
        // pass through to their own directory without listing this one.
        ASSERT_EQ(chmod(mBase.c_str(), 0711), 0);
    }
    void TearDown() override {
        BinderTest::TearDown();
        if (mBase.empty()) return;
        // Depth first, so that a directory is empty when its turn comes to be removed. Symbolic
        // links are removed, not followed.
        nftw(
            mBase.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    // A directory below the base, owned by the other user.
    std::string othersDirectory(const std::string& relative, mode_t mode) {
        const std::string dir = mBase + "/" + relative;
        // chmod undoes what the umask took from mkdir. Only the last component is made, so for
        // "parent/decoy" the parent must have been made first.
        if (mkdir(dir.c_str(), mode) != 0 || chmod(dir.c_str(), mode) != 0 ||
            chown(dir.c_str(), kOtherUid, kOtherUid) != 0) {
            ADD_FAILURE() << "cannot make " << dir;
        }
        return dir;
    }
    // Stays empty until the directory exists, which tells TearDown whether there is anything to
    // remove.
    std::string mBase;
};

// The server's own pid and uid, as it reports them; uid -1 when it does not answer.
std::pair<pid_t, uid_t> serverIdentity(const sp<IBinder>& binder) {
    Parcel data, reply;
    startRequest(&data);
    // The reply is read in the order it was written: exception code, pid, uid. Reading the code
    // first is what moves the parcel on to the two numbers.
    if (binder->transact(kServerIdentity, data, &reply, 0) != NO_ERROR ||
        reply.readExceptionCode() != 0) {
        // No process has pid -1, so a caller that compares pids counts a failed call as a wrong
        // answer.
        return {-1, static_cast<uid_t>(-1)};
    }
    const pid_t pid = reply.readInt32();
    return {pid, static_cast<uid_t>(reply.readInt32())};
}

TEST_F(OtherUserTest, ServiceWhoseServerRunsAsAnotherUserIsRefusedAndNamed) {
    const std::string theirs = othersDirectory("theirs", 0700);
    auto server = ServerProcess::spawn("svc", {kOtherUid, theirs, ""});
    ASSERT_NE(server, nullptr);
    // Their socket, moved into our private directory: only its server's
    // credentials can tell it from ours.
    ASSERT_EQ(rename((theirs + "/svc").c_str(), mDir.socketPath("svc").c_str()), 0);
    StderrCapture log;
    EXPECT_EQ(getService("svc"), nullptr);
    const std::string said = log.text();
    // The pid must be that of the spawned server, so the log has to name the process that really
    // answers.
    EXPECT_NE(said.find("refused the service " + mDir.socketPath("svc") + ": its server (pid " +
                        std::to_string(server->pid()) + ") runs as uid 65534"),
              std::string::npos)
        << said;
}

TEST_F(OtherUserTest, DirectorySwappedByTheOwnerOfItsParentNeverGivesTheirServer) {
    // Our private directory sits in a parent the other user owns, who keeps
    // exchanging it with a directory of theirs serving the same name.
    const std::string parent = othersDirectory("parent", 0755);
    const std::string ours = parent + "/binder";
    ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
    // A sibling of our directory, so the owner of the parent can exchange the two names without
    // any right to our directory itself.
    const std::string theirs = othersDirectory("parent/decoy", 0700);
    auto theirServer = ServerProcess::spawn("svc", {kOtherUid, theirs, ""});
    ASSERT_NE(theirServer, nullptr);
    setenv("HOST_BINDER_DIR", ours.c_str(), 1);
    // Both servers publish before the swapping starts, so each socket is sure to be in its own
    // directory.
    auto ourServer = ServerProcess::spawn("svc");
    ASSERT_NE(ourServer, nullptr);
    // Taken before the swaps start: it checks the directory too, and would
    // be refused whenever it met theirs.
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);

    // Taken before the fork, so that the child can tell whether its parent is still the test.
    const pid_t test = getpid();
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
            setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
            _exit(1);
        }
        // After the change of user, which clears it: it goes with the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died before the prctl call, the signal would not come. The child would then
        // have a new parent, and it leaves here.
        if (getppid() != test) _exit(1);
        // The exchange is atomic, so the path names one directory or the other at every moment and
        // a look-up does not fail for want of one.
        for (;;) renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
    }

    // Each look-up meets one directory or the other; theirs must be refused,
    // and a binder from ours must be answered by our server alone, on every
    // connection it opens.
    int served = 0, refused = 0, otherAnswers = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Goes on until 300 look-ups were served and at least one was refused, or 30 seconds have
    // passed. With 300 served and none refused it continues, because the swap has not been seen
    // yet.
    while ((served < 300 || refused == 0) && std::chrono::steady_clock::now() < deadline) {
        sp<IBinder> binder = sm->getService(String16("svc"));
        if (binder == nullptr) {
            ++refused;
        } else {
            ++served;
            // Asks the server for its own pid, so the answer shows who is really at the other end,
            // whatever the path named at the time.
            if (serverIdentity(binder).first != ourServer->pid()) ++otherAnswers;
        }
    }
    kill(swapper, SIGKILL);
    // Collects the child, so the swapping has ended before the directories are cleaned up.
    waitpid(swapper, nullptr, 0);
    setenv("HOST_BINDER_DIR", mDir.path().c_str(), 1);
    EXPECT_EQ(otherAnswers, 0) << "of " << served << " served (" << refused << " refused)";
    // Falls short when the deadline ended the loop first, so a slow run cannot pass on a handful
    // of look-ups.
    EXPECT_GE(served, 300);
    EXPECT_GT(refused, 0) << "the directories were never seen swapped";
}

}  // namespace
}  // namespace hbtest
