/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright the libkivc authors */

// Preloaded into a program under test: pthread_create fails with EAGAIN once
// KIVTEST_THREAD_LIMIT calls have been made, as it does for a process at its
// thread limit (which root does not meet through RLIMIT_NPROC).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
    static atomic_int calls;
    static CreateFn real;
    if (real == NULL) real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
    const char* limit = getenv("KIVTEST_THREAD_LIMIT");
    if (limit != NULL && atomic_fetch_add(&calls, 1) >= atoi(limit)) return EAGAIN;
    return real(thread, attr, start, arg);
}
