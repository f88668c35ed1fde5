// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivd --parent-fd: kivd stops, as on SIGTERM, when the last writer of the
// pipe goes, also behind its restart supervisor.
#include <binder/HostServiceDirectory.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Support.h"

namespace kivtest {
namespace {

TEST(KivdParentFd, StopsKivdWhenTheWriterGoes) {
    const std::string scenario = writeTempFile("parent-fd.scenario", "at 600s end\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"serving", {}},
        {"behind its supervisor", {"--scenario", scenario, "--restart-after", "100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedServiceDir dir;
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(ends[0], F_SETFD, 0), 0);  // the read end goes to kivd
        std::vector<std::string> args = {"--parent-fd", std::to_string(ends[0])};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Kivd kivd(args);
        const bool started = kivd.start();
        close(ends[0]);
        ASSERT_TRUE(started);
        EXPECT_EQ(admin("ping"), "pong");
        close(ends[1]);
        EXPECT_EQ(kivd.waitForExit(), 0);
        EXPECT_EQ(android::hostbinder::serviceNameHolder(dir.path(), "kivd").kind,
                  android::hostbinder::ServiceNameHolder::kNothing)
            << "kivd did not stop as on SIGTERM";
    }
}

}  // namespace
}  // namespace kivtest
