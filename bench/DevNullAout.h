// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// aout going to /dev/null: every print is one write(2) there, as it is for a
// process whose standard output is /dev/null, while the benchmark's own
// report stays on standard output.
#pragma once

#include <binder/TextOutput.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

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
    bool mRecording = false;
    std::vector<std::string> mRecorded;
};

}  // namespace kivbench
