// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The library and fork. A child made by fork has one thread and a copy of
// everything else of its parent's: locks that other threads of the parent
// held at the fork, the parent's binding, listener and worker, and their
// descriptors. The library never uses those in a child:
// - the child handler (kivAPI.cpp) does only what cannot wait for the
//   child's next call into the library: it closes the descriptors tracked
//   here, settles the registry's records that a dispatch was writing, and
//   counts the fork;
// - that next call resets the library's globals, in one function
//   (resetAfterFork), abandoning the parent's objects unused;
// - a thread object notes the generation it was made in: an inherited one
//   neither waits for its parent's thread nor closes a descriptor number.
//
// The host binder layer leaves open what a child inherits, and so does the
// library with its connections. The read end of an event pipe is different:
// a copy left in a child would keep the daemon writing into a pipe that
// nobody reads once the parent's listener has gone, and a removal in the
// parent would no longer end the pipe for the daemon. So the pipe, and the
// listener's stop descriptor with it, are closed in the child at once, before
// the child's own code can reuse their numbers.
#pragma once

#include <stdint.h>
#include <utils/StrongPointer.h>

#include <new>

namespace kivc {

// The forks this process descends from since the library was loaded.
uint32_t forkGeneration();

// Descriptors that a child closes at once: tracked while open, untracked
// before they are closed. A few are enough (a listener's pipe and stop
// descriptor, a stopping listener's); any beyond stay open in a child, which
// costs it nothing but the descriptor.
void trackForFork(int fd);
void untrackForFork(int fd);

// In the child handler, where only close and atomic stores are safe: closes
// the tracked descriptors, and counts the fork.
void closeTrackedForFork();
void countFork();

// Keeps an object of the parent's reachable (leak checkers count it as
// used) and never frees it: destroying it could take an inherited lock, send
// on the parent's connection, or close a number the child has reused.
void abandon(const void* object);

// Drops a reference without releasing it: the object, and whatever it holds
// of the parent's, stays as it is for good.
template <typename T>
void abandon(android::sp<T>& ref) {
    abandon(static_cast<const void*>(ref.get()));
    ::new (static_cast<void*>(&ref)) android::sp<T>();
}

}  // namespace kivc
