// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The bound proxy as calls find it: without a lock, and kept for the whole
// call however the binding changes meanwhile.
//
// A call announces the binding it takes in a slot of its own (one atomic
// exchange on a cache line that no other thread writes while it calls), then
// checks that the binding is still the current one. A binding that is
// replaced is retired: released at once when no slot announces it, else by
// the last call that announced it, as that call ends. Announcing and then
// checking, against replacing and then looking at the slots, means that
// either the call sees the new binding or the retirement sees the call.
// With more calls at once than there are slots, a call takes a strong
// reference instead, under the lock that retirement takes.
#pragma once

#include <binder/IBinder.h>
#include <kivc/IKivService.h>
#include <stdint.h>
#include <utils/RefBase.h>

#include <atomic>

namespace kivc {

// A proxy bound to the daemon, with what a call asks of it.
class Binding : public android::RefBase {
public:
    explicit Binding(const android::sp<IKivService>& service);

    IKivService* service() const { return mService.get(); }
    // The service's binder; null for one that gives none.
    android::IBinder* binder() const { return mBinder.get(); }
    // The service object lives in this process, and takes calls through its
    // virtual operations; otherwise it is the library's own proxy.
    bool local() const { return mLocal; }
    // The liveness query.
    bool alive() const { return mBinder != nullptr && mBinder->isBinderAlive(); }

private:
    friend class RetiredBindings;

    const android::sp<IKivService> mService;
    const android::sp<android::IBinder> mBinder;
    const bool mLocal;
    // The next retired binding, while this one is retired.
    android::sp<Binding> mNextRetired;
};

// A call's hold on a binding: while it lives, the binding is not released.
class BindingHold {
public:
    BindingHold() = default;
    BindingHold(BindingHold&& other) noexcept;
    BindingHold& operator=(BindingHold&& other) noexcept;
    ~BindingHold() { reset(); }

    // The binding that `current` names now, held; empty when it names none.
    static BindingHold take(const std::atomic<Binding*>& current);
    // `binding`, which the caller keeps from being retired meanwhile.
    static BindingHold of(Binding* binding);

    const Binding* get() const { return mBinding; }
    const Binding* operator->() const { return mBinding; }
    explicit operator bool() const { return mBinding != nullptr; }
    void reset();

private:
    std::atomic<const Binding*>* mSlot = nullptr;  // announcing mBinding, or null
    const Binding* mBinding = nullptr;
    android::sp<Binding> mStrong;  // when no slot was free
    uint32_t mGeneration = 0;      // the fork generation it was taken in
};

// Releases `replaced`, which no current binding names any more, once no hold
// has it.
void retire(android::sp<Binding> replaced);

// In a child of fork, before anything else here: the parent's holds and
// retired bindings are forgotten, never released.
void forgetBindingsAfterFork();

}  // namespace kivc
