// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// aout going to /dev/null: every print is one write(2) there, through a sink
// of the benchmark's while the benchmark's own report stays on standard
// output; or, for a while, through the binder layer's own standard output,
// with /dev/null put on descriptor 1 as a process whose standard output is
// /dev/null has it.
#pragma once

#include <binder/TextOutput.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace kivbench {

class DevNullAout : public android::TextOutput {
public:
    DevNullAout() : mFd(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        android::setAoutSinkForHost(this);
    }
    ~DevNullAout() override {
        android::setAoutSinkForHost(nullptr);
        if (mFd >= 0) close(mFd);
    }
    DevNullAout(const DevNullAout&) = delete;
    DevNullAout& operator=(const DevNullAout&) = delete;

    bool ok() const { return mFd >= 0; }
    int fd() const { return mFd; }

    // On: no sink, and /dev/null as descriptor 1; off: the sink again, and
    // standard output back. Nothing else may print meanwhile.
    void asStandardOutput(bool on) {
        std::cout.flush();
        fflush(stdout);
        if (on && mSavedOut < 0) {
            android::setAoutSinkForHost(nullptr);
            mSavedOut = dup(STDOUT_FILENO);
            dup2(mFd, STDOUT_FILENO);
        } else if (!on && mSavedOut >= 0) {
            dup2(mSavedOut, STDOUT_FILENO);
            close(mSavedOut);
            mSavedOut = -1;
            android::setAoutSinkForHost(this);
        }
    }

    // While recording, every print is also kept, so that a benchmark can
    // make the same writes on their own. Not for use while other threads print.
    void record(bool on) {
        mRecording = on;
        if (on) mRecorded.clear();
    }
    const std::vector<std::string>& recorded() const { return mRecorded; }

    android::status_t print(const char* txt, size_t len) override {
        if (mRecording) mRecorded.emplace_back(txt, len);
        while (len > 0) {
            ssize_t n = write(mFd, txt, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            txt += n;
            len -= static_cast<size_t>(n);
        }
        return android::NO_ERROR;
    }
    void moveIndent(int) override {}

private:
    const int mFd;
    int mSavedOut = -1;
    bool mRecording = false;
    std::vector<std::string> mRecorded;
};

}  // namespace kivbench
