// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host only: the layer's logger. When libbinder.so is loaded it installs a
// logger of its own (__android_log_set_logger) that writes each line as
// liblog's standard-error logger does, but stays safe in a forked child;
// a program that installs its own logger afterwards keeps it. The
// environment's ANDROID_LOG_TAGS sets liblog's minimum priority and, for
// the layer's logger, the priority of each tag it names.
#pragma once

struct __android_logger_data;

namespace android {

// Writes one line to standard error in the format of liblog's
// __android_log_stderr_logger, which a program's own logger can call
// instead: no localtime in a forked child (where a thread of the parent may
// have held glibc's time-zone lock), no stdio lock, each line in one
// writev(2) (resumed when the kernel takes only part).
void stderrLoggerForHost(const __android_logger_data* data, const char* message);

}  // namespace android
