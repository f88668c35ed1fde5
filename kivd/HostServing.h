// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What kivd asks of the host binder layer's server that a device's binder
// does not offer: how many threads serve, and which client process calls.
// Host only, like ServiceDirectory.h.
#pragma once

#include <cstddef>

#include "EventHub.h"

namespace kivd {

// How many transactions can run at once; 0 when no thread serves.
size_t servingThreads();
// The client process whose transaction runs on this thread.
PipeOwner callingProcess();

}  // namespace kivd
