// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The exported functions: binding and the direct calls, the timed-call entry
// point, and the callback registry with its dispatch; the library's globals,
// and their reset in a child made by fork.

#include <android/log.h>
#include <fcntl.h>
#include <kivc/IKivService.h>
#include <kivc/KIVClientThread.h>
#include <kivc/kivc.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utils/Mutex.h>

#include <atomic>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include "kivBinding.h"
#include "kivFork.h"
#include "kivInternal.h"
#include "kivLineBuffer.h"
#include "kivRegistry.h"
#include "kivText.h"
#include "kivThreadState.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define KIV_TSAN 1
#endif
#endif

using android::IBinder;
using android::IInterface;
using android::Mutex;
using android::sp;
using android::String16;
using android::String8;

namespace {

// A plain pthread mutex rather than android::Mutex, for a lock taken by a
// deadline on the monotonic clock; a capability like android::Mutex, so that
// the compiler checks what it guards.
class CAPABILITY("mutex") ApiMutex {
public:
    constexpr ApiMutex() = default;
    void lock() ACQUIRE() { pthread_mutex_lock(&mMutex); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mMutex); }
    bool tryLock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mMutex) == 0; }
    // By `deadline` (CLOCK_MONOTONIC); true when had.
    bool lockBy(const timespec& deadline) TRY_ACQUIRE(true) {
#if defined(KIV_TSAN)
        // ThreadSanitizer does not intercept pthread_mutex_clocklock: tell it.
        __tsan_mutex_pre_lock(&mMutex, __tsan_mutex_try_lock);
#endif
#if defined(__BIONIC__) && __ANDROID_API__ < 30
        int rc = pthread_mutex_timedlock_monotonic_np(&mMutex, &deadline);
#else
        int rc = pthread_mutex_clocklock(&mMutex, CLOCK_MONOTONIC, &deadline);
#endif
#if defined(KIV_TSAN)
        __tsan_mutex_post_lock(
            &mMutex,
            rc == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
            0);
#endif
        return rc == 0;
    }
    // In a child of fork, where a thread of the parent may have held it.
    void reinitialise() { pthread_mutex_init(&mMutex, nullptr); }
    // For a caller that knows its thread holds it.
    void assertHeld() ASSERT_CAPABILITY(this) {}

private:
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace

// Serialises the timed calls and every access to the registry.
static ApiMutex api_lock;
// Guards changes of the binding: at most one lookup at a time, never
// api_lock, so that the worker and the listener can bind while api_lock is
// held. Calls find the bound proxy without it (bound_service).
static Mutex bind_lock;
// The proxy kept, with its binder; replaced ones are retired (kivBinding.h).
static sp<kivc::Binding> cached_service GUARDED_BY(bind_lock);
static sp<KIVClientThread> listener_thread GUARDED_BY(api_lock);
static sp<KIVClientThread> exec_thread GUARDED_BY(api_lock);
static kivc::CallbackRegistry callback_list GUARDED_BY(api_lock);
static bool service_bound GUARDED_BY(bind_lock);
// cached_service while service_bound, else null; written under bind_lock.
static std::atomic<kivc::Binding*> bound_service{nullptr};

