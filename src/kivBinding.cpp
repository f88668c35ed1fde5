// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "kivBinding.h"

#include <utils/Mutex.h>

#include <new>
#include <utility>

#include "kivFork.h"

using android::Mutex;
using android::sp;

namespace kivc {

Binding::Binding(const sp<IKivService>& service)
    : mService(service),
      mBinder(android::IInterface::asBinder(service)),
      mLocal(mBinder != nullptr &&
             mBinder->queryLocalInterface(IKivService::descriptor) != nullptr) {}

namespace {

// One cache line each, so that calls on different threads write different
// lines. Beyond this many calls at once, calls take strong references.
struct alignas(64) Slot {
    std::atomic<const Binding*> binding{nullptr};
};
constexpr size_t kSlots = 64;
Slot slots[kSlots];

// The slot where this thread's search for a free one starts.
size_t homeSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t home = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return home;
}

std::atomic<const Binding*>* claimSlot(const Binding* binding) {
    const size_t home = homeSlot();
    for (size_t i = 0; i < kSlots; ++i) {
        std::atomic<const Binding*>& slot = slots[(home + i) % kSlots].binding;
        const Binding* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, binding, std::memory_order_seq_cst)) {
            return &slot;
        }
    }
    return nullptr;
}

bool announced(const Binding* binding) {
    for (Slot& slot : slots) {
        if (slot.binding.load(std::memory_order_seq_cst) == binding) return true;
    }
    return false;
}

}  // namespace

// The retired bindings not released yet, chained through their own field so
// that retiring allocates nothing. Bindings are released after the lock is
// let go: a release may run a service's destructor.
class RetiredBindings {
public:
    // Adds `binding`, then releases every one that no slot announces.
    void add(sp<Binding> binding) EXCLUDES(mLock) {
        sp<Binding> unheld;
        {
            Mutex::Autolock lock(mLock);
            binding->mNextRetired = std::move(mFirst);
            mFirst = std::move(binding);
            mCount.store(mCount.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
            unheld = takeUnheld();
        }
    }

    // Releases the retired ones that no slot announces, if there are any.
    void releaseUnheld() EXCLUDES(mLock) {
        if (mCount.load(std::memory_order_seq_cst) == 0) return;
        sp<Binding> unheld;
        {
            Mutex::Autolock lock(mLock);
            unheld = takeUnheld();
        }
    }

    // A strong reference to the binding `current` names. A binding is retired
    // only after it was replaced, and retiring waits for this lock: the one
    // found here is not released before the reference is taken.
    sp<Binding> strongCurrent(const std::atomic<Binding*>& current) EXCLUDES(mLock) {
        Mutex::Autolock lock(mLock);
        return current.load(std::memory_order_seq_cst);
    }

    void forgetAfterFork() EXCLUDES(mLock) {
        // A thread of the parent may have held the lock at the fork.
        ::new (static_cast<void*>(&mLock)) Mutex();
        Mutex::Autolock lock(mLock);
        abandon(mFirst);
        mCount.store(0, std::memory_order_relaxed);
    }

private:
    // Unlinks those that no slot announces, and gives them as a chain.
    sp<Binding> takeUnheld() REQUIRES(mLock) {
        sp<Binding> unheld;
        size_t kept = 0;
        sp<Binding>* link = &mFirst;
        while (*link != nullptr) {
            Binding& binding = **link;
            if (announced(&binding)) {
                link = &binding.mNextRetired;
                ++kept;
                continue;
            }
            sp<Binding> taken = std::move(*link);
            *link = std::move(binding.mNextRetired);
            binding.mNextRetired = std::move(unheld);
            unheld = std::move(taken);
        }
        mCount.store(kept, std::memory_order_seq_cst);
        return unheld;
    }

    Mutex mLock;
    sp<Binding> mFirst GUARDED_BY(mLock);
    // How many there are: a call that ends looks here before it takes the lock.
    std::atomic<size_t> mCount{0};
};

namespace {
// Never destroyed: calls on other threads may still end while the process exits.
RetiredBindings& retired = *new RetiredBindings;
}  // namespace

BindingHold::BindingHold(BindingHold&& other) noexcept
    : mSlot(other.mSlot),
      mBinding(other.mBinding),
      mStrong(std::move(other.mStrong)),
      mGeneration(other.mGeneration) {
    other.mSlot = nullptr;
    other.mBinding = nullptr;
}

BindingHold& BindingHold::operator=(BindingHold&& other) noexcept {
    if (this != &other) {
        reset();
        mSlot = other.mSlot;
        mBinding = other.mBinding;
        mStrong = std::move(other.mStrong);
        mGeneration = other.mGeneration;
        other.mSlot = nullptr;
        other.mBinding = nullptr;
    }
    return *this;
}

BindingHold BindingHold::take(const std::atomic<Binding*>& current) {
    BindingHold hold;
    hold.mGeneration = forkGeneration();
    for (;;) {
        Binding* binding = current.load(std::memory_order_seq_cst);
        if (binding == nullptr) return hold;
        std::atomic<const Binding*>* slot = claimSlot(binding);
        if (slot == nullptr) break;
        if (current.load(std::memory_order_seq_cst) == binding) {
            hold.mSlot = slot;
            hold.mBinding = binding;
            return hold;
        }
        // Replaced meanwhile: let go, and take the new one.
        slot->store(nullptr, std::memory_order_seq_cst);
        retired.releaseUnheld();
    }
    // Every slot is taken by other calls.
    hold.mStrong = retired.strongCurrent(current);
    hold.mBinding = hold.mStrong.get();
    return hold;
}

BindingHold BindingHold::of(Binding* binding) {
    BindingHold hold;
    hold.mGeneration = forkGeneration();
    hold.mBinding = binding;
    hold.mSlot = claimSlot(binding);
    if (hold.mSlot == nullptr) hold.mStrong = binding;
    return hold;
}

void BindingHold::reset() {
    if (mBinding == nullptr) return;
    if (mGeneration != forkGeneration()) {
        // Taken by the parent: its slots are forgotten, its references kept.
        if (mStrong != nullptr) abandon(mStrong);
    } else if (mSlot != nullptr) {
        mSlot->store(nullptr, std::memory_order_seq_cst);
        retired.releaseUnheld();
    } else {
        mStrong.clear();
    }
    mSlot = nullptr;
    mBinding = nullptr;
}

void retire(sp<Binding> replaced) {
    if (replaced != nullptr) retired.add(std::move(replaced));
}

void forgetBindingsAfterFork() {
    for (Slot& slot : slots) slot.binding.store(nullptr, std::memory_order_relaxed);
    retired.forgetAfterFork();
}

}  // namespace kivc
