// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Faults.h"

#include <fnmatch.h>

namespace kivd {

// Keeps the scenario's faults in the order they were added, next to one flag for opens. One lock
// guards both, so clear() drops them in a single step and a concurrent check() sees the list
// before or after it.
void Faults::add(const Step& step) {
    std::lock_guard<std::mutex> lock(mLock);
    mFaults.push_back(Fault{step.call, step.pattern, step.kind == Step::Kind::Delay, step.delayMs,
                            step.exception, step.message});
}

void Faults::setNoDescriptor() {
    std::lock_guard<std::mutex> lock(mLock);
    mNoDescriptor = true;
}

void Faults::clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mFaults.clear();
    mNoDescriptor = false;
}

Faults::Verdict Faults::check(FaultCall call, std::string_view subject) const {
    const std::string text(subject);
    Verdict verdict;
    std::lock_guard<std::mutex> lock(mLock);
    for (const Fault& fault : mFaults) {
        if (fault.call != call || fnmatch(fault.pattern.c_str(), text.c_str(), 0) != 0) continue;
        // No early exit: later matches overwrite earlier ones, separately for delays and fails.
        // Delays of 500 and then 0 give 0, so a later step can lift a delay.
        if (fault.isDelay) {
            verdict.delayMs = fault.delayMs;
        } else {
            verdict.exception = fault.exception;
            verdict.message = fault.message;
        }
    }
    return verdict;
}

bool Faults::noDescriptor() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mNoDescriptor;
}

}  // namespace kivd
