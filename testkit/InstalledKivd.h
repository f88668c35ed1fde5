// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Where the kivd installed with this library is. The prefix is given only
// to `cmake --install`, after the library is built, so the build compiles in
// the way from the libraries' directory to the programs' (KIVC_TESTKIT_BIN_
// FROM_LIB, "../bin" for lib and bin) and this follows it from the directory
// the loader found this library in, as kivd and kiv find their libraries
// through $ORIGIN. The build tree has the same layout.
#pragma once

#include <string>

namespace kivc {
namespace testkit {

// Throws Error when this library's own file cannot be found.
std::string installedKivd();

}  // namespace testkit
}  // namespace kivc
