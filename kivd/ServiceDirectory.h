// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The service directory and name as the host binder layer sees them, for
// kivd's own messages before and after it registers. Host only: a device's
// service manager has no directory.
#pragma once

#include <utils/Errors.h>

#include <string>

namespace kivd {

// Where the service is published.
std::string serviceDirectory();
// Empty when `dir` can be used; otherwise one line naming it, what is wrong
// and how to fix it.
std::string directoryProblem(const std::string& dir);
// Empty for a name kivd can register under; otherwise why not.
std::string nameProblem(const std::string& name);
// Why registering `name` in `dir` failed with `err`, with what to do about it.
std::string registrationProblem(android::status_t err, const std::string& dir,
                                const std::string& name);

}  // namespace kivd
