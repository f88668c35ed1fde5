// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "kivRegistry.h"

#include <sched.h>
#include <string.h>
#include <utils/Errors.h>

#include <new>

namespace kivc {

// Registers a callback by taking a record from the free list or the newest slab, giving it a
// handle and appending it to the live list; removal unlinks the record, frees it for reuse and
// leaves its slot null. These paths and find() work on plain members, so they need the registry's
// lock. read() and settleAfterFork() take no lock: they reach records through the atomic slab
// table and use each record's sequence count to tell settled values from half-written ones. The
// cast back to Registration in remove() relies on the offset asserted here.
static_assert(offsetof(Registration, params) == 0, "records are handed out as thermal_cb_params*");

// Static storage starts out null and entries are filled from index 0 without gaps, so the walks
// below stop at the first null.
std::atomic<Registration*> CallbackRegistry::sSlabs[kSlabs];

ssize_t CallbackRegistry::add(const char* name, thermal_client_cb callback, const char* alt_name) {
    Registration* r = make(name, callback, alt_name);
    if (r == nullptr) return android::NO_MEMORY;
    const ssize_t handle = mHandles.add(&r->params);
    if (handle < 0) {
        // The record was never linked, so putting it on the free list undoes everything make()
        // did.
        release(r);
    } else {
        link(r);
    }
    return handle;
}

bool CallbackRegistry::remove(int handle) {
    // The sign is tested before the cast, which would turn -1 into a huge index. Removing a handle
    // twice still returns true.
    if (handle < 0 || static_cast<size_t>(handle) >= mHandles.size()) return false;
    thermal_cb_params*& slot = mHandles.editItemAt(handle);
    if (slot != nullptr) {
        auto* r = reinterpret_cast<Registration*>(slot);
        unlink(r);
        release(r);
    }
    slot = nullptr;
    return true;
}

thermal_cb_params* CallbackRegistry::find(const char* name) const {
    for (Registration* r = mFirst; r != nullptr; r = r->nextLive) {
        if (r->params.name != nullptr && strcmp(r->params.name, name) == 0) return &r->params;
    }
    return nullptr;
}

Registration* CallbackRegistry::make(const char* name, thermal_client_cb callback,
                                     const char* alt_name) {
    Registration* r = mFree;
    if (r != nullptr) {
        mFree = r->nextFree;
    } else {
        // Slabs hold 16, 32, 64 and so on: with one slab in use and 16 records taken, the next
        // call allocates 32. Testing for zero slabs first keeps slabSize() from shifting by -1.
        if (mSlabsUsed == 0 || mSlabTaken == slabSize(mSlabsUsed - 1)) {
            if (mSlabsUsed == kSlabs) return nullptr;
            Registration* slab = new (std::nothrow) Registration[slabSize(mSlabsUsed)];
            if (slab == nullptr) return nullptr;
            sSlabs[mSlabsUsed].store(slab, std::memory_order_release);
            ++mSlabsUsed;
            mSlabTaken = 0;
        }
        r = &sSlabs[mSlabsUsed - 1].load(std::memory_order_relaxed)[mSlabTaken++];
    }
    r->params = {name, callback, alt_name, nullptr};
    // With `stored` null, read() can't match it to a text, so a reused record doesn't serve its
    // former numbers.
    r->stored.store(nullptr, std::memory_order_relaxed);
    r->number.store(-1, std::memory_order_relaxed);
    r->real.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
    r->nextFree = nullptr;
    r->prevLive = nullptr;
    r->nextLive = nullptr;
    return r;
}

// A new handle is always the highest: its record goes last.
void CallbackRegistry::link(Registration* r) {
    r->prevLive = mLast;
    r->nextLive = nullptr;
    if (mLast != nullptr) {
        mLast->nextLive = r;
    } else {
        mFirst = r;
    }
    mLast = r;
    // Remembered here so that unlink() lowers mNamed exactly when this raised it, even if
    // params.name has changed in between.
    r->named = r->params.name != nullptr;
    if (r->named) ++mNamed;
}

void CallbackRegistry::unlink(Registration* r) {
    if (r->prevLive != nullptr) {
        r->prevLive->nextLive = r->nextLive;
    } else {
        mFirst = r->nextLive;
    }
    if (r->nextLive != nullptr) {
        r->nextLive->prevLive = r->prevLive;
    } else {
        mLast = r->prevLive;
    }
    r->prevLive = r->nextLive = nullptr;
    if (r->named) --mNamed;
    r->named = false;
}

void CallbackRegistry::release(Registration* r) {
    r->nextFree = mFree;
    mFree = r;
}

Registration* CallbackRegistry::libraryRecord(const thermal_cb_params* params) {
    const auto address = reinterpret_cast<uintptr_t>(params);
    for (int i = 0; i < kSlabs; ++i) {
        Registration* slab = sSlabs[i].load(std::memory_order_acquire);
        if (slab == nullptr) break;
        const auto base = reinterpret_cast<uintptr_t>(slab);
        const uintptr_t bytes = slabSize(i) * sizeof(Registration);
        // The first test keeps the subtraction from wrapping; the remainder test rejects addresses
        // inside a record.
        if (address >= base && address - base < bytes &&
            (address - base) % sizeof(Registration) == 0) {
            return slab + (address - base) / sizeof(Registration);
        }
    }
    return nullptr;
}

ValueRead CallbackRegistry::read(thermal_cb_params* params, const thermal_cb_params* dispatching) {
    ValueRead read;
    Registration* r = params != dispatching ? libraryRecord(params) : nullptr;
    if (r == nullptr) {
        read.text = params->last_value;
        return read;
    }
    for (;;) {
        const uint32_t before = r->seq.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            sched_yield();
            continue;
        }
        char* text = __atomic_load_n(&params->last_value, __ATOMIC_RELAXED);
        char* stored = r->stored.load(std::memory_order_relaxed);
        const int number = r->number.load(std::memory_order_relaxed);
        const double real = r->real.load(std::memory_order_relaxed);
        // Keeps the four loads above ahead of the second look at `seq`. If a dispatch moved it
        // from 4 to 6 meanwhile, the set may be mixed and is read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (r->seq.load(std::memory_order_relaxed) != before) continue;
        // Compares pointers, not characters: a text rewritten in place still yields the stored
        // numbers.
        if (text != nullptr && text == stored) {
            read.numbers = true;
            read.number = number;
            read.real = real;
        } else {
            // Pointed elsewhere by the caller since the last dispatch.
            read.text = text;
        }
        return read;
    }
}

// Atomic stores only: this runs in the fork handler.
void CallbackRegistry::settleAfterFork() {
    for (int i = 0; i < kSlabs; ++i) {
        Registration* slab = sSlabs[i].load(std::memory_order_relaxed);
        if (slab == nullptr) break;
        for (size_t j = 0; j < slabSize(i); ++j) {
            Registration& r = slab[j];
            const uint32_t seq = r.seq.load(std::memory_order_relaxed);
            if ((seq & 1) == 0) continue;
            // Cleared before the count turns even, say from 7 to 8: a reader that sees 8 also sees
            // the null and takes the text.
            r.stored.store(nullptr, std::memory_order_relaxed);
            r.seq.store(seq + 1, std::memory_order_release);
        }
    }
}

}  // namespace kivc
