// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The exported functions: binding and the direct calls, the timed-call entry
// point, and the callback registry with its dispatch.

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
#include <utils/Vector.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include "kivInternal.h"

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
// Guards the binding: at most one lookup at a time, never api_lock, so that
// the worker and the listener can bind while api_lock is held.
static Mutex bind_lock;
static sp<IKivService> cached_service GUARDED_BY(bind_lock);
static sp<KIVClientThread> listener_thread GUARDED_BY(api_lock);
static sp<KIVClientThread> exec_thread GUARDED_BY(api_lock);
static android::Vector<thermal_cb_params*> callback_list GUARDED_BY(api_lock);
static bool service_bound GUARDED_BY(bind_lock);

namespace {

class SCOPED_CAPABILITY ApiLock {
public:
    ApiLock() ACQUIRE(api_lock) { api_lock.lock(); }
    ~ApiLock() RELEASE() { api_lock.unlock(); }
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;
};

// --- fork ----------------------------------------------------------------------
//
// A child made by fork has one thread, and copies of locks that other threads
// of the parent may have held, of the parent's binding, listener and worker.
// The fork handler only records the fork (and closes the descriptors whose
// numbers the child's own code could otherwise reuse first); the child's next
// call into the library abandons those objects without a send, a lock or a
// destructor, and starts afresh.

// 0: nothing to do; 1: a fork to recover from; 2: recovery under way.
std::atomic<int> fork_state{0};
std::atomic<uint32_t> fork_generation{0};

void settleRecordsAfterFork();

void onForkChild() {
    kiv_close_tracked_for_fork();
    settleRecordsAfterFork();
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    fork_state.store(1, std::memory_order_release);
}

const bool kForkHandlerInstalled = pthread_atfork(nullptr, nullptr, onForkChild) == 0;

// The parent's objects, kept reachable so that leak checkers count them as
// used. Written only by the recovery, which runs once per child.
struct Abandoned {
    const void* object;
    Abandoned* next;
};
Abandoned* abandoned_objects = nullptr;

// Drops a reference without releasing it: the object, and whatever it holds of
// the parent's, stays as it is for good.
template <typename T>
void abandon(sp<T>& ref) {
    const void* object = ref.get();
    ::new (static_cast<void*>(&ref)) sp<T>();
    if (object == nullptr) return;
    auto* node = new (std::nothrow) Abandoned{object, abandoned_objects};
    if (node != nullptr) abandoned_objects = node;
}

// The analysis cannot know that the child has one thread, so that the
// parent's locks (made new here) guard nothing yet.
void recoverFromFork() NO_THREAD_SAFETY_ANALYSIS {
    int expected = 1;
    if (fork_state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
        api_lock.reinitialise();
        ::new (static_cast<void*>(&bind_lock)) Mutex();
        abandon(cached_service);
        service_bound = false;
        abandon(listener_thread);
        abandon(exec_thread);
        fork_state.store(0, std::memory_order_release);
        return;
    }
    // Another thread of the child recovers: wait for it, it takes no lock.
    while (fork_state.load(std::memory_order_acquire) != 0) sched_yield();
}

inline void afterFork() {
    if (__builtin_expect(fork_state.load(std::memory_order_acquire) != 0, 0)) recoverFromFork();
}

// --- Registration records ----------------------------------------------------------
//
// A record handed to clients is the first member of the library's own
// Registration. thermal_client_get_int/_get_float are also given records that
// callers built themselves, so a record is taken for the library's only by its
// address: records live in slabs that are never freed, and an address in a
// slab at a record's offset is one of them. The slabs' table is appended to
// under api_lock and read without a lock.

struct Registration {
    thermal_cb_params params{};
    // The numbers of the last value dispatched here, and the last_value
    // pointer dispatch stored with them, written as one under `seq` (odd while
    // a dispatch writes), so that any thread reads a consistent set.
    std::atomic<uint32_t> seq{0};
    std::atomic<char*> stored{nullptr};
    std::atomic<int> number{-1};
    std::atomic<double> real{std::numeric_limits<double>::quiet_NaN()};
    Registration* nextFree GUARDED_BY(api_lock) = nullptr;
    // The registered records in slot order, so that dispatch and lookups
    // never walk the slots that removals emptied.
    Registration* prevLive GUARDED_BY(api_lock) = nullptr;
    Registration* nextLive GUARDED_BY(api_lock) = nullptr;
    bool named GUARDED_BY(api_lock) = false;  // counted in live_named
};
static_assert(offsetof(Registration, params) == 0, "records are handed out as thermal_cb_params*");

constexpr size_t kFirstSlab = 16;
constexpr int kSlabs = 24;  // slab i holds kFirstSlab << i records
std::atomic<Registration*> slabs[kSlabs];
int slabs_used GUARDED_BY(api_lock);
size_t slab_taken GUARDED_BY(api_lock);  // records taken from the last slab
Registration* free_records GUARDED_BY(api_lock) = nullptr;
Registration* live_first GUARDED_BY(api_lock) = nullptr;
Registration* live_last GUARDED_BY(api_lock) = nullptr;
size_t live_named GUARDED_BY(api_lock) = 0;  // live records with a name

size_t slabSize(int i) { return kFirstSlab << i; }

// A fork may have caught the parent's listener inside a dispatch, its
// record's `seq` odd for good in the child. Such a record is made consistent
// with no numbers stored, so that reads take them from the text. Atomic
// stores only: this runs in the fork handler.
void settleRecordsAfterFork() {
    for (int i = 0; i < kSlabs; ++i) {
        Registration* slab = slabs[i].load(std::memory_order_relaxed);
        if (slab == nullptr) break;
        for (size_t j = 0; j < slabSize(i); ++j) {
            Registration& r = slab[j];
            const uint32_t seq = r.seq.load(std::memory_order_relaxed);
            if ((seq & 1) == 0) continue;
            r.stored.store(nullptr, std::memory_order_relaxed);
            r.seq.store(seq + 1, std::memory_order_release);
        }
    }
}

Registration* newRegistration(const char* name, thermal_client_cb callback, const char* alt_name)
    REQUIRES(api_lock) {
    Registration* r = free_records;
    if (r != nullptr) {
        free_records = r->nextFree;
    } else {
        if (slabs_used == 0 || slab_taken == slabSize(slabs_used - 1)) {
            if (slabs_used == kSlabs) return nullptr;
            Registration* slab = new (std::nothrow) Registration[slabSize(slabs_used)];
            if (slab == nullptr) return nullptr;
            slabs[slabs_used].store(slab, std::memory_order_release);
            ++slabs_used;
            slab_taken = 0;
        }
        r = &slabs[slabs_used - 1].load(std::memory_order_relaxed)[slab_taken++];
    }
    r->params = {name, callback, alt_name, nullptr};
    r->stored.store(nullptr, std::memory_order_relaxed);
    r->number.store(-1, std::memory_order_relaxed);
    r->real.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
    r->nextFree = nullptr;
    r->prevLive = nullptr;
    r->nextLive = nullptr;
    return r;
}

// A new slot is always the highest: its record goes last.
void linkLive(Registration* r) REQUIRES(api_lock) {
    r->prevLive = live_last;
    r->nextLive = nullptr;
    if (live_last != nullptr) {
        live_last->nextLive = r;
    } else {
        live_first = r;
    }
    live_last = r;
    r->named = r->params.name != nullptr;
    if (r->named) ++live_named;
}

// REQUIRES: `r` linked.
void unlinkLive(Registration* r) REQUIRES(api_lock) {
    if (r->prevLive != nullptr) {
        r->prevLive->nextLive = r->nextLive;
    } else {
        live_first = r->nextLive;
    }
    if (r->nextLive != nullptr) {
        r->nextLive->prevLive = r->prevLive;
    } else {
        live_last = r->prevLive;
    }
    r->prevLive = r->nextLive = nullptr;
    if (r->named) --live_named;
    r->named = false;
}

void releaseRegistration(thermal_cb_params* params) REQUIRES(api_lock) {
    if (params == nullptr) return;
    auto* r = reinterpret_cast<Registration*>(params);
    r->nextFree = free_records;
    free_records = r;
}

// The library's Registration at `params`, or null for any other address.
Registration* libraryRecord(const thermal_cb_params* params) {
    const auto address = reinterpret_cast<uintptr_t>(params);
    for (int i = 0; i < kSlabs; ++i) {
        Registration* slab = slabs[i].load(std::memory_order_acquire);
        if (slab == nullptr) break;
        const auto base = reinterpret_cast<uintptr_t>(slab);
        const uintptr_t bytes = slabSize(i) * sizeof(Registration);
        if (address >= base && address - base < bytes &&
            (address - base) % sizeof(Registration) == 0) {
            return slab + (address - base) / sizeof(Registration);
        }
    }
    return nullptr;
}

// The record whose callback runs on this thread now.
thread_local const thermal_cb_params* dispatched_record = nullptr;

// The batch whose hold of api_lock this thread is inside. A callback runs
// inside that hold, so a registry call it makes must not take the lock
// again: it would wait for its own thread for good.
thread_local KivDispatchBatch* holding_batch = nullptr;

// What get_int/get_float read: the text to convert, or (for a library record
// whose last_value is the pointer dispatch stored) the numbers taken then.
struct ValueRead {
    const char* text = nullptr;
    bool numbers = false;
    int number = -1;
    double real = std::numeric_limits<double>::quiet_NaN();
};

ValueRead readValue(thermal_cb_params* params) {
    ValueRead read;
    Registration* r = params != dispatched_record ? libraryRecord(params) : nullptr;
    if (r == nullptr) {
        read.text = params->last_value;
        return read;
    }
    for (;;) {
        uint32_t before = r->seq.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            sched_yield();
            continue;
        }
        char* text = __atomic_load_n(&params->last_value, __ATOMIC_RELAXED);
        char* stored = r->stored.load(std::memory_order_relaxed);
        int number = r->number.load(std::memory_order_relaxed);
        double real = r->real.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (r->seq.load(std::memory_order_relaxed) != before) continue;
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

// --- Text arguments --------------------------------------------------------------

// UTF-8 as RFC 3629 has it: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool validUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        unsigned c = *p++;
        if (c < 0x80) {
            if (c == 0) return true;
            continue;
        }
        int more;
        unsigned low = 0x80, high = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;   // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;   // overlong
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (*p < low || *p > high) return false;
        ++p;
        while (--more > 0) {
            if ((*p & 0xC0) != 0x80) return false;
            ++p;
        }
    }
}

