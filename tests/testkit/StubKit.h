// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The kit's tests start the stand-in kivd (StubKivd.cpp) with a script, and
// read what it reported about its start.
#pragma once

#include <kivc/testkit.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kivtest {

inline kivc::testkit::Options stubOptions(const std::string& script) {
    kivc::testkit::Options options;
    options.kivd = STUB_KIVD;
    options.scenario = script.empty() ? "# nothing\n" : script;
    return options;
}

// The lines the stand-in wrote about what it inherited.
inline std::string stubReport(const kivc::testkit::Kivd& kivd) {
    std::ifstream in(kivd.directory() + "/stub.report");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kivtest
