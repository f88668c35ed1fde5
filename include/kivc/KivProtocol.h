// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The daemon's binder protocol as both ends know it: the name it registers
// under, which is also the interface token at the head of every request, and
// its four transaction codes.
#pragma once

#include <stdint.h>

namespace kivc {

constexpr char kServiceName[] = "kivd";

enum Transaction : uint32_t {
    kAdminTransaction = 1,
    kGetPropertyTransaction = 2,
    kSetPropertyTransaction = 3,  // one-way
    kOpenTransaction = 4,
};

}  // namespace kivc
