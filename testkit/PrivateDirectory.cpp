// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "PrivateDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kivc {
namespace testkit {

namespace {

// Makes a uniquely named temporary directory and keeps a descriptor on it, through which files are
// created, opened and deleted, so that renaming or replacing the path does not redirect them. The
// constructor also records the device and inode numbers, which remove() compares before it deletes
// the directory's own name. The owner has to call remove(), since destruction only closes the
// descriptor; a second call does nothing.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes what the directory `dirFd` holds, depth first. A subdirectory is
// opened relative to its parent without following a link, and unlinkat
// removes a link itself, so nothing outside is reached.
void removeContents(int dirFd) {
    // Names are gathered before the first unlink, so that deleting does not disturb readdir, and
    // the listing is closed before any recursion, so it holds no descriptor at deeper levels.
    std::vector<std::string> names;
    {
        // closedir also closes the descriptor given to fdopendir, so the listing gets its own and
        // dirFd stays usable.
        const int listFd = openat(dirFd, ".", kOpenDirectory);
        DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
        if (dir == nullptr) {
            if (listFd >= 0) close(listFd);
            return;
        }
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    for (const std::string& name : names) {
        // Linux answers EISDIR for a directory, the one case that goes on below; after another
        // failure the entry is skipped and the rest still goes.
        if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
        const UniqueFd sub(openat(dirFd, name.c_str(), kOpenDirectory));
        if (!sub.valid()) continue;
        removeContents(sub.get());
        unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

PrivateDirectory::PrivateDirectory() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/kivc-testkit-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw systemError("cannot make a directory like " + pattern);
    }
    mPath = pattern;
    mFd = UniqueFd(::open(mPath.c_str(), kOpenDirectory));
    struct stat st;
    if (!mFd.valid() || fstat(mFd.get(), &st) != 0) {
        // Built before rmdir, which may change errno.
        Error error = systemError("cannot open the directory " + mPath);
        rmdir(mPath.c_str());
        throw error;
    }
    mDev = st.st_dev;
    mIno = st.st_ino;
}

UniqueFd PrivateDirectory::create(const std::string& name, int flags) const {
    UniqueFd fd(
        openat(mFd.get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw systemError("cannot create " + pathOf(name));
    return fd;
}

UniqueFd PrivateDirectory::open(const std::string& name) const {
    UniqueFd fd(openat(mFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw systemError("cannot open " + pathOf(name));
    return fd;
}

void PrivateDirectory::write(const std::string& name, const std::string& text) const {
    const UniqueFd fd = create(name, O_WRONLY);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw systemError("cannot write " + pathOf(name));
        // write may take fewer bytes than asked: 4096 of 10000 leaves 5904 for the next round.
        done += static_cast<size_t>(n);
    }
}

void PrivateDirectory::remove() {
    if (!mFd.valid()) return;
    removeContents(mFd.get());
    mFd.reset();
    const size_t slash = mPath.rfind('/');
    const UniqueFd parent(::open(slash == 0 ? "/" : mPath.substr(0, slash).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = mPath.substr(slash + 1);
    struct stat st;
    if (parent.valid() && fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == mDev && st.st_ino == mIno) {
        // Fails without a report while something is left inside, as removeContents skips what it
        // cannot delete.
        unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace testkit
}  // namespace kivc
