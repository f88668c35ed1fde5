// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The layer's messages go to the platform log under one tag.
#pragma once

#include <android/log.h>

#define HB_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "HostBinder", __VA_ARGS__)
#define HB_LOGW(...) __android_log_print(ANDROID_LOG_WARN, "HostBinder", __VA_ARGS__)
