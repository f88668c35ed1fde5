// Host binder only: settings of the serving side that the device's driver
// has no counterpart for. Sources shared with the device include this with
// __has_include.
#pragma once

#include <utils/Errors.h>

namespace android {

// A connection that leaves a frame unfinished, or does not take a reply, for
// longer than `ms` is dropped (default 10000 ms). Applies to connections
// accepted afterwards.
status_t setStallTimeForHost(int ms);

}  // namespace android
