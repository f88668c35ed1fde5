// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What kivd asks of the host binder layer's server that a device's binder
// does not offer: how many threads serve, which client process calls, and
// room for a pipe kept for it among the descriptors the server shares out
// to its clients. Host only, like ServiceDirectory.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "EventHub.h"

namespace kivd {

// How many transactions can run at once; 0 when no thread serves.
size_t servingThreads();
// The client process whose transaction runs on this thread.
PipeOwner callingProcess();
// Room for one descriptor kept for that process while the result lives;
// null, with `*why` saying why, when there is none.
std::shared_ptr<void> holdDescriptorForCaller(std::string* why);

}  // namespace kivd