struct TextArg {
    const char* what;
    const char* text;
};

// Logs the first argument that is not valid UTF-8. REQUIRES: none is null.
bool textsValid(const char* function, std::initializer_list<TextArg> args) {
    for (const TextArg& arg : args) {
        if (!validUtf8(arg.text)) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "%s: %s is not valid UTF-8",
                                function, arg.what);
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t kiv_fork_generation() { return fork_generation.load(std::memory_order_relaxed); }

// --- Binding and the direct calls --------------------------------------------

namespace {

bool alive(const sp<IKivService>& service) {
    sp<IBinder> binder = IInterface::asBinder(service);
    return binder != nullptr && binder->isBinderAlive();
}

// The bound proxy, looked up again when it is stale or its daemon died. The
// caller's reference keeps the proxy alive for the whole call, whatever other
// threads do to the binding meanwhile. The liveness check, a system call, is
// made outside bind_lock, so that concurrent callers do not queue behind it.
sp<IKivService> boundService() {
    afterFork();
    sp<IKivService> bound;
    {
        Mutex::Autolock lock(bind_lock);
        if (service_bound) bound = cached_service;
    }
    if (bound != nullptr && alive(bound)) return bound;

    Mutex::Autolock lock(bind_lock);
    // Another caller may have bound a live proxy meanwhile.
    if (service_bound && cached_service != bound && alive(cached_service)) return cached_service;
    cached_service = KivClient::bind();
    service_bound = cached_service != nullptr;
    return cached_service;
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

int copyReply(const String8& text, char* out) {
    strcpy(out, text.string());
    return 0;
}

// admin and get: the reply text, or -1 when there is none.
template <typename Call>
int replyText(Call call, String8* out) {
    std::unique_ptr<String16> text(call());
    if (text == nullptr) return -1;
    *out = String8(*text);
    return 0;
}

}  // namespace

extern "C" int kiv_bind(void) { return boundService() != nullptr ? 0 : -1; }

extern "C" void kiv_unbind(void) {
    afterFork();
    Mutex::Autolock lock(bind_lock);
    service_bound = false;
}

int kiv_admin_text(const char* command, String8* reply) {
    sp<IKivService> service = boundService();
    if (service == nullptr) return KIV_UNREACHABLE;
    return replyText([&] { return service->admin(String16(command)); }, reply);
}

int kiv_get_text(const char* name, const char* property, String8* value) {
    sp<IKivService> service = boundService();
    if (service == nullptr) return KIV_UNREACHABLE;
    return replyText([&] { return service->get_property(String16(name), String16(property)); },
                     value);
}

int kiv_open_event_pipe(int* fd) {
    sp<IKivService> service = boundService();
    if (service == nullptr) return KIV_UNREACHABLE;
    *fd = kiv_proxy_open_for_library(service, String16("*"), 0777);
    return *fd >= 0 ? 0 : -1;
}

int kiv_set_text(const char* name, const char* property, const char* value) {
    sp<IKivService> service = boundService();
    if (service == nullptr) return KIV_UNREACHABLE;
    service->set_property(String16(name), String16(property), String16(value));
    return 0;
}

extern "C" int kiv_admin(const char* command, char* reply) {
    if (!argumentsPresent("kiv_admin", {command, reply})) return -1;
    if (!textsValid("kiv_admin", {{"command", command}})) return -1;
    String8 text;
    int result = kiv_admin_text(command, &text);
    return result == 0 ? copyReply(text, reply) : result;
}

extern "C" int kiv_get(const char* name, const char* property, char* value) {
    if (!argumentsPresent("kiv_get", {name, property, value})) return -1;
    if (!textsValid("kiv_get", {{"name", name}, {"property", property}})) return -1;
    String8 text;
    int result = kiv_get_text(name, property, &text);
    return result == 0 ? copyReply(text, value) : result;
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
    sp<IKivService> service = boundService();
    if (service == nullptr) return KIV_UNREACHABLE;
    int fd = service->open(String16(name), mode);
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
    if (live_first == nullptr) return;
    const thermal_cb_params* first = &live_first->params;
    if (listener_thread != nullptr && listener_thread->resumeListening()) return;
    const char* thread_name = first->name != nullptr ? first->name : "KIVClientThread";
    listener_thread = new (std::nothrow) KIVClientThread();
    if (listener_thread != nullptr) listener_thread->listen(thread_name);
}

bool anyNamedLocked() REQUIRES(api_lock) { return live_named != 0; }

bool matches(const thermal_cb_params* p, const char* key) {
    // strncmp(key, name, strlen(name)) == 0 in one pass: names are short, and
    // this runs for every slot of every event.
    const char* name = p->name;
    const char* k = key;
    while (*name != '\0' && *name == *k) {
        ++name;
        ++k;
    }
    if (*name == '\0') return true;
    size_t length = strlen(p->name);
    return p->alt_name != nullptr && strncmp(key, p->alt_name, length) == 0;
}

// The usual value, a few decimal digits that end the line: its number without
// atoi and atof (most of a dispatch's cost), which give the same for it in any
// locale. Anything else is left to them.
bool plainNumber(const char* text, int* number) {
    const char* p = text;
    bool negative = *p == '-';
    if (negative || *p == '+') ++p;
    const char* digits = p;
    int value = 0;
    while (*p >= '0' && *p <= '9' && p - digits < 9) value = value * 10 + (*p++ - '0');
    if (p == digits || (*p != '\0' && *p != '\n') || (negative && value == 0)) return false;
    *number = negative ? -value : value;
    return true;
}

// How long a removal waits for the listener to end; only a listener inside a
// call to a daemon that does not answer takes longer, and it ends by itself.
constexpr int kListenerEndWaitMs = 200;

}  // namespace

extern "C" int thermal_client_register_callback(const char* name, thermal_client_cb callback,
                                                const char* alt_name) {
    afterFork();
    if (KivDispatchBatch::holding() != nullptr) {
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
        Registration* registration = newRegistration(name, callback, alt_name);
        if (registration == nullptr) {
            handle = android::NO_MEMORY;
        } else {
            handle = callback_list.add(&registration->params);
            if (handle < 0) {
                releaseRegistration(&registration->params);
            } else {
                linkLive(registration);
            }
        }
    }
    {
        ApiLock lock;
        startListenerLocked();
    }
    return static_cast<int>(handle);
}

namespace {

// Empties the handle's slot; the listener that this removal began to stop,
// which the caller waits for once it has let go of api_lock, or null.
sp<KIVClientThread> removeLocked(int handle) REQUIRES(api_lock) {
    if (handle < 0 || static_cast<size_t>(handle) >= callback_list.size()) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG,
                            "thermal_client_unregister_callback: no registration %d", handle);
        return nullptr;
    }
    thermal_cb_params*& slot = callback_list.editItemAt(handle);
    if (slot != nullptr) unlinkLive(reinterpret_cast<Registration*>(slot));
    releaseRegistration(slot);
    slot = nullptr;
    if (anyNamedLocked()) {
        // A child of fork has no listener until it registers or removes.
        startListenerLocked();
    } else if (listener_thread != nullptr && listener_thread->beginStop()) {
        __android_log_print(ANDROID_LOG_WARN, KIV_LOG_TAG, "Stopping thread...");
        return listener_thread;
    }
    return nullptr;
}

