// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The layer's messages go to the platform log under one tag.
#pragma once

#include <android/log.h>

#define HB_LOG(priority, ...) __android_log_print(priority, "HostBinder", __VA_ARGS__)
#define HB_LOGE(...) HB_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)
#define HB_LOGW(...) HB_LOG(ANDROID_LOG_WARN, __VA_ARGS__)
