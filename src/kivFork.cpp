// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "kivFork.h"

#include <unistd.h>

#include <atomic>
#include <new>

namespace kivc {

namespace {

// Fork handling rests on atomics alone, because a child may inherit a lock that no thread of its
// own will release. Descriptors are claimed in a fixed table, which the child empties and closes;
// a counter marks the fork; and abandoned objects go on a list that nothing here removes from.
std::atomic<uint32_t> fork_generation{0};

// Each entry holds a descriptor plus one, 0 when free: all free at load
// without any code running.
constexpr int kTracked = 16;
std::atomic<int> tracked[kTracked];

struct Abandoned {
    const void* object;
    Abandoned* next;
};
std::atomic<Abandoned*> abandoned{nullptr};

}  // namespace

uint32_t forkGeneration() { return fork_generation.load(std::memory_order_relaxed); }

void trackForFork(int fd) {
    if (fd < 0) return;
    for (auto& entry : tracked) {
        int expected = 0;
        if (entry.compare_exchange_strong(expected, fd + 1)) return;
    }
}

void untrackForFork(int fd) {
    if (fd < 0) return;
    for (auto& entry : tracked) {
        int expected = fd + 1;
        if (entry.compare_exchange_strong(expected, 0)) return;
    }
}

void closeTrackedForFork() {
    for (auto& entry : tracked) {
        // The exchange empties the entry before the close, so an entry is closed once; a value of
        // 8 closes descriptor 7.
        int value = entry.exchange(0);
        if (value != 0) close(value - 1);
    }
}

void countFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void abandon(const void* object) {
    if (object == nullptr) return;
    auto* node = new (std::nothrow) Abandoned{object, abandoned.load(std::memory_order_relaxed)};
    if (node == nullptr) return;
    // A failed exchange writes the current head into node->next, so the empty loop retries with
    // the right link.
    while (!abandoned.compare_exchange_weak(node->next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
}

}  // namespace kivc