namespace {

class SCOPED_CAPABILITY ApiLock {
public:
    ApiLock() ACQUIRE(api_lock) { api_lock.lock(); }
    ~ApiLock() RELEASE() { api_lock.unlock(); }
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;
};

// --- Fork (see kivFork.h) ------------------------------------------------------

// The fork generation that the globals belong to.
std::atomic<uint32_t> globals_generation{0};
// Set while a thread of a child resets them.
std::atomic_flag resetting = ATOMIC_FLAG_INIT;

void onForkChild() {
    kivc::closeTrackedForFork();
    kivc::CallbackRegistry::settleAfterFork();
    // A reset that a thread of the parent had under way never ends here.
    resetting.clear(std::memory_order_relaxed);
    kivc::countFork();
}

const bool kForkHandlerInstalled = pthread_atfork(nullptr, nullptr, onForkChild) == 0;

// The globals made this process's own, in its first call into the library
// after a fork. The parent's locks are made anew first, since a thread of
// the parent may have held them; then the parent's binding, listener and
// worker are abandoned unused.
void resetAfterFork() {
    // Another thread of this child resets: wait for it, it takes no lock.
    while (resetting.test_and_set(std::memory_order_acquire)) sched_yield();
    const uint32_t generation = kivc::forkGeneration();
    if (globals_generation.load(std::memory_order_relaxed) != generation) {
        api_lock.reinitialise();
        ::new (static_cast<void*>(&bind_lock)) Mutex();
        {
            ApiLock lock;
            kivc::abandon(listener_thread);
            kivc::abandon(exec_thread);
        }
        {
            Mutex::Autolock lock(bind_lock);
            kivc::forgetBindingsAfterFork();
            bound_service.store(nullptr, std::memory_order_relaxed);
            kivc::abandon(cached_service);
            service_bound = false;
        }
        globals_generation.store(generation, std::memory_order_release);
    }
    resetting.clear(std::memory_order_release);
}

inline void afterFork() {
    if (__builtin_expect(
            globals_generation.load(std::memory_order_acquire) != kivc::forkGeneration(), 0)) {
        resetAfterFork();
    }
}

// --- Text arguments --------------------------------------------------------------

struct TextArg {
    const char* what;
    const char* text;
};

// Logs the first argument that is not valid UTF-8. REQUIRES: none is null.
bool textsValid(const char* function, std::initializer_list<TextArg> args) {
    for (const TextArg& arg : args) {
        if (!kivc::validUtf8(arg.text)) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "%s: %s is not valid UTF-8",
                                function, arg.what);
            return false;
        }
    }
    return true;
}

}  // namespace

// --- Binding and the direct calls --------------------------------------------

namespace {

// The bound proxy, looked up again when it is stale or its daemon died; held
// for the whole call, whatever other threads do to the binding meanwhile.
// While it is bound and alive no lock is taken: the liveness query is the
// binder layer's, which answers from memory while replies keep coming.
kivc::BindingHold boundService() {
    afterFork();
    kivc::BindingHold bound = kivc::BindingHold::take(bound_service);
    if (bound && bound->alive()) return bound;
    const kivc::Binding* dead = bound.get();
    bound.reset();

    Mutex::Autolock lock(bind_lock);
    // Another caller may have bound a live proxy meanwhile.
    if (service_bound && cached_service.get() != dead && cached_service->alive()) {
        return kivc::BindingHold::of(cached_service.get());
    }
    sp<IKivService> service = KivClient::bind();
    sp<kivc::Binding> fresh =
        service != nullptr ? new (std::nothrow) kivc::Binding(service) : nullptr;
    bound_service.store(fresh.get(), std::memory_order_seq_cst);
    // The one held before is released once no call holds it.
    kivc::retire(std::move(cached_service));
    cached_service = fresh;
    service_bound = fresh != nullptr;
    return fresh != nullptr ? kivc::BindingHold::of(fresh.get()) : kivc::BindingHold();
}

bool argumentsPresent(const char* function, std::initializer_list<const void*> args) {
    for (const void* arg : args) {
        if (arg == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "%s: null argument", function);
            return false;
        }
    }
    return true;
}

// A reply text into a caller's buffer.
class CallerBuffer final : public kivc::ReplyText {
public:
    explicit CallerBuffer(char* out) : mOut(out) {}
    void take(const char16_t* text, size_t length) override {
        kivc::copyAsUtf8(text, length, mOut);
    }

private:
    char* const mOut;
};

// A reply text as a String8, which the worker copies out later.
class ReplyString8 final : public kivc::ReplyText {
public:
    explicit ReplyString8(String8* out) : mOut(out) {}
    void take(const char16_t* text, size_t length) override { *mOut = String8(text, length); }

private:
    String8* const mOut;
};

