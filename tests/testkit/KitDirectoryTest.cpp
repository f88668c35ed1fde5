// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The kit's directory: this process's service directory while the kit
// lives, one kit at a time, and removed at its end without following a
// link planted in it. And the host layer's choice of directory beneath it.
#include <binder/HostServiceDirectory.h>
#include <gtest/gtest.h>
#include <kivc/testkit.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "Platform.h"
#include "StubKit.h"

namespace kivtest {
namespace {

namespace fs = std::filesystem;
using android::hostbinder::serviceDirectory;
using android::hostbinder::setServiceDirectory;
using kivc::testkit::Error;
using kivc::testkit::Kivd;

TEST(KitDirectory, IsTheServiceDirectoryWhileTheKitLives) {
    std::string why;
    const std::string before = serviceDirectory();
    const std::string environment = getenv("HOST_BINDER_DIR");
    std::string dir;
    {
        Kivd kivd(stubOptions(""));
        dir = kivd.directory();
        EXPECT_EQ(serviceDirectory(&why), dir);
        EXPECT_EQ(why, "set by this process");
        EXPECT_EQ(getenv("HOST_BINDER_DIR"), environment) << "the kit changed the environment";
        EXPECT_NE(stubReport(kivd).find("\ndir " + dir + "\n"), std::string::npos)
            << "kivd was not given HOST_BINDER_DIR=" << dir;
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_THROW(Kivd second(stubOptions("")), Error);
        EXPECT_EQ(serviceDirectory(), dir) << "a refused second kit took the directory away";
    }
    EXPECT_EQ(serviceDirectory(), before);
    EXPECT_FALSE(fs::exists(dir));
    Kivd again(stubOptions(""));  // the first one's end lets another be made
}

// A directory outside the kit's, with a file in it, removed with the object.
struct Outside {
    std::string dir;
    std::string file;
    Outside() {
        char pattern[] = "/tmp/kivtest-outside-XXXXXX";
        dir = mkdtemp(pattern);
        file = dir + "/keep";
        std::ofstream(file) << "kept";
    }
    ~Outside() { fs::remove_all(dir); }
    bool intact() const { return fs::exists(file) && fs::is_directory(dir); }
};

TEST(KitDirectory, RemovesItselfWithoutFollowingLinks) {
    struct Case {
        const char* name;
        // Plants things in the kit's directory `dir`, pointing to `outside`.
        void (*plant)(const std::string& dir, const Outside& outside);
        bool pathRemoved;  // false: the path no longer names the kit's directory
    };
    const Case cases[] = {
        {"a link to a directory",
         [](const std::string& dir, const Outside& o) {
             fs::create_directory_symlink(o.dir, dir + "/link");
         },
         true},
        {"a link to a file",
         [](const std::string& dir, const Outside& o) {
             fs::create_symlink(o.file, dir + "/link");
         },
         true},
        {"links in nested directories",
         [](const std::string& dir, const Outside& o) {
             fs::create_directories(dir + "/a/b");
             std::ofstream(dir + "/a/b/file") << "x";
             fs::create_directory_symlink(o.dir, dir + "/a/b/link");
             fs::create_symlink(o.file, dir + "/a/link");
         },
         true},
        {"its path made a link elsewhere",
         [](const std::string& dir, const Outside& o) {
             fs::rename(dir, dir + ".moved");
             fs::create_directory_symlink(o.dir, dir);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outside outside;
        std::string dir;
        {
            Kivd kivd(stubOptions(""));
            dir = kivd.directory();
            c.plant(dir, outside);
        }
        EXPECT_TRUE(outside.intact());
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir)), c.pathRemoved);
        if (!c.pathRemoved) {
            EXPECT_TRUE(fs::is_empty(dir + ".moved")) << "the moved directory's files stayed";
            fs::remove(dir);
            fs::remove_all(dir + ".moved");
        }
    }
}

TEST(ServiceDirectoryChoice, ComesBeforeTheEnvironmentUntilCleared) {
    std::string why;
    const std::string fromEnvironment = serviceDirectory(&why);
    EXPECT_EQ(why, "from HOST_BINDER_DIR");
    setServiceDirectory("/chosen/here");
    EXPECT_EQ(serviceDirectory(&why), "/chosen/here");
    EXPECT_EQ(why, "set by this process");
    setServiceDirectory("");
    EXPECT_EQ(serviceDirectory(&why), fromEnvironment);
    EXPECT_EQ(why, "from HOST_BINDER_DIR");
}

// Threads of the library look services up while a test chooses: each sees
// one whole choice, and ThreadSanitizer sees no race.
TEST(ServiceDirectoryChoice, ChangesWhileOtherThreadsLookUp) {
    const std::string fromEnvironment = serviceDirectory();
    const std::vector<std::string> choices = {"/chosen/a", "/chosen/b-longer-than-the-first"};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const std::string seen = serviceDirectory();
                if (seen != fromEnvironment && seen != choices[0] && seen != choices[1]) ++wrong;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        setServiceDirectory(choices[round % 2]);
        if (round % 3 == 0) setServiceDirectory("");
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    setServiceDirectory("");
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kivtest
