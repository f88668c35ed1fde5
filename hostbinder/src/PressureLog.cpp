// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "PressureLog.h"

#include "Log.h"

namespace android {
namespace hostbinder {

void PressureLog::log(const std::string& line) { HB_LOGW("%s", line.c_str()); }

void PressureLog::endIfQuiet(int64_t nowNs) {
    // Without the zero test an idle log would pass, since dueNs() gives 0 when no episode is open.
    if (mSinceNs == 0 || nowNs < dueNs()) return;
    // The span ends at the last event, leaving out the quiet second; 3 client and 2 process
    // refusals print as 5 refused (3 over).
    HB_LOGW(
        "short of descriptors for %lld ms: %zu connection(s) refused (%zu over a client's "
        "bound), %zu idle connection(s) closed to make room, %zu accept(s) without a free "
        "descriptor",
        static_cast<long long>((mLastNs - mSinceNs) / 1000000),
        mCounts[kClientRefused] + mCounts[kProcessRefused], mCounts[kClientRefused],
        mCounts[kIdleClosed], mCounts[kAcceptFailed]);
    // Zero counts make note() log the next event of each kind at once again.
    for (size_t& count : mCounts) count = 0;
    mSinceNs = 0;
}

}  // namespace hostbinder
}  // namespace android
