// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Where services are published: one socket per service in one directory,
// and the rules for that directory and for service names.
//
// The directory is opened once (without following a symbolic link at its
// last component) and checked through that descriptor; every socket in it
// is then bound, connected, examined and removed through the descriptor too,
// so a directory swapped in under the same path afterwards is never used.
#pragma once

#include <binder/HostServiceDirectory.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include <memory>
#include <string>
#include <vector>

namespace android {
namespace hostbinder {

class ServiceDirectory {
public:
    // NO_ERROR with `*out` set; NAME_NOT_FOUND when the directory does not
    // exist and `create` is false; PERMISSION_DENIED otherwise, with `*problem`
    // saying why (one line, see serviceDirectoryProblem). With `create`, a
    // missing directory is made with mode 0700.
    static status_t open(const std::string& dir, bool create,
                         std::shared_ptr<const ServiceDirectory>* out, std::string* problem);
    ~ServiceDirectory();
    ServiceDirectory(const ServiceDirectory&) = delete;
    ServiceDirectory& operator=(const ServiceDirectory&) = delete;

    int fd() const { return mFd; }
    // `name` under the directory's path as given, without trailing slashes:
    // for messages and for telling services apart, never for reaching them.
    std::string displayPath(const std::string& name) const { return mPath + "/" + name; }
    // The socket address of `name`, through the descriptor.
    std::string socketPath(const std::string& name) const;
    // Whether the descriptor still refers to the directory that was checked
    // (a process may close descriptors it does not own).
    bool unchanged() const;
    // The names of the sockets in the directory.
    std::vector<std::string> socketNames() const;
    using Holder = ServiceNameHolder;
    // What is at `name`.
    Holder holder(const std::string& name) const;

private:
    ServiceDirectory(int fd, std::string path, dev_t dev, ino_t ino);

    const int mFd;
    const std::string mPath;
    const dev_t mDev;
    const ino_t mIno;
};

// `dir` without trailing slashes ("/" stays "/").
std::string stripTrailingSlashes(const std::string& dir);

// NO_ERROR with the UTF-8 form, or BAD_VALUE with `*problem` saying why
// (see serviceNameProblem).
status_t checkServiceName(const String16& name, std::string* utf8, std::string* problem);

// Whether a server running as `uid` may answer this process: the same
// effective user, or root.
bool trustedServerUid(uid_t uid);

}  // namespace hostbinder
}  // namespace android
