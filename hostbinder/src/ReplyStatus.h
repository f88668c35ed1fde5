// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Hands the status of each reply a remote binder receives to the observer
// that a program set with binder::setReplyStatusObserverForHost.
#pragma once

#include <binder/Parcel.h>
#include <stdint.h>
#include <utils/Errors.h>

namespace android {
namespace hostbinder {

// After transact(code, data, reply, flags) returned `result`; leaves the
// reply's read position where it was.
void reportReplyStatus(uint32_t code, status_t result, const Parcel* reply, uint32_t flags);

}  // namespace hostbinder
}  // namespace android
