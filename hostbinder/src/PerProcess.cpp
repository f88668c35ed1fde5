// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "PerProcess.h"

#include <pthread.h>

namespace android {
namespace hostbinder {

namespace {

std::atomic<uint64_t> gGeneration{0};

// Runs in the child with one thread: only what is async-signal-safe.
void onForkChild() { gGeneration.fetch_add(1, std::memory_order_relaxed); }

// At load, before anything of the layer exists that a fork could copy.
[[maybe_unused]] const int gForkHandler = pthread_atfork(nullptr, nullptr, onForkChild);

struct Abandoned {
    const void* object;
    Abandoned* next;
};

std::atomic<Abandoned*> gAbandoned{nullptr};

}  // namespace

uint64_t processGeneration() { return gGeneration.load(std::memory_order_relaxed); }

void abandon(const void* object) {
    Abandoned* node = new Abandoned{object, gAbandoned.load(std::memory_order_relaxed)};
    while (!gAbandoned.compare_exchange_weak(node->next, node, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
}

}  // namespace hostbinder
}  // namespace android
