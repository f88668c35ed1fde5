// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host only: the directory this process publishes and looks up services in,
// and what keeps a directory or a name from being used. For programs such
// as a daemon or a command-line client that want to say so before (or
// instead of) calling the service manager; the service manager applies the
// same rules.
#pragma once

#include <stddef.h>

#include <string>

namespace android {
namespace hostbinder {

// The longest service name, in bytes of UTF-8. A service's socket is reached
// through the directory's open descriptor, as /proc/self/fd/<fd>/<name>, and
// a socket address holds 108 bytes with its NUL: 14 of them for
// "/proc/self/fd/", up to 10 for the descriptor, 1 for the slash. How long
// the directory's own path is does not matter.
constexpr size_t kSocketPathMax = 108;
constexpr size_t kMaxServiceNameBytes = kSocketPathMax - 1 - 14 - 10 - 1;

// The directory given to setServiceDirectory, else HOST_BINDER_DIR, else
// $XDG_RUNTIME_DIR/binder, else /tmp/binder-<euid> (unset and empty
// variables alike are skipped). `why`, when given, says which for messages:
// "set by this process", "from HOST_BINDER_DIR", "from XDG_RUNTIME_DIR" or
// that it is the default.
std::string serviceDirectory(std::string* why = nullptr);

// Makes `dir` this process's service directory, ahead of the environment,
// until the next call; "" leaves the choice to the environment again. For a
// test that starts a private daemon while threads of the library may look
// services up: setenv would race with their getenv. Safe from any thread; a
// look-up already under way keeps the directory it began with. A child made
// by fork inherits the choice. Each call keeps its text allocated for good
// (a reader may still copy it), so it is for a few calls a process.
void setServiceDirectory(const std::string& dir);

// Empty when `dir` is usable: it exists, is a directory (not a symbolic
// link), belongs to this process's effective user and is writable by
// nobody else; or it is missing and its parent exists, so that the first
// registration creates it. Otherwise one line naming the directory, what is
// wrong, and how to fix it.
std::string serviceDirectoryProblem(const std::string& dir);

// Empty for a name a service can be published under: not empty, at most
// kMaxServiceNameBytes, no '/' or NUL, not starting with '.'. Otherwise one
// line saying which rule the name breaks (and, for a long one, both lengths).
std::string serviceNameProblem(const std::string& name);

// What is at a service name in a directory.
struct ServiceNameHolder {
    enum Kind {
        kNothing,
        kLiveService,
        kStaleSocket,  // a socket nobody accepts on: a registration replaces it
        kOther,        // any other file, or a socket that cannot be probed
    } kind;
    // For messages: "nothing", "a live service", "a stale socket", "a regular
    // file", "a FIFO", "a directory", "a symbolic link", "a device", "a
    // socket" or "an unknown kind of file".
    std::string text;
};

// What is at `name` in `dir`; nothing when the name or the directory cannot
// be used.
ServiceNameHolder serviceNameHolder(const std::string& dir, const std::string& name);

}  // namespace hostbinder
}  // namespace android
