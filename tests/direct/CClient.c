/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright the libkivc authors */

/* A C99 program on the public header: the types and calls are plain C, and
 * with no daemon anywhere the calls report it unreachable. Exits 0 when every
 * check holds. */
#define _POSIX_C_SOURCE 200809L

#include <kivc/kivc.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static int on_event(int value, char* value_text, char* key) {
    (void)value;
    (void)value_text;
    (void)key;
    return 0;
}

int main(void) {
    char dir[] = "/tmp/kivc-c-XXXXXX";
    char value[64] = "untouched";
    kiv_transact_t transact;
    thermal_cb_params params;

    /* A private, empty service directory: no daemon can be found. */
    if (mkdtemp(dir) == NULL || setenv("HOST_BINDER_DIR", dir, 1) != 0) {
        perror("service directory");
        return 1;
    }

    check(kiv_bind() == -1, "kiv_bind finds no daemon");
    kiv_unbind();
    check(kiv_get("fan", "speed", value) == KIV_UNREACHABLE, "kiv_get is unreachable");
    check(kiv_admin("ping", value) == KIV_UNREACHABLE, "kiv_admin is unreachable");
    check(strcmp(value, "untouched") == 0, "the buffer is untouched");
    check(kiv_set("fan", "speed", "1") == KIV_UNREACHABLE, "kiv_set is unreachable");
    check(kiv_open("*", 0777) == KIV_UNREACHABLE, "kiv_open is unreachable");
    check(kiv_dump(0, NULL) == 0, "kiv_dump returns 0");

    memset(&transact, 0, sizeof transact);
    transact.name = "fan";
    transact.property = "speed";
    transact.value = value;
    transact.op = KIV_OP_GET;
    check(kiv_exec(transact.op, transact.name, transact.property, transact.value, 1000) ==
              KIV_UNREACHABLE,
          "kiv_exec is unreachable");

    memset(&params, 0, sizeof params);
    params.name = "fan";
    params.callback = on_event;
    check(thermal_client_find("fan") == NULL, "no registration");
    check(thermal_client_get_int(NULL) == -1, "thermal_client_get_int of null");
    check(isnan(thermal_client_get_float(NULL)), "thermal_client_get_float of null");

    rmdir(dir);
    return failures == 0 ? 0 : 1;
}
