// The exported functions: binding and the direct calls, the timed-call entry
// point, and the callback registry with its dispatch.

#include <android/log.h>
#include <fcntl.h>
#include <kivc/IKivService.h>
#include <kivc/KIVClientThread.h>
#include <kivc/kivc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utils/Mutex.h>
#include <utils/Vector.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include "kivInternal.h"

using android::IBinder;
using android::IInterface;
using android::Mutex;
using android::sp;
using android::String16;
using android::String8;

namespace {

// One registration: the record handed to clients, and the numbers of the last
// value dispatched to it, which other threads may read at any time without
// meeting a line buffer that the listener has since reused.
struct Registration {
    thermal_cb_params params;
    std::atomic<int> lastInt{-1};
    std::atomic<double> lastFloat{std::numeric_limits<double>::quiet_NaN()};
};
static_assert(offsetof(Registration, params) == 0, "records are handed out as thermal_cb_params*");

Registration* registrationOf(thermal_cb_params* params) {
    return reinterpret_cast<Registration*>(params);
}

}  // namespace

// Serialises the timed calls and every access to the registry.
static Mutex api_lock;
// Guards the binding: at most one lookup at a time, never api_lock, so that
// the worker and the listener can bind while api_lock is held.
static Mutex bind_lock;
static sp<IKivService> cached_service;
static sp<KIVClientThread> listener_thread;
static android::Vector<thermal_cb_params*> callback_list;
static bool service_bound;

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

extern "C" int kiv_admin(const char* command, char* reply) {
    if (!argumentsPresent("kiv_admin", {command, reply})) return -1;
    String8 text;
    int result = kiv_admin_text(command, &text);
    return result == 0 ? copyReply(text, reply) : result;
}

extern "C" int kiv_get(const char* name, const char* property, char* value) {
    if (!argumentsPresent("kiv_get", {name, property, value})) return -1;
    String8 text;
    int result = kiv_get_text(name, property, &text);
    return result == 0 ? copyReply(text, value) : result;
}

extern "C" int kiv_set(const char* name, const char* property, const char* value) {
    if (!argumentsPresent("kiv_set", {name, property, value})) return -1;
    sp<IKivService> service = boundService();
    if (service == nullptr) return KIV_UNREACHABLE;
    service->set_property(String16(name), String16(property), String16(value));
    return 0;
}

extern "C" int kiv_open(const char* name, int mode) {
    if (!argumentsPresent("kiv_open", {name})) return -1;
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

extern "C" int32_t kiv_exec(int32_t op, const char* name, const char* property, char* value,
                            int32_t timeout_ms) {
    static sp<KIVClientThread> exec_thread(new (std::nothrow) KIVClientThread());
    if (exec_thread == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "Out of memory!");
        return -1;
    }
    if (timeout_ms < 0) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "kiv_exec: negative timeout %d",
                            timeout_ms);
        return -1;
    }
    bool present = true;
    switch (op) {
        case KIV_OP_ADMIN:
            present = argumentsPresent("kiv_exec", {name, value});
            break;
        case KIV_OP_GET:
        case KIV_OP_SET:
            present = argumentsPresent("kiv_exec", {name, property, value});
            break;
        default:
            break;
    }
    if (!present) return -1;

    Mutex::Autolock lock(api_lock);
    kiv_transact_t transact{name, property, value, op, 0};
    exec_thread->exec(&transact, int64_t{timeout_ms} * 1000000);
    return transact.result;
}

// --- Callback registry and dispatch -------------------------------------------

namespace {

// Starts the listener unless it runs, named after the lowest occupied slot.
// REQUIRES: api_lock held.
void startListenerLocked() {
    const thermal_cb_params* first = nullptr;
    for (size_t i = 0; i < callback_list.size() && first == nullptr; ++i) first = callback_list[i];
    if (first == nullptr) return;
    const char* thread_name = first->name != nullptr ? first->name : "KIVClientThread";
    if (listener_thread == nullptr) listener_thread = new KIVClientThread();
    if (!listener_thread->isRunning()) listener_thread->listen(thread_name);
}

bool anyNamedLocked() {
    for (size_t i = 0; i < callback_list.size(); ++i) {
        if (callback_list[i] != nullptr && callback_list[i]->name != nullptr) return true;
    }
    return false;
}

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

}  // namespace

extern "C" int thermal_client_register_callback(const char* name, thermal_client_cb callback,
                                                const char* alt_name) {
    ssize_t handle;
    {
        Mutex::Autolock lock(api_lock);
        auto* registration = new (std::nothrow) Registration{{name, callback, alt_name, nullptr}};
        if (registration == nullptr) {
            handle = android::NO_MEMORY;
        } else {
            handle = callback_list.add(&registration->params);
            if (handle < 0) delete registration;
        }
    }
    {
        Mutex::Autolock lock(api_lock);
        startListenerLocked();
    }
    return static_cast<int>(handle);
}

extern "C" void thermal_client_unregister_callback(int handle) {
    sp<KIVClientThread> stopping;
    {
        Mutex::Autolock lock(api_lock);
        if (handle < 0 || static_cast<size_t>(handle) >= callback_list.size()) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG,
                                "thermal_client_unregister_callback: no registration %d", handle);
            return;
        }
        thermal_cb_params*& slot = callback_list.editItemAt(handle);
        delete registrationOf(slot);
        slot = nullptr;
        if (!anyNamedLocked() && listener_thread != nullptr) {
            __android_log_print(ANDROID_LOG_WARN, KIV_LOG_TAG, "Stopping thread...");
            stopping = listener_thread;
            listener_thread = nullptr;
        }
    }
    // The listener may be waiting for api_lock to dispatch a line it has read,
    // so it is waited for only once the lock is released.
    if (stopping != nullptr) stopping->stop();
}

extern "C" thermal_cb_params* thermal_client_find(const char* name) {
    if (name == nullptr) return nullptr;
    Mutex::Autolock lock(api_lock);
    for (size_t i = 0; i < callback_list.size(); ++i) {
        thermal_cb_params* p = callback_list[i];
        if (p != nullptr && p->name != nullptr && strcmp(p->name, name) == 0) return p;
    }
    return nullptr;
}

extern "C" void thermal_client_invoke(char* key_value) {
    if (key_value == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "key_value is null!");
        return;
    }
    char* equals = strchr(key_value, '=');
    if (equals == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_LOG_TAG, "value is null!");
        return;
    }
    *equals = '\0';
    const char* key = key_value;
    char* value = equals + 1;

    Mutex::Autolock lock(api_lock);
    for (size_t i = 0; i < callback_list.size(); ++i) {
        thermal_cb_params* p = callback_list[i];
        if (p == nullptr || p->name == nullptr || !matches(p, key)) continue;
        Registration* registration = registrationOf(p);
        int number;
        double real;
        if (plainNumber(value, &number)) {
            real = number;
        } else {
            number = atoi(value);
            real = atof(value);
        }
        p->last_value = value;
        registration->lastInt.store(number, std::memory_order_relaxed);
        registration->lastFloat.store(real, std::memory_order_relaxed);
        if (p->callback != nullptr) p->callback(number, value, key_value);
        break;
    }
}

extern "C" int thermal_client_get_int(thermal_cb_params* params) {
    if (params == nullptr) return -1;
    return registrationOf(params)->lastInt.load(std::memory_order_relaxed);
}

extern "C" double thermal_client_get_float(thermal_cb_params* params) {
    if (params == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return registrationOf(params)->lastFloat.load(std::memory_order_relaxed);
}
