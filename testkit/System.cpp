// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "System.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivc {
namespace testkit {

// Turns errno into an Error, gives descriptors one owner and reads whole files. Moving a UniqueFd
// goes through release(), which leaves -1 behind, so the source no longer closes the number;
// systemError has to run before another call changes errno.
Error systemError(const std::string& what) { return Error(what + ": " + strerror(errno)); }

UniqueFd::UniqueFd(int fd) : mFd(fd) {
    if (fd < 0 || fd > 2) return;
    mFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Kept across close, so that when the duplication fails and mFd is -1, the caller still
    // reports that failure's errno.
    const int saved = errno;
    close(fd);
    errno = saved;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        mFd = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
}

void UniqueFd::reset() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

void makePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw systemError("cannot make a pipe");
    *readEnd = UniqueFd(ends[0]);
    *writeEnd = UniqueFd(ends[1]);
    if (!readEnd->valid() || !writeEnd->valid()) throw systemError("cannot make a pipe");
}

std::string readWhole(int fd, const char* what) {
    std::string text;
    char buffer[65536];
    for (;;) {
        // The length read so far is the next offset: after 65536 and 100 bytes the third read
        // starts at 65636.
        const ssize_t n = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            throw systemError(std::string("cannot read ") + what);
        }
    }
}

}  // namespace testkit
}  // namespace kivc
