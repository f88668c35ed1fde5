// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The callback registry: handles, records, free records and the live list
// behind one type. The library's one instance is callback_list, guarded by
// api_lock; what is said here to be under the lock is under that one.
//
// Invariants, under the lock:
// - mHandles[h] is the record registered with handle h, or null once it was
//   removed. Handles are given out in order and never twice: the vector only
//   grows, and its slots never move.
// - Every record ever made lives in a slab, and slabs are never freed: slab
//   i holds kFirstSlab << i records. A record is in exactly one of three
//   places: the live list (registered), the free list (removed, for a later
//   registration to reuse), or the rest of the last slab, never taken yet.
// - The live list holds the registered records in handle order, so that
//   dispatch and lookups never walk removed slots; mNamed counts the ones
//   whose name is not null (those keep the listener).
//
// Without the lock:
// - The slab table is only ever appended to, each slab published with a
//   release store: any thread, and a fork's child handler, may walk it. An
//   address in a slab at a record's offset is one of the library's records,
//   which is how value reads tell them from records that callers built.
// - A record's last_value and its numbers change only in store(), under a
//   sequence lock (`seq`, odd while a dispatch writes), so that any thread
//   reads a set that belongs together.
#pragma once

#include <kivc/kivc.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <utils/Vector.h>

#include <atomic>
#include <limits>

#include "kivText.h"

namespace kivc {

struct Registration {
    thermal_cb_params params{};
    // The numbers of the last value dispatched here, and the last_value
    // pointer that dispatch stored with them.
    std::atomic<uint32_t> seq{0};
    std::atomic<char*> stored{nullptr};
    std::atomic<int> number{-1};
    std::atomic<double> real{std::numeric_limits<double>::quiet_NaN()};
    // The registry's, under the lock.
    Registration* nextFree = nullptr;
    Registration* prevLive = nullptr;
    Registration* nextLive = nullptr;
    bool named = false;  // counted in mNamed
};

// What thermal_client_get_int and _get_float convert: the text, or (for a
// library record whose last_value is still the pointer dispatch stored) the
// numbers taken then.
struct ValueRead {
    const char* text = nullptr;
    bool numbers = false;
    int number = -1;
    double real = std::numeric_limits<double>::quiet_NaN();
};

class CallbackRegistry {
public:
    CallbackRegistry() = default;
    CallbackRegistry(const CallbackRegistry&) = delete;
    CallbackRegistry& operator=(const CallbackRegistry&) = delete;

    // The new registration's handle, or a negative status when there is no
    // room for it (then nothing is registered).
    ssize_t add(const char* name, thermal_client_cb callback, const char* alt_name);
    // Empties the handle's slot; false when no registration ever had it.
    bool remove(int handle);
    // The first registration whose name is `name`, or null.
    thermal_cb_params* find(const char* name) const;
    // The registration in the lowest occupied slot, or null.
    const thermal_cb_params* lowest() const {
        return mFirst != nullptr ? &mFirst->params : nullptr;
    }
    bool anyNamed() const { return mNamed != 0; }

    // The first registration with a name that takes an event keyed `key`.
    Registration* taker(const char* key) const {
        for (Registration* r = mFirst; r != nullptr; r = r->nextLive) {
            if (r->params.name != nullptr && keyMatches(r->params, key)) return r;
        }
        return nullptr;
    }
    // Gives `r` the value of an event dispatched to it.
    static void store(Registration* r, char* value, int number, double real) {
        const uint32_t seq = r->seq.load(std::memory_order_relaxed);
        r->seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        r->stored.store(value, std::memory_order_relaxed);
        r->number.store(number, std::memory_order_relaxed);
        r->real.store(real, std::memory_order_relaxed);
        __atomic_store_n(&r->params.last_value, value, __ATOMIC_RELAXED);
        r->seq.store(seq + 2, std::memory_order_release);
    }

    // Without the lock: what a value read of `params` converts. The record
    // whose callback runs on this thread (`dispatching`) is read from its
    // text, which the callback may have rewritten. REQUIRES: params non-null.
    static ValueRead read(thermal_cb_params* params, const thermal_cb_params* dispatching);

    // In a fork's child handler: a record that a dispatch of the parent was
    // writing would stay odd for good. It is made whole, with no numbers, so
    // that reads take its text.
    static void settleAfterFork();

private:
    static constexpr size_t kFirstSlab = 16;
    static constexpr int kSlabs = 24;
    static size_t slabSize(int i) { return kFirstSlab << i; }
    // The library's record at `params`, or null for any other address.
    static Registration* libraryRecord(const thermal_cb_params* params);

    Registration* make(const char* name, thermal_client_cb callback, const char* alt_name);
    void link(Registration* r);
    void unlink(Registration* r);
    void release(Registration* r);

    static std::atomic<Registration*> sSlabs[kSlabs];

    android::Vector<thermal_cb_params*> mHandles;
    int mSlabsUsed = 0;
    size_t mSlabTaken = 0;  // records taken from the last slab
    Registration* mFree = nullptr;
    Registration* mFirst = nullptr;  // the live list
    Registration* mLast = nullptr;
    size_t mNamed = 0;
};

}  // namespace kivc