// A local service's reply text, or -1 when there is none.
int localReply(String16* reply, kivc::ReplyText& out) {
    std::unique_ptr<String16> text(reply);
    if (text == nullptr) return -1;
    out.take(text->string(), text->size());
    return 0;
}

int adminCall(const char* command, kivc::ReplyText& out) {
    kivc::BindingHold bound = boundService();
    if (!bound) return KIV_UNREACHABLE;
    if (!bound->local()) return kiv_proxy_admin(bound->binder(), command, out);
    return localReply(bound->service()->admin(String16(command)), out);
}

int getCall(const char* name, const char* property, kivc::ReplyText& out) {
    kivc::BindingHold bound = boundService();
    if (!bound) return KIV_UNREACHABLE;
    if (!bound->local()) return kiv_proxy_get(bound->binder(), name, property, out);
    return localReply(bound->service()->get_property(String16(name), String16(property)), out);
}

}  // namespace

extern "C" int kiv_bind(void) { return boundService() ? 0 : -1; }

extern "C" void kiv_unbind(void) {
    afterFork();
    Mutex::Autolock lock(bind_lock);
    service_bound = false;
    bound_service.store(nullptr, std::memory_order_seq_cst);
}

int kiv_admin_text(const char* command, String8* reply) {
    ReplyString8 out(reply);
    return adminCall(command, out);
}

int kiv_get_text(const char* name, const char* property, String8* value) {
    ReplyString8 out(value);
    return getCall(name, property, out);
}

int kiv_open_event_pipe(int* fd) {
    kivc::BindingHold bound = boundService();
    if (!bound) return KIV_UNREACHABLE;
    *fd = kiv_proxy_open_for_library(*bound.get(), "*", 0777);
    return *fd >= 0 ? 0 : -1;
}

int kiv_set_text(const char* name, const char* property, const char* value) {
    kivc::BindingHold bound = boundService();
    if (!bound) return KIV_UNREACHABLE;
    if (!bound->local()) {
        kiv_proxy_set(bound->binder(), name, property, value);
    } else {
        bound->service()->set_property(String16(name), String16(property), String16(value));
    }
    return 0;
}

extern "C" int kiv_admin(const char* command, char* reply) {
    if (!argumentsPresent("kiv_admin", {command, reply})) return -1;
    if (!textsValid("kiv_admin", {{"command", command}})) return -1;
    CallerBuffer out(reply);
    return adminCall(command, out);
}

extern "C" int kiv_get(const char* name, const char* property, char* value) {
    if (!argumentsPresent("kiv_get", {name, property, value})) return -1;
    if (!textsValid("kiv_get", {{"name", name}, {"property", property}})) return -1;
    CallerBuffer out(value);
    return getCall(name, property, out);
}

extern "C" int kiv_set(const char* name, const char* property, const char* value) {
    if (!argumentsPresent("kiv_set", {name, property, value})) return -1;
    if (!textsValid("kiv_set", {{"name", name}, {"property", property}, {"value", value}})) {
        return -1;
    }
    return kiv_set_text(name, property, value);
}

