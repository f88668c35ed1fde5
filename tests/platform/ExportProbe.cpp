// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Every signature libkivc.so exports, over stand-ins for the platform's types,
// with no library or header but the public C header: built freestanding for
// each Android target and linked with the export list, it shows what the list
// makes global there. The C functions are checked against kivc.h by the
// compiler; the C++ ones spell the classes' own declarations. A few functions
// that must stay local come along.
#include <kivc/kivc.h>

namespace android {
class IBinder;
class String8;
class String16 {};
template <typename T>
class sp {};
template <typename T>
class Vector {};
}  // namespace android

using android::String16;

extern "C" {
int kiv_bind(void) { return 0; }
void kiv_unbind(void) {}
int kiv_admin(const char*, char*) { return 0; }
int kiv_get(const char*, const char*, char*) { return 0; }
int kiv_set(const char*, const char*, const char*) { return 0; }
int kiv_open(const char*, int) { return 0; }
int kiv_dump(int, const char*) { return 0; }
int32_t kiv_exec(int32_t, const char*, const char*, char*, int32_t) { return 0; }
int thermal_client_register_callback(const char*, thermal_client_cb, const char*) { return 0; }
void thermal_client_unregister_callback(int) {}
thermal_cb_params* thermal_client_find(const char*) { return nullptr; }
void thermal_client_invoke(char*) {}
int thermal_client_get_int(thermal_cb_params*) { return 0; }
double thermal_client_get_float(thermal_cb_params*) { return 0; }
}

const String16* service_name = nullptr;

class IKivService {
public:
    static const String16 descriptor;
    static android::sp<IKivService> asInterface(const android::sp<android::IBinder>& binder);
};

class KivClient {
public:
    explicit KivClient(const android::sp<android::IBinder>& remote);
    String16* admin(const String16& command);
    int open(const String16& name, int mode);
    String16* get_property(const String16& name, const String16& property);
    void set_property(const String16& name, const String16& property, const String16& value);
    int dump(int fd, const android::Vector<String16>& args);
    static android::sp<IKivService> bind();
};

class KIVClientThread {
public:
    KIVClientThread();
    virtual ~KIVClientThread();
    void exec(kiv_transact_t* transact, int64_t timeout_ns);
    void stop();
    void listen(const char* name);

private:
    virtual bool threadLoop();
};

const String16 IKivService::descriptor;
android::sp<IKivService> IKivService::asInterface(const android::sp<android::IBinder>&) {
    return {};
}

KivClient::KivClient(const android::sp<android::IBinder>&) {}
String16* KivClient::admin(const String16&) { return nullptr; }
int KivClient::open(const String16&, int) { return 0; }
String16* KivClient::get_property(const String16&, const String16&) { return nullptr; }
void KivClient::set_property(const String16&, const String16&, const String16&) {}
int KivClient::dump(int, const android::Vector<String16>&) { return 0; }
android::sp<IKivService> KivClient::bind() { return {}; }

KIVClientThread::KIVClientThread() {}
KIVClientThread::~KIVClientThread() {}
void KIVClientThread::exec(kiv_transact_t*, int64_t) {}
void KIVClientThread::stop() {}
void KIVClientThread::listen(const char*) {}
bool KIVClientThread::threadLoop() { return false; }

// Local in the library, whatever their names look like.
int kiv_admin_text(const char*, android::String8*) { return 0; }
int kiv_get_text(const char*, const char*, android::String8*) { return 0; }
