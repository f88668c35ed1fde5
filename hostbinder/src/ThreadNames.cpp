// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Threads that libutils starts for Thread::run carry the name given to run.
// The host build of libutils does not name them, but it routes every thread
// that may call Java (Thread(true), the default) through a replaceable
// creation function; ours names the thread first.
#include <pthread.h>
#include <string.h>
#include <utils/AndroidThreads.h>

#include "Sys.h"

namespace android {
namespace {

struct NamedStart {
    android_thread_func_t entry;
    void* userData;
    char name[16];  // the kernel keeps 15 bytes and the terminator
};

int namedTrampoline(void* arg) {
    NamedStart start = *static_cast<NamedStart*>(arg);
    delete static_cast<NamedStart*>(arg);
    if (start.name[0] != '\0') hostbinder::sys::nameThisThread(start.name);
    return start.entry(start.userData);
}

int createNamedThread(android_thread_func_t entry, void* userData, const char* threadName,
                      int32_t priority, size_t stackSize, android_thread_id_t* threadId) {
    NamedStart* start = new NamedStart{entry, userData, {}};
    if (threadName != nullptr) strncpy(start->name, threadName, sizeof(start->name) - 1);
    int created = androidCreateRawThreadEtc(namedTrampoline, start, threadName, priority, stackSize,
                                            threadId);
    if (!created) delete start;
    return created;
}

struct InstallNaming {
    InstallNaming() { androidSetCreateThreadFunc(createNamedThread); }
} installNaming;

}  // namespace
}  // namespace android
