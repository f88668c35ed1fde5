// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ReplyWatch.h"

#include <binder/Status.h>
#include <kivc/KivProtocol.h>

#include <mutex>
#include <string>

namespace kiv {

namespace {

using android::binder::Status;

std::mutex gLock;
std::optional<ReplyReason> gLast;  // guarded by gLock

// Runs on the thread that made the call: a caller's, or the library's worker.
void keep(uint32_t code, android::status_t transactResult, const Status& status) {
    if (code != kivc::kAdminTransaction && code != kivc::kGetPropertyTransaction &&
        code != kivc::kOpenTransaction) {
        return;
    }
    const android::String8& message = status.exceptionMessage();
    ReplyReason reason{transactResult, status.exceptionCode(),
                       std::string(message.string(), message.size())};
    std::lock_guard<std::mutex> guard(gLock);
    gLast = std::move(reason);
}

}  // namespace

void watchReplies() { android::binder::setReplyStatusObserverForHost(keep); }

std::optional<ReplyReason> takeLastReply() {
    std::lock_guard<std::mutex> guard(gLock);
    std::optional<ReplyReason> last = std::move(gLast);
    gLast.reset();
    return last;
}

}  // namespace kiv