// Waited for without api_lock, which the listener may need for a line it has
// read. A listener still inside a call to a daemon that does not answer
// stays behind: it ends once the call returns, unless a registration takes
// it over first.
void awaitStopped(const sp<KIVClientThread>& stopping) EXCLUDES(api_lock) {
    if (stopping == nullptr || !stopping->awaitEnd(kListenerEndWaitMs)) return;
    ApiLock lock;
    // An ended listener never listens again: a registration makes a new one.
    if (listener_thread == stopping) listener_thread = nullptr;
}

}  // namespace

extern "C" void thermal_client_unregister_callback(int handle) {
    afterFork();
    if (KivDispatchBatch* batch = KivDispatchBatch::holding()) {
        // From a callback: carried out in the hold its dispatch has, so that
        // no later line reaches the registration; only the wait for a
        // stopping listener comes after the dispatch.
        api_lock.assertHeld();
        batch->awaitAfterHold(removeLocked(handle));
        return;
    }
    sp<KIVClientThread> stopping;
    {
        ApiLock lock;
        stopping = removeLocked(handle);
    }
    awaitStopped(stopping);
}

namespace {

thermal_cb_params* findLocked(const char* name) REQUIRES(api_lock) {
    for (Registration* r = live_first; r != nullptr; r = r->nextLive) {
        thermal_cb_params* p = &r->params;
        if (p->name != nullptr && strcmp(p->name, name) == 0) return p;
    }
    return nullptr;
}

}  // namespace

