/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright the libkivc authors */

/*
 * libkivc: the client library of the daemon "kivd".
 *
 * Rules of the interface:
 * - Texts are NUL-terminated UTF-8 strings (RFC 3629: shortest forms, no
 *   surrogates, nothing above U+10FFFF). No pointer argument of the direct
 *   and timed calls may be null. A direct or timed call that breaks either
 *   rule is refused, not undefined: it logs one error under "KIV.API" and
 *   returns -1, without binding, without sending anything and without
 *   touching any buffer. (kiv_dump ignores its arguments, and kiv_exec with
 *   an op code it does not know looks at none.) The registry functions take
 *   null where their comments below say so; thermal_client_find answers null
 *   for a null name, and thermal_client_invoke logs a null line and
 *   dispatches nothing.
 * - Output buffers carry no length: the caller supplies room for the whole
 *   reply and its NUL (at least four bytes for a timed call).
 * - Results of the direct and timed calls: 0 success; -1 no reply text (the
 *   daemon reported an exception or the transaction failed); 11 the daemon
 *   is unreachable. kiv_open otherwise returns a descriptor the caller owns.
 * - Failures are reported through results and the platform log (tags
 *   "KIV.API" and "KIVClientThread"); no exception crosses the interface.
 *
 * Threads and locks: the direct calls (kiv_bind .. kiv_open) take no library
 * lock and may run on any thread at once. kiv_exec and the thermal_client_
 * registry functions serialise on one library-wide lock; callbacks run while
 * it is held. A callback may call thermal_client_get_int/_get_float and the
 * direct calls; of the registry, find, invoke and unregister answer and
 * register is refused (see each function); kiv_exec from a callback gives
 * its time-out answer at its deadline.
 *
 * Processes: a child made by fork starts afresh with its first call into the
 * library: it never uses its parent's connections, listener or worker, and
 * its parent's registrations are records in it, served by a listener of its
 * own once it registers or removes one. Every descriptor the library keeps
 * for itself is close-on-exec and above 2.
 *
 * Before the library is unloaded, every registration must be removed and
 * every timed call must have finished. (The library is linked to stay
 * mapped, for a listener that outlives its removal: see
 * thermal_client_unregister_callback.)
 */
#ifndef KIVC_KIVC_H
#define KIVC_KIVC_H

#include <stdint.h>

/* The version of libkivc these headers come with, for the preprocessor:
 * KIVC_VERSION is MAJOR * 10000 + MINOR * 100 + PATCH (MINOR and PATCH stay
 * below 100), so that `#if KIVC_VERSION >= 200` asks for 0.2.0 or later.
 * The build takes the three numbers from here; they are written nowhere
 * else. */
#define KIVC_VERSION_MAJOR 0
#define KIVC_VERSION_MINOR 2
#define KIVC_VERSION_PATCH 0
#define KIVC_VERSION (KIVC_VERSION_MAJOR * 10000 + KIVC_VERSION_MINOR * 100 + KIVC_VERSION_PATCH)
/* "MAJOR.MINOR.PATCH" */
#define KIVC_VERSION_STRING                \
    KIVC_VERSION_TEXT_(KIVC_VERSION_MAJOR) \
    "." KIVC_VERSION_TEXT_(KIVC_VERSION_MINOR) "." KIVC_VERSION_TEXT_(KIVC_VERSION_PATCH)
#define KIVC_VERSION_TEXT_(number) KIVC_VERSION_QUOTE_(number)
#define KIVC_VERSION_QUOTE_(number) #number

#if defined(KIVC_BUILDING_LIBRARY)
#define KIV_EXPORT __attribute__((visibility("default")))
#else
#define KIV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Operation codes of a timed call. */
enum { KIV_OP_ADMIN = 1, KIV_OP_GET = 2, KIV_OP_SET = 3 };

/* Results besides 0 and -1. */
enum { KIV_UNREACHABLE = 11 };

/* The record of one timed call. */
typedef struct kiv_transact {
    const char* name;     /* admin: the command; get/set: first part of the key */
    const char* property; /* get/set: second part of the key */
    char* value;          /* admin/get: output buffer; set: the text to write */
    int32_t op;           /* KIV_OP_* */
    int32_t result;       /* the call's result code */
} kiv_transact_t;

/* Called for every event line dispatched to a registration: the value as a
 * number (atoi), the value text (with its newline, if the line had one) and
 * the key. Both texts are valid only while the callback runs. The result is
 * ignored. */
typedef int (*thermal_client_cb)(int value, char* value_text, char* key);

/* One registration; owned by the library. */
typedef struct thermal_cb_params {
    const char* name; /* key prefix that selects this registration; may be null */
    thermal_client_cb callback;
    const char* alt_name; /* second prefix, compared over strlen(name); may be null */
    char* last_value;     /* value text of the last line dispatched here */
} thermal_cb_params;

/* --- Direct calls: run on the calling thread, take no library lock. ---- */

/* 0: a proxy to the daemon is bound (reused while it is alive); -1: the
 * daemon is not registered. */
KIV_EXPORT int kiv_bind(void);

/* Makes the next call look the daemon up again. */
KIV_EXPORT void kiv_unbind(void);

/* Runs an administrative command. 0: `reply` holds the reply text; -1: no
 * reply text (`reply` untouched); 11: unreachable (`reply` untouched). */
