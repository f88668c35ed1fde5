// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Why kivd refused a call. The library's results say only that a call got
// no reply text; kiv reads the status at the head of each reply as the
// binder layer receives it, so that an error line can give kivd's code and
// message.
#pragma once

#include <optional>

#include "Answer.h"

namespace kiv {

// Keeps the status of every admin, get and open reply from now on. Call
// once, before the first library call.
void watchReplies();

// The last reply kept since the last call, if any. The calls of one command
// run one after another, so the last reply is that of the command's call,
// unless a timed call that kiv stopped waiting for still runs.
std::optional<ReplyReason> takeLastReply();

}  // namespace kiv
