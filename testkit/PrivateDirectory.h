// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The kit's directory: made by mkdtemp (mode 0700) in $TMPDIR, else /tmp,
// and removed with what it holds without following a symbolic link: a link
// planted in it is removed as a link, whatever it points to, and its path is
// removed only while it still names the directory that was made.
#pragma once

#include <sys/types.h>

#include <string>

#include "System.h"

namespace kivc {
namespace testkit {

class PrivateDirectory {
public:
    PrivateDirectory();  // throws Error
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const std::string& path() const { return mPath; }
    std::string pathOf(const std::string& name) const { return mPath + "/" + name; }

    // A new file `name` in it (mode 0600), opened with `flags` (O_WRONLY or
    // O_RDWR, and more) and close-on-exec; throws Error.
    UniqueFd create(const std::string& name, int flags) const;
    // Opens the file `name` of it for reading, not through a link.
    UniqueFd open(const std::string& name) const;
    // A new file `name` holding `text`.
    void write(const std::string& name, const std::string& text) const;

    // Removes it and everything in it, as far as it can. Explicit, so that
    // the object's end in a forked child removes nothing of its parent's.
    void remove();

private:
    std::string mPath;
    UniqueFd mFd;
    dev_t mDev = 0;
    ino_t mIno = 0;
};

}  // namespace testkit
}  // namespace kivc
