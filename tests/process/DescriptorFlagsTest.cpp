// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The descriptors the library and its binder layer make for themselves: all
// close-on-exec from the start and above 2, also in a process that started
// with its standard descriptors closed, so that nothing written to standard
// output can reach them and no program started by the process inherits them.
// What kiv_open hands to its caller is a plain duplicate, as ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "FakeKivd.h"
#include "Support.h"

namespace kivtest {
namespace {

// The flags of /proc/self/fdinfo/N, in octal there.
long fdFlags(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return strtol(octal.c_str(), nullptr, 8);
        }
        std::string rest;
        std::getline(info, rest);
    }
    return -1;
}

std::atomic<int> delivered{0};
int countEvent(int, char*, char*) {
    ++delivered;
    return 0;
}

struct StdioCase {
    const char* label;
    bool closeStdio;
};

void PrintTo(const StdioCase& c, std::ostream* out) { *out << c.label; }

class DescriptorFlags : public testing::TestWithParam<StdioCase> {};

TEST_P(DescriptorFlags, LibraryDescriptorsAreCloseOnExecAndAboveTwo) {
    const bool closeStdio = GetParam().closeStdio;
    std::string child = inChild([closeStdio] {
        if (closeStdio) {
            for (int fd = 0; fd <= 2; ++fd) close(fd);
        }
        const std::set<int> before = openFdNumbers();
        android::sp<FakeKivd> daemon = FakeKivd::forEvents();
        if (daemon == nullptr) return std::string("no scripted daemon");
        int handle = thermal_client_register_callback("fan", countEvent, nullptr);
        int writer = daemon->takeWriter();
        if (writer < 0) return std::string("the listener asked for no pipe");
        if (write(writer, "fan=1\n", 6) != 6 || !waitUntil([] { return delivered == 1; }))
            return std::string("the listener delivered nothing");
        int own = kiv_open("*", 511);
        if (own < 0) return std::string("kiv_open gave no descriptor");
        // The scripted daemon's end of that pipe is the test's own.
        int ownWriter = daemon->takeWriter();

        std::string failure;
        for (int fd : openFdNumbers()) {
            if (before.count(fd) != 0 || fd == writer || fd == ownWriter) continue;
            const long flags = fdFlags(fd);
            const std::string what =
                " descriptor " + std::to_string(fd) + " (" + fdTarget(fd) + ")";
            if (fd == own) {
                if ((flags & O_CLOEXEC) != 0) failure += "; kiv_open's is close-on-exec";
                continue;
            }
            if ((flags & O_CLOEXEC) == 0) failure += "; not close-on-exec:" + what;
            if (fd <= 2) failure += "; a standard" + what;
        }
        close(own);
        close(ownWriter);
        thermal_client_unregister_callback(handle);
        close(writer);
        return failure;
    });
    EXPECT_EQ(child, "");
}

const StdioCase kCases[] = {
    {"StandardDescriptorsOpen", false},
    {"StandardDescriptorsClosed", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorFlags, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kivtest
