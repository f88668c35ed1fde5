// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the layer sets up when libbinder.so is loaded: its logger, and the
// environment's two switches, ANDROID_LOG_TAGS (log priorities) and
// HOST_BINDER_AOUT (where `aout` prints go). A constructor function, not a
// static object: it runs after liblog's own start-up (libbinder.so depends on
// it) and before any code of the library or of the program that links it.
#include <android/log.h>
#include <binder/HostLog.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "AoutDestination.h"
#include "LocalTime.h"
#include "Log.h"
#include "LogTags.h"

namespace android {
namespace hostbinder {

namespace {

// Never freed: a line may be logged until the process ends.
std::atomic<const LogTags*> gLogTags{nullptr};

// The layer's logger: the rules of ANDROID_LOG_TAGS for each tag (liblog
// applies only their lowest priority), then liblog's line.
void hostLogger(const __android_logger_data* data, const char* message) {
    const LogTags* tags = gLogTags.load(std::memory_order_acquire);
    if (tags != nullptr && data->priority < tags->priorityFor(data->tag)) return;
    stderrLoggerForHost(data, message);
}

void applyLogTags(const char* setting) {
    if (setting == nullptr) return;
    auto* tags = new LogTags;
    std::string error;
    if (!LogTags::parse(setting, tags, &error)) {
        HB_LOGW("ANDROID_LOG_TAGS=%s: %s; the variable is ignored", setting, error.c_str());
        delete tags;
        return;
    }
    gLogTags.store(tags, std::memory_order_release);
    __android_log_set_minimum_priority(tags->lowest());
}

__attribute__((constructor)) void setUpAtLoad() {
    noteUtcOffset();
    __android_log_set_logger(hostLogger);
    applyLogTags(getenv("ANDROID_LOG_TAGS"));
    setAoutDescriptor(aoutDescriptorFor(getenv("HOST_BINDER_AOUT")));
}

}  // namespace

}  // namespace hostbinder
}  // namespace android
