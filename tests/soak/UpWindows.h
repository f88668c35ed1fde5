// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Which calls ran while the daemon was certainly up. Every start that returns
// opens a new generation and every kill closes it before the signal goes
// out, so a call that saw the same open generation when it began and when it
// ended started after a start() had returned and ended before the next kill
// was issued.
#pragma once

#include <cstdint>
#include <mutex>

namespace kivtest {

class UpWindows {
public:
    struct Stamp {
        bool up = false;
        uint64_t generation = 0;
    };

    Stamp now() const {
        std::lock_guard<std::mutex> lock(mLock);
        return {mUp, mGeneration};
    }

    // Right before the kill is sent.
    void closing() {
        std::lock_guard<std::mutex> lock(mLock);
        mUp = false;
    }

    // Right after start() has returned true.
    void opened() {
        std::lock_guard<std::mutex> lock(mLock);
        mUp = true;
        ++mGeneration;
    }

    static bool upThroughout(const Stamp& begin, const Stamp& end) {
        return begin.up && end.up && begin.generation == end.generation;
    }

private:
    mutable std::mutex mLock;
    bool mUp = false;
    uint64_t mGeneration = 0;
};

}  // namespace kivtest
