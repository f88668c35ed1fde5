// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The faults a scenario sets on kivd's calls: delays and exceptions for the
// gets and admin commands that match a pattern, and opens that hand out no
// descriptor. The service consults it for every such call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Scenario.h"

namespace kivd {

// Thread safe.
class Faults {
public:
    struct Verdict {
        uint32_t delayMs = 0;  // wait this long before answering
        std::optional<int32_t> exception;
        std::string message;
    };

    // A delay or fail step.
    void add(const Step& step);
    void setNoDescriptor();
    void clear();

    // `subject` is "name.property" for a get, the command text for an admin.
    // The latest matching delay and the latest matching fail both apply.
    Verdict check(FaultCall call, std::string_view subject) const;
    bool noDescriptor() const;

private:
    struct Fault {
        FaultCall call;
        std::string pattern;
        bool isDelay;
        uint32_t delayMs;
        int32_t exception;
        std::string message;
    };

    mutable std::mutex mLock;
    std::vector<Fault> mFaults;  // oldest first
    bool mNoDescriptor = false;
};

}  // namespace kivd
