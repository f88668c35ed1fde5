// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The system calls of the kit that need care: descriptors owned by one
// object, close-on-exec and numbered above 2 (a test process may have closed
// its standard descriptors, and one of the kit's there would take its
// prints), whole reads, and errors that say what failed and why.
#pragma once

#include <kivc/testkit.h>

#include <string>

namespace kivc {
namespace testkit {

// Error("WHAT: " and errno's text).
Error systemError(const std::string& what);

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd` (-1 for none), moved above 2 when it is one of them.
    explicit UniqueFd(int fd);
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    int release();
    void reset();

private:
    int mFd = -1;
};

// A pipe, both ends close-on-exec; throws Error.
void makePipe(UniqueFd* readEnd, UniqueFd* writeEnd);

// Everything the file holds, read from its start (the descriptor's offset
// is not used, so several threads may read at once); throws Error.
std::string readWhole(int fd, const char* what);

}  // namespace testkit
}  // namespace kivc