extern "C" thermal_cb_params* thermal_client_find(const char* name) {
    if (name == nullptr) return nullptr;
    afterFork();
    if (KivDispatchBatch::holding() != nullptr) {
        // From a callback: its dispatch holds api_lock already.
        api_lock.assertHeld();
        return findLocked(name);
    }
    ApiLock lock;
    return findLocked(name);
}

namespace {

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

// Hands the cut line to the first registration it fits. `current` is this
// thread's dispatched_record, looked up once by the caller.
__attribute__((always_inline)) inline void dispatchLocked(char* key, char* value,
                                                          const thermal_cb_params*& current)
    REQUIRES(api_lock) {
    for (Registration* registration = live_first; registration != nullptr;
         registration = registration->nextLive) {
        thermal_cb_params* p = &registration->params;
        if (p->name == nullptr || !matches(p, key)) continue;
        int number;
        double real;
        if (plainNumber(value, &number)) {
            real = number;
        } else {
            number = atoi(value);
            real = atof(value);
        }
        uint32_t seq = registration->seq.load(std::memory_order_relaxed);
        registration->seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        registration->stored.store(value, std::memory_order_relaxed);
        registration->number.store(number, std::memory_order_relaxed);
        registration->real.store(real, std::memory_order_relaxed);
        __atomic_store_n(&p->last_value, value, __ATOMIC_RELAXED);
        registration->seq.store(seq + 2, std::memory_order_release);
        if (p->callback != nullptr) {
            // A callback may dispatch a line of its own: its record is back
            // as the current one once that returns.
            const thermal_cb_params* outer = current;
            current = p;
            p->callback(number, value, key);
            current = outer;
        }
        return;
    }
}

}  // namespace