extern "C" int kiv_open(const char* name, int mode) {
    if (!argumentsPresent("kiv_open", {name})) return -1;
    if (!textsValid("kiv_open", {{"name", name}})) return -1;
    kivc::BindingHold bound = boundService();
    if (!bound) return KIV_UNREACHABLE;
    int fd = !bound->local() ? kiv_proxy_open(bound->binder(), name, mode)
                             : bound->service()->open(String16(name), mode);
    if (fd == KIV_UNREACHABLE) {
        // 11 means "unreachable" to every caller: never hand it out as a descriptor.
        int moved = fcntl(fd, F_DUPFD, KIV_UNREACHABLE + 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

extern "C" int kiv_dump(int, const char*) { return 0; }

// --- Timed calls --------------------------------------------------------------

namespace {

// api_lock: at once for a call without a limit, otherwise by `deadline` and
// with time left over, which goes to `timeout_ns`. True when held.
bool takeApiLock(int32_t timeout_ms, const timespec& deadline, int64_t* timeout_ns)
    TRY_ACQUIRE(true, api_lock) {
    if (timeout_ms == 0) return api_lock.tryLock();
    if (!api_lock.lockBy(deadline)) return false;
    *timeout_ns = kiv_nanos_until(deadline);
    if (*timeout_ns > 0) return true;
    api_lock.unlock();
    return false;
}

}  // namespace

extern "C" int32_t kiv_exec(int32_t op, const char* name, const char* property, char* value,
                            int32_t timeout_ms) {
    afterFork();
    if (timeout_ms < 0) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "kiv_exec: negative timeout %d",
                            timeout_ms);
        return -1;
    }
    bool valid = true;
    switch (op) {
        case KIV_OP_ADMIN:
            valid = argumentsPresent("kiv_exec", {name, value}) &&
                    textsValid("kiv_exec", {{"command", name}});
            break;
        case KIV_OP_GET:
            valid = argumentsPresent("kiv_exec", {name, property, value}) &&
                    textsValid("kiv_exec", {{"name", name}, {"property", property}});
            break;
        case KIV_OP_SET:
            valid =
                argumentsPresent("kiv_exec", {name, property, value}) &&
                textsValid("kiv_exec", {{"name", name}, {"property", property}, {"value", value}});
            break;
        default:
            break;
    }
    if (!valid) return -1;

    // The caller's deadline covers the wait for the lock too: a slow callback
    // or another timed call may hold it for long.
    int64_t timeout_ns = int64_t{timeout_ms} * 1000000;
    timespec deadline = kiv_deadline_after(timeout_ns);
    if (!takeApiLock(timeout_ms, deadline, &timeout_ns)) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG,
                            "kiv_exec: the library lock was not free in time, no call made");
        if (op == KIV_OP_ADMIN || op == KIV_OP_GET) memcpy(value, "NAN", 4);
        return op == KIV_OP_SET ? -1 : 0;
    }

    if (exec_thread == nullptr) exec_thread = new (std::nothrow) KIVClientThread();
    if (exec_thread == nullptr) {
        api_lock.unlock();
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "Out of memory!");
        return -1;
    }
    kiv_transact_t transact{name, property, value, op, 0};
    exec_thread->exec(&transact, timeout_ns);
    api_lock.unlock();
    return transact.result;
}

// --- Callback registry and dispatch -------------------------------------------

namespace {

// Starts the listener unless one runs, named after the lowest occupied slot;
// a listener that is stopping but has not ended yet is taken over instead.
void startListenerLocked() REQUIRES(api_lock) {
    const thermal_cb_params* first = callback_list.lowest();
    if (first == nullptr) return;
    if (listener_thread != nullptr && KivThreadState::of(*listener_thread).takeOver()) return;
    const char* thread_name = first->name != nullptr ? first->name : "KIVClientThread";
    listener_thread = new (std::nothrow) KIVClientThread();
    if (listener_thread != nullptr) KivThreadState::of(*listener_thread).listen(thread_name);
}

// How long a removal waits for the listener to end; only a listener inside a
// call to a daemon that does not answer takes longer, and it ends by itself.
constexpr int kListenerEndWaitMs = 200;

// Waited for without api_lock, which the listener may need for a line it has
// read. A listener still inside a call to a daemon that does not answer
// stays behind: it ends once the call returns, unless a registration takes
// it over first.
void awaitStopped(const sp<KIVClientThread>& stopping) EXCLUDES(api_lock) {
    if (stopping == nullptr || !KivThreadState::of(*stopping).awaitEnd(kListenerEndWaitMs)) return;
    ApiLock lock;
    // An ended listener never listens again: a registration makes a new one.
    if (listener_thread == stopping) listener_thread = nullptr;
}

// A dispatch's hold of api_lock. The lines of one read share it, and so do
// the registry calls that their callbacks make, which find it as current():
// a callback runs inside the hold, and a call that took the lock again would
// wait for its own thread for good.
class SCOPED_CAPABILITY DispatchHold {
public:
    // `listener`: the listener whose read is dispatched, or null.
    explicit DispatchHold(const KIVClientThread* listener) ACQUIRE(api_lock);
    ~DispatchHold() RELEASE();
    DispatchHold(const DispatchHold&) = delete;
    DispatchHold& operator=(const DispatchHold&) = delete;

