/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright the libkivc authors */

/* Built as C against an installed libkivc with pkg-config: reads one property
 * with a direct and with a timed call and prints the results, and the
 * version of the headers, which KIVC_EXPECTED_VERSION (the installed
 * package's, from the build command) must equal. */
#include <kivc/kivc.h>
#include <stdio.h>

#if !defined(KIVC_VERSION) || KIVC_VERSION != KIVC_EXPECTED_VERSION
#error "the installed kivc.h's KIVC_VERSION is not the package's version"
#endif

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s NAME PROPERTY\n", argv[0]);
        return 2;
    }
    printf("version %d %s\n", KIVC_VERSION, KIVC_VERSION_STRING);
    char value[256] = "";
    int direct = kiv_get(argv[1], argv[2], value);
    printf("kiv_get %d %s\n", direct, direct == 0 ? value : "-");

    char timed[256] = "";
    int32_t result = kiv_exec(KIV_OP_GET, argv[1], argv[2], timed, 10000);
    printf("kiv_exec %d %s\n", (int)result, result == 0 ? timed : "-");
    return 0;
}
