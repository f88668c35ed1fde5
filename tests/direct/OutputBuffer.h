// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A caller's output buffer, pre-filled so that a test sees every byte a call
// wrote.
#pragma once

#include <kivc/kivc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kivtest {

class OutputBuffer {
public:
    static constexpr char kFill = '#';

    explicit OutputBuffer(size_t size = 256) : mBytes(size, kFill) {}

    char* data() { return mBytes.data(); }

    bool untouched() const {
        return std::all_of(mBytes.begin(), mBytes.end(), [](char c) { return c == kFill; });
    }

    // `text` and its NUL, and nothing written behind them.
    bool holdsExactly(const std::string& text) const {
        if (text.size() + 1 > mBytes.size()) return false;
        return std::memcmp(mBytes.data(), text.c_str(), text.size() + 1) == 0 &&
               std::all_of(mBytes.begin() + text.size() + 1, mBytes.end(),
                           [](char c) { return c == kFill; });
    }

    // Up to the first NUL, for failure messages.
    std::string text() const {
        return std::string(mBytes.data(), strnlen(mBytes.data(), mBytes.size()));
    }

private:
    std::vector<char> mBytes;
};

// The result of a call whose output the test does not look at.
inline int resultOfAdmin(const char* command) {
    OutputBuffer reply;
    return kiv_admin(command, reply.data());
}

inline int resultOfGet(const char* name, const char* property) {
    OutputBuffer value;
    return kiv_get(name, property, value.data());
}

}  // namespace kivtest