    // This thread's hold, or null.
    static DispatchHold* current();
    // The record whose callback runs on this thread, or null.
    static const thermal_cb_params* dispatching();

    // Hands a line cut into `key` and `value` to the first registration that
    // takes the key.
    void dispatch(char* key, char* value) REQUIRES(api_lock);
    // A callback's removal began to stop `listener`: it is waited for once
    // the hold ends, unless it is the listener whose read this is, which ends
    // by itself as soon as its dispatch returns.
    void awaitAfterHold(const sp<KIVClientThread>& listener);

private:
    const KIVClientThread* const mListener;
    const thermal_cb_params* mCurrent = nullptr;
    sp<KIVClientThread> mStopping;
};

thread_local DispatchHold* current_hold = nullptr;

DispatchHold::DispatchHold(const KIVClientThread* listener) : mListener(listener) {
    afterFork();
    api_lock.lock();
    current_hold = this;
}

DispatchHold::~DispatchHold() {
    current_hold = nullptr;
    api_lock.unlock();
    if (mStopping != nullptr) awaitStopped(mStopping);
}

DispatchHold* DispatchHold::current() { return current_hold; }

const thermal_cb_params* DispatchHold::dispatching() {
    return current_hold != nullptr ? current_hold->mCurrent : nullptr;
}

__attribute__((always_inline)) inline void DispatchHold::dispatch(char* key, char* value) {
    kivc::Registration* registration = callback_list.taker(key);
    if (registration == nullptr) return;
    int number;
    double real;
    if (kivc::plainNumber(value, &number)) {
        real = number;
    } else {
        number = atoi(value);
        real = atof(value);
    }
    kivc::CallbackRegistry::store(registration, value, number, real);
    thermal_cb_params* p = &registration->params;
    if (p->callback == nullptr) return;
    // A callback may dispatch a line of its own: its record is the current
    // one again once that returns.
    const thermal_cb_params* outer = mCurrent;
    mCurrent = p;
    p->callback(number, value, key);
    mCurrent = outer;
}

void DispatchHold::awaitAfterHold(const sp<KIVClientThread>& listener) {
    if (listener != nullptr && listener.get() != mListener) mStopping = listener;
}

// Empties the handle's slot; the listener that this removal began to stop,
// which the caller waits for once it has let go of api_lock, or null.
sp<KIVClientThread> removeLocked(int handle) REQUIRES(api_lock) {
    if (!callback_list.remove(handle)) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG,
                            "thermal_client_unregister_callback: no registration %d", handle);
        return nullptr;
    }
    if (callback_list.anyNamed()) {
        // A child of fork has no listener until it registers or removes.
        startListenerLocked();
        return nullptr;
    }
    if (listener_thread == nullptr || !KivThreadState::of(*listener_thread).beginStop()) {
        return nullptr;
    }
    __android_log_print(ANDROID_LOG_WARN, KIV_LOG_TAG, "Stopping thread...");
    return listener_thread;
}

// Cuts `line` at its first "=": the value behind it, or null (logged) when
// there is none, the line then unchanged.
char* cutAtEquals(char* line) {
    char* equals = strchr(line, '=');
    if (equals == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "value is null!");
        return nullptr;
    }
    *equals = '\0';
    return equals + 1;
}

// The listener's message, for a line too long to keep.
__attribute__((noinline, cold)) void logDropped(size_t length, size_t limit) {
    __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                        "threadLoop: dropped a line of %zu bytes (the limit is %zu)", length,
                        limit);
}

}  // namespace