KIV_EXPORT int kiv_admin(const char* command, char* reply);

/* Reads property `name`.`property` into `value`. Results as kiv_admin. */
KIV_EXPORT int kiv_get(const char* name, const char* property, char* value);

/* Sends a write without waiting for it: 0 once the request is issued (the
 * outcome is not reported); 11: unreachable; -1: refused (a null pointer or
 * text that is not UTF-8), nothing sent. */
KIV_EXPORT int kiv_set(const char* name, const char* property, const char* value);

/* Asks the daemon for a descriptor (the event pipe for `name`, "*" for all
 * events). A descriptor the caller owns and closes (never 11); -1 when the
 * daemon handed out none; 11: unreachable. */
KIV_EXPORT int kiv_open(const char* name, int mode);

/* Does nothing; returns 0. */
KIV_EXPORT int kiv_dump(int fd, const char* args);

/* --- Timed calls --------------------------------------------------------- */

/* Runs an admin, get or set call (op 1, 2, 3) on the library's worker thread
 * and waits at most `timeout_ms` milliseconds for it, holding the library
 * lock throughout. The deadline counts from the call, on the monotonic clock,
 * and covers the wait for the library lock, which a callback or another timed
 * call may hold: the call gets only the time that is left. Results:
 * - the call finished in time: its result (0, -1, 11); `value` as the direct
 *   call leaves it;
 * - the deadline passed, or the worker is still inside an earlier call that
 *   ran out of time: 0, with "NAN" in `value` for admin and get; -1 for a set
 *   that the busy worker could not run;
 * - the library lock was not free before the deadline (with timeout 0: not
 *   free at once): nothing runs and one error is logged under "KIV.API";
 *   admin and get give 0 with "NAN" in `value`, a set gives -1;
 * - timeout 0: 0 at once; the call runs, but its reply is not delivered;
 * - another op code: 0, no call;
 * - a negative timeout, a null pointer or text that is not UTF-8: -1, no
 *   call, `value` untouched.
 * A reply that comes after the deadline is dropped: `value` is never written
 * once kiv_exec has returned. */
KIV_EXPORT int32_t kiv_exec(int32_t op, const char* name, const char* property, char* value,
                            int32_t timeout_ms);

/* --- Event callbacks ---------------------------------------------------- */

/* A callback runs while its dispatch holds the library lock. The registry
 * functions below know when their own thread is inside a callback and then
 * answer without waiting for that lock (each says how). A callback that
 * waits for another thread's registry call to return still waits for good:
 * that call waits for the lock the callback's dispatch holds. */

/* Registers `callback` for the event lines whose key starts with `name` (or,
 * failing that, with `alt_name` over the length of `name`). The texts stay
 * the caller's and must live until the registration is removed. The first
 * registration starts the listener thread, which reads the daemon's event
 * pipe and reconnects by itself (every 2 seconds while the daemon is not up
 * or gives no pipe). A line longer than 2 MiB (its newline not counted) is
 * dropped with a log line, and reading goes on with the next one. At most
 * one listener exists: a registration made while a removed listener has not
 * yet ended takes that listener over. Returns the handle (0 or more), or a
 * negative status. Called from a callback, it registers nothing, logs an
 * error under "KIV.API" and returns -1. */
KIV_EXPORT int thermal_client_register_callback(const char* name, thermal_client_cb callback,
                                                const char* alt_name);

/* Removes a registration. Removing the last one with a name stops the
 * listener: the call waits for its end, but at most about 200 ms. Only a
 * listener still inside a call to a daemon that does not answer outlives the
 * removal; it ends by itself as soon as that call returns, closing what it
 * opened without dispatching anything and touching no registration (unless a
 * registration has taken it over meanwhile).
 * Called from a callback, the removal takes effect at once (no later line
 * reaches the registration, and the callback's own record stays readable
 * until it returns); only the wait for a stopping listener comes once the
 * dispatch is over, and none when the callback runs on the listener itself,
 * which ends as soon as its dispatch returns. */
KIV_EXPORT void thermal_client_unregister_callback(int handle);

/* The first registration whose name equals `name`; null when none. Also
 * from a callback. */
KIV_EXPORT thermal_cb_params* thermal_client_find(const char* name);

/* Dispatches one key=value line (cut in place at its first '=') to the first
 * registration that takes its key. Called from a callback, the line is
 * dispatched at once, on the same thread, before the call returns. */
KIV_EXPORT void thermal_client_invoke(char* key_value);

/* The value of the last line dispatched to `params` as atoi / atof; -1 / NaN
 * when its last_value is null (or `params` is). They read nothing of the
 * record but its four fields, and take no lock:
 * - inside a callback, for the record being dispatched: from last_value, so
 *   a callback that rewrote its value text sees its own text;
 * - elsewhere, for the library's own records while last_value is the
 *   pointer dispatch stored: the numbers taken at dispatch (the text may lie
 *   in a buffer since reused), safe from any thread while the registration
 *   lives;
 * - any other record, or one whose last_value the caller pointed elsewhere:
 *   from last_value. */
KIV_EXPORT int thermal_client_get_int(thermal_cb_params* params);
KIV_EXPORT double thermal_client_get_float(thermal_cb_params* params);

#ifdef __cplusplus
}
#endif

#endif /* KIVC_KIVC_H */
