// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Transaction codes that BBinder answers itself, outside the range of call
// codes (FIRST_CALL_TRANSACTION..LAST_CALL_TRANSACTION).
#pragma once

#include <stdint.h>

namespace android {
namespace hostbinder {

constexpr uint32_t packChars(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

constexpr uint32_t kPingTransaction = packChars('_', 'P', 'N', 'G');
constexpr uint32_t kInterfaceTransaction = packChars('_', 'N', 'T', 'F');

}  // namespace hostbinder
}  // namespace android