extern "C" void thermal_client_invoke(char* key_value) {
    if (key_value == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "key_value is null!");
        return;
    }
    if (KivDispatchBatch* holding = KivDispatchBatch::holding()) {
        // From a callback: dispatched in the hold its own dispatch has.
        holding->dispatch(key_value);
        return;
    }
    KivDispatchBatch batch;
    batch.dispatch(key_value);
}

KivDispatchBatch* KivDispatchBatch::holding() { return holding_batch; }

void KivDispatchBatch::awaitAfterHold(const sp<KIVClientThread>& listener) {
    if (listener == nullptr || listener.get() == mListener) return;
    mStopping = listener;
}

// The batch's hold of api_lock spans calls: the analysis cannot follow it.
void KivDispatchBatch::lock() NO_THREAD_SAFETY_ANALYSIS {
    afterFork();
    api_lock.lock();
    mCurrent = &dispatched_record;
    holding_batch = this;
}

void KivDispatchBatch::dispatch(char* line) NO_THREAD_SAFETY_ANALYSIS {
    char* value = cutAtEquals(line);
    if (value == nullptr) return;
    if (mCurrent == nullptr) lock();
    dispatchLocked(line, value, *mCurrent);
}

char* KivDispatchBatch::dispatchLines(char* begin, char* end,
                                      const std::atomic<bool>& more) NO_THREAD_SAFETY_ANALYSIS {
    // One pass over each line finds both its first "=" (where strchr would:
    // not behind a NUL) and its newline; the newline put at `end` stops the
    // pass at the unfinished rest.
    *end = '\n';
    char* line = begin;
    for (;;) {
        char* p = line;
        while (*p != '=' && *p != '\n' && *p != '\0') ++p;
        char* equals = *p == '=' ? p : nullptr;
        while (*p != '\n') ++p;
        if (p == end) break;
        char* next = p + 1;
        char after = *next;
        *next = '\0';
        if (equals == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "value is null!");
        } else {
            *equals = '\0';
            if (mCurrent == nullptr) lock();
            dispatchLocked(line, equals + 1, *mCurrent);
        }
        *next = after;
        line = next;
        if (!more.load(std::memory_order_relaxed)) break;
    }
    return line;
}

void KivDispatchBatch::end() NO_THREAD_SAFETY_ANALYSIS {
    if (mCurrent == nullptr) return;
    mCurrent = nullptr;
    holding_batch = nullptr;
    api_lock.unlock();
    if (mStopping == nullptr) return;
    sp<KIVClientThread> stopping = mStopping;
    mStopping.clear();
    awaitStopped(stopping);
}

// Inside a callback, the record being dispatched is read from its text, which
// the callback may have rewritten; elsewhere a library record gives the numbers
// taken at dispatch (its text may lie in a line buffer since reused), unless
// its last_value was pointed elsewhere; any other record is read from its text.
extern "C" int thermal_client_get_int(thermal_cb_params* params) {
    if (params == nullptr) return -1;
    ValueRead read = readValue(params);
    if (read.numbers) return read.number;
    return read.text != nullptr ? atoi(read.text) : -1;
}

extern "C" double thermal_client_get_float(thermal_cb_params* params) {
    if (params == nullptr) return std::numeric_limits<double>::quiet_NaN();
    ValueRead read = readValue(params);
    if (read.numbers) return read.real;
    return read.text != nullptr ? atof(read.text) : std::numeric_limits<double>::quiet_NaN();
}
