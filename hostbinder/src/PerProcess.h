// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What a forked child must not share with its parent. The child inherits the
// parent's memory but none of its other threads: a lock one of them held
// stays held, a connection stays shared with the parent, and a server's
// epoll set still delivers the parent's requests. So the layer never touches
// inherited state in a child: each object notes the process generation it
// was made in, and a child, whose generation differs, makes fresh ones.
//
// Fork itself waits for nothing of ours: the child handler only bumps the
// generation, and there is no prepare handler.
#pragma once

#include <stdint.h>

#include <atomic>

namespace android {
namespace hostbinder {

// Bumped in the child of every fork.
uint64_t processGeneration();

// Keeps an object of the parent's reachable (leak checkers count it as
// used) and never frees it: destroying it could take an inherited lock or
// close a descriptor number the child has since reused.
void abandon(const void* object);

// One instance per process: the first get() in a process (and the first
// after each fork) makes its own, and the parent's is abandoned unused.
template <typename T>
class PerProcess {
public:
    constexpr PerProcess() = default;

    T& get() {
        const uint64_t generation = processGeneration();
        Box* box = mBox.load(std::memory_order_acquire);
        while (box == nullptr || box->generation != generation) {
            // Threads that race here each make one; the loser's was never
            // seen by anyone and is deleted.
            Box* fresh = new Box(generation);
            if (mBox.compare_exchange_strong(box, fresh, std::memory_order_acq_rel)) {
                if (box != nullptr) abandon(box);
                return fresh->value;
            }
            delete fresh;
        }
        return box->value;
    }

    // This process's instance, or null when it has not made one.
    T* find() {
        Box* box = mBox.load(std::memory_order_acquire);
        return box != nullptr && box->generation == processGeneration() ? &box->value : nullptr;
    }

private:
    struct Box {
        explicit Box(uint64_t g) : generation(g) {}
        const uint64_t generation;
        T value;
    };
    std::atomic<Box*> mBox{nullptr};
};

}  // namespace hostbinder
}  // namespace android
