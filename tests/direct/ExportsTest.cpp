// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The dynamic interface of libkivc.so: exactly the listed symbols, and only
// the platform's and the language runtime's libraries as dependencies.
#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform.h"

namespace {

// The names are written as nm -C demangles them, parameter types included. The test compares whole
// sets, so a symbol that appears in the library and not here fails it just as a missing one does:
// a change to the interface has to change this list too.
const std::set<std::string> kExported = {
    "kiv_bind",
    "kiv_unbind",
    "kiv_admin",
    "kiv_get",
    "kiv_set",
    "kiv_open",
    "kiv_dump",
    "kiv_exec",
    "thermal_client_register_callback",
    "thermal_client_unregister_callback",
    "thermal_client_find",
    "thermal_client_invoke",
    "thermal_client_get_int",
    "thermal_client_get_float",
    "service_name",
    "IKivService::descriptor",
    "IKivService::asInterface(android::sp<android::IBinder> const&)",
    "KivClient::admin(android::String16 const&)",
    "KivClient::open(android::String16 const&, int)",
    "KivClient::get_property(android::String16 const&, android::String16 const&)",
    "KivClient::set_property(android::String16 const&, android::String16 const&, "
    "android::String16 const&)",
    "KivClient::dump(int, android::Vector<android::String16> const&)",
    "KIVClientThread::KIVClientThread()",
    "KIVClientThread::~KIVClientThread()",
    "KIVClientThread::exec(kiv_transact*, long)",
    "KIVClientThread::stop()",
    "KIVClientThread::threadLoop()",
};

// The status check is an EXPECT because GoogleTest's ASSERT macros can't be used in a function
// that returns a value. After a failed run the callers therefore still go on with whatever output
// there was.
std::vector<std::string> outputLines(const std::vector<std::string>& argv) {
    kivtest::Child::Result run = kivtest::Child::run(argv);
    EXPECT_EQ(run.status, 0) << argv[0] << ": " << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

TEST(Exports, DefinedDynamicSymbolsAreExactlyTheInterface) {
    // "ADDRESS TYPE NAME", names demangled: the constructor and destructor
    // variants (C1/C2, D0/D1/D2) share one name. Absolute symbols (type A)
    // are the version script's own nodes.
    std::set<std::string> defined;
    // "0000000000001a20 T kiv_bind" gives type "T" and name "kiv_bind". The name takes the rest of
    // the line, since demangled signatures contain spaces, as in
    // "KIVClientThread::exec(kiv_transact*, long)".
    const std::regex symbol(R"(^[0-9a-fA-F]+ ([A-Za-z]) (.+)$)");
    for (const std::string& line :
         outputLines({KIVC_NM, "-D", "--defined-only", "-C", KIVC_LIBRARY})) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, symbol)) << line;
        if (m[1] != "A") defined.insert(m[2]);
    }
    EXPECT_EQ(defined, kExported);
}

TEST(Exports, NeedsOnlyThePlatformAndTheRuntime) {
    // Takes the name between the brackets: "(NEEDED) Shared library: [libutils.so]" gives
    // "libutils.so". Other lines of the dynamic section don't match and are skipped.
    const std::regex needed(R"(\(NEEDED\).*\[(.+)\])");
    // The ending admits version numbers, so both "libc.so" and "libc.so.6" pass, while the anchors
    // refuse a longer name that merely contains an allowed one.
    const std::regex allowed(
        R"(^(libbinder|libutils|liblog|libc|libm|libstdc\+\+|libc\+\+|libc\+\+abi|libgcc_s|)"
        R"(libpthread|libdl|librt|ld-linux-x86-64|libclang_rt\.[a-z_]+-x86_64|)"
        R"(libasan|libtsan|libubsan)\.so(\.[0-9]+)*$)");
    std::set<std::string> libraries;
    for (const std::string& line : outputLines({KIVC_READELF, "-d", KIVC_LIBRARY})) {
        std::smatch m;
        if (std::regex_search(line, m, needed)) libraries.insert(m[1]);
    }
    for (const std::string& library : libraries) {
        EXPECT_TRUE(std::regex_match(library, allowed)) << library;
    }
    // Without this check an empty set would pass the loop above, for instance if the pattern no
    // longer fitted readelf's output. rfind from position 0 is a prefix test, so the ".so" ending
    // doesn't matter.
    for (const char* platform : {"libbinder", "libutils", "liblog"}) {
        bool found = false;
        for (const std::string& library : libraries) {
            found = found || library.rfind(platform, 0) == 0;
        }
        EXPECT_TRUE(found) << platform << " is not among the dependencies";
    }
}

}  // namespace
