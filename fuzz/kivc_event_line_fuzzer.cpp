// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// thermal_client_invoke on arbitrary lines, checked against the dispatch rule
// written out afresh: the line is cut at its first '='; the first
// registration whose name, or failing that whose alt_name compared over the
// length of the name, starts the key gets the callback, with the number and
// text of the value behind the '=' and the key; the registration keeps that
// value for thermal_client_get_int/_get_float.
//
// The registrations are made once. The first starts the listener, which
// finds no daemon in the empty service directory set up here and only waits.
#include <android/log.h>
#include <kivc/kivc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Registration {
    const char* name;
    const char* altName;
};

// Prefixes that nest and overlap, alt names shorter and longer than their
// names, and one registration without a name, which never takes a line.
const Registration kRegistrations[] = {
    {"thermal.zone", "cooling.dev"},  // alt shorter: only the key "cooling.dev" itself
    {"fan", "pump"},                  // alt longer: "pum" is enough
    {"f", nullptr},                   // behind "fan": takes the other keys starting with f
    {"battery", "bat"},
    {nullptr, nullptr},
    {"cpu", "gpu.core"},
};
constexpr int kCount = sizeof kRegistrations / sizeof kRegistrations[0];

struct Call {
    int index = -1;
    int value = 0;
    char* valueText = nullptr;
    char* key = nullptr;
};
Call gCall;

template <int I>
int onEvent(int value, char* valueText, char* key) {
    if (gCall.index != -1) __builtin_trap();  // one line, one callback
    gCall = {I, value, valueText, key};
    return 0;
}

constexpr thermal_client_cb kCallbacks[kCount] = {onEvent<0>, onEvent<1>, onEvent<2>,
                                                  onEvent<3>, onEvent<4>, onEvent<5>};

// `key` starts with the first `length` bytes of `prefix`, as strncmp sees it:
// a prefix shorter than `length` has to match through its end.
bool startsWith(const std::string& key, const char* prefix, size_t length) {
    return key.substr(0, length) == std::string(prefix).substr(0, length);
}

int expectedIndex(const std::string& key) {
    for (int i = 0; i < kCount; ++i) {
        const Registration& r = kRegistrations[i];
        if (r.name == nullptr) continue;
        const size_t length = strlen(r.name);
        if (startsWith(key, r.name, length)) return i;
        if (r.altName != nullptr && startsWith(key, r.altName, length)) return i;
    }
    return -1;
}

bool sameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void discardLogLine(const __android_logger_data*, const char*) {}

char gServiceDir[] = "/tmp/kivc-fuzz-XXXXXX";
std::vector<int> gHandles;

void unregisterAll() {
    // Stops the listener before the library's globals go.
    for (int handle : gHandles) thermal_client_unregister_callback(handle);
    rmdir(gServiceDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger(discardLogLine);
    if (mkdtemp(gServiceDir) == nullptr) __builtin_trap();
    // A directory that does not exist yet: no daemon can be found in it.
    setenv("HOST_BINDER_DIR", (std::string(gServiceDir) + "/binder").c_str(), 1);
    for (int i = 0; i < kCount; ++i) {
        const int handle = thermal_client_register_callback(kRegistrations[i].name, kCallbacks[i],
                                                            kRegistrations[i].altName);
        if (handle < 0) __builtin_trap();
        gHandles.push_back(handle);
    }
    atexit(unregisterAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    const std::string text(line.data());  // up to the first NUL, as C sees the line
    const size_t equals = text.find('=');
    const std::string key = text.substr(0, equals);
    const int expected = equals == std::string::npos ? -1 : expectedIndex(key);

    gCall = Call{};
    thermal_client_invoke(line.data());
    if (gCall.index != expected) __builtin_trap();
    // Cut in place at the first '=', whoever takes the line; else untouched.
    if (equals == std::string::npos ? text != line.data() : line[equals] != '\0') {
        __builtin_trap();
    }
    if (expected < 0) return 0;

    char* value = line.data() + equals + 1;
    if (gCall.key != line.data() || gCall.valueText != value) __builtin_trap();
    if (key != gCall.key) __builtin_trap();  // the key ends where the '=' was
    if (gCall.value != atoi(value)) __builtin_trap();

    thermal_cb_params* params = thermal_client_find(kRegistrations[expected].name);
    if (params == nullptr || params->last_value != value) __builtin_trap();
    if (thermal_client_get_int(params) != atoi(value)) __builtin_trap();
    if (!sameNumber(thermal_client_get_float(params), atof(value))) __builtin_trap();
    return 0;
}
