/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright the libkivc authors */

/* A small client of kivd: while it runs, it sets throttle.level=2 whenever
 * cpu.temp goes above a threshold, and throttle.level=0 once it is back at
 * or below. */
#ifndef THROTTLE_H
#define THROTTLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts watching cpu.temp; 0, or -1 when already started or the library
 * refused the registration. */
int throttle_start(int threshold);
void throttle_stop(void);

#ifdef __cplusplus
}
#endif

#endif