extern "C" int thermal_client_register_callback(const char* name, thermal_client_cb callback,
                                                const char* alt_name) {
    afterFork();
    if (DispatchHold::current() != nullptr) {
        // A callback's dispatch holds api_lock, which a registration would
        // wait for: refused instead.
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG,
                            "thermal_client_register_callback: called from a callback, refused");
        return -1;
    }
    ssize_t handle;
    // Two holds: the record is in the registry before the listener is looked
    // at, and whoever waits for the lock meanwhile (a listener with a line to
    // dispatch, a timed call) goes first, so that neither waits behind the
    // allocation and a thread start in one piece.
    {
        ApiLock lock;
        handle = callback_list.add(name, callback, alt_name);
    }
    {
        ApiLock lock;
        startListenerLocked();
    }
    return static_cast<int>(handle);
}

extern "C" void thermal_client_unregister_callback(int handle) {
    afterFork();
    if (DispatchHold* hold = DispatchHold::current()) {
        // From a callback: carried out in the hold its dispatch has, so that
        // no later line reaches the registration; only the wait for a
        // stopping listener comes after the dispatch.
        api_lock.assertHeld();
        hold->awaitAfterHold(removeLocked(handle));
        return;
    }
    sp<KIVClientThread> stopping;
    {
        ApiLock lock;
        stopping = removeLocked(handle);
    }
    awaitStopped(stopping);
}

extern "C" thermal_cb_params* thermal_client_find(const char* name) {
    if (name == nullptr) return nullptr;
    afterFork();
    if (DispatchHold::current() != nullptr) {
        // From a callback: its dispatch holds api_lock already.
        api_lock.assertHeld();
        return callback_list.find(name);
    }
    ApiLock lock;
    return callback_list.find(name);
}

extern "C" void thermal_client_invoke(char* key_value) {
    if (key_value == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "key_value is null!");
        return;
    }
    char* value = cutAtEquals(key_value);
    if (value == nullptr) return;
    if (DispatchHold* outer = DispatchHold::current()) {
        // From a callback: dispatched in the hold its own dispatch has.
        api_lock.assertHeld();
        outer->dispatch(key_value, value);
        return;
    }
    DispatchHold hold(nullptr);
    hold.dispatch(key_value, value);
}

void kiv_dispatch_read(kivc::LineBuffer& buffer, const std::atomic<bool>& listening,
                       const KIVClientThread* listener) {
    DispatchHold hold(listener);
    kivc::LineBuffer::Reader lines(buffer);
    for (kivc::Line line; lines.next(&line);) {
        if (__builtin_expect(line.text == nullptr, 0)) {
            logDropped(line.dropped, buffer.maxLine());
            continue;
        }
        if (!listening.load(std::memory_order_relaxed)) return;
        if (line.equals == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "value is null!");
            continue;
        }
        *line.equals = '\0';
        hold.dispatch(line.text, line.equals + 1);
    }
}

// Inside a callback, the record being dispatched is read from its text, which
// the callback may have rewritten; elsewhere a library record gives the numbers
// taken at dispatch (its text may lie in a line buffer since reused), unless
// its last_value was pointed elsewhere; any other record is read from its text.
extern "C" int thermal_client_get_int(thermal_cb_params* params) {
    if (params == nullptr) return -1;
    kivc::ValueRead read = kivc::CallbackRegistry::read(params, DispatchHold::dispatching());
    if (read.numbers) return read.number;
    return read.text != nullptr ? atoi(read.text) : -1;
}

extern "C" double thermal_client_get_float(thermal_cb_params* params) {
    if (params == nullptr) return std::numeric_limits<double>::quiet_NaN();
    kivc::ValueRead read = kivc::CallbackRegistry::read(params, DispatchHold::dispatching());
    if (read.numbers) return read.real;
    return read.text != nullptr ? atof(read.text) : std::numeric_limits<double>::quiet_NaN();
}
