/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright the libkivc authors */

#include "throttle.h"

#include <kivc/kivc.h>
#include <string.h>

static int threshold;
static int handle = -1;
static int hot; /* the last level set: 1 for 2, 0 for 0 */

/* Runs on the library's listener thread, one event at a time. */
static int on_cpu(int value, char* text, char* key) {
    (void)text;
    if (strcmp(key, "cpu.temp") != 0 || (value > threshold) == hot) return 0;
    hot = value > threshold;
#ifndef THROTTLE_FORGETS_THE_SET /* the bug that the example's test catches */
    kiv_set("throttle", "level", hot ? "2" : "0");
#endif
    return 0;
}

int throttle_start(int limit) {
    if (handle >= 0) return -1;
    threshold = limit;
    hot = 0;
    handle = thermal_client_register_callback("cpu", on_cpu, NULL);
    return handle >= 0 ? 0 : -1;
}

void throttle_stop(void) {
    if (handle < 0) return;
    thermal_client_unregister_callback(handle);
    handle = -1;
}
