// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The transactions of binder_test_server, the peer of the two-process tests.
// Every request starts with the interface token kInterface; every reply
// with the no-exception header.
#pragma once

#include <binder/IBinder.h>

namespace hbtest {

constexpr const char* kInterface = "hostbinder.test";

enum Code : uint32_t {
    // Tagged values (int32 count, then tag and value each); the reply holds
    // them again, a descriptor as a duplicate of the one received.
    kEcho = android::IBinder::FIRST_CALL_TRANSACTION,
    // One-way: int32 sequence number, appended to the record.
    kRecord,
    // int32 n: waits (10 s at most) for n records; replies the count and them.
    kCollect,
    // Blocks until kRelease (kHoldSeconds at most); replies 1 when released,
    // 0 on timeout, then the serving thread as kWhoAmI does.
    kSlow,
    // Waits (10 s at most) for a slow call to have arrived, releases every
    // slow call, and replies how many were running.
    kRelease,
    // Replies the calling pid, the calling uid, the serving thread's name and
    // 1 when that is the main thread (which joined the pool), else 0.
    kWhoAmI,
    // Replies the server's number of open descriptors.
    kFdCount,
    // A descriptor and a string: the server writes the string into it.
    kWriteToFd,
    // A string: replies the read end of a new pipe holding that string.
    kGetPipe,
    // int32 values up to the end: replies their count and their sum (int64).
    kSum,
    // Closes every service of the server process (stopProcess), which exits.
    kQuit,
    // Replies the number of transactions the server has run so far.
    kRequestCount,
    // Replies the number of the server's sockets that lack FD_CLOEXEC.
    kLeakySockets,
    // Replies the number of slow calls running now.
    kSlowRunning,
    // Replies the server's own pid and effective uid.
    kServerIdentity,
    // Replies (int64) how many faults the server's system calls have had
    // injected so far (see SysFaults).
    kFaultsInjected,
};

// How long a slow call waits for its release: longer than any test waits, so
// that a call held up behind it fails the test's wait instead of passing late.
constexpr int kHoldSeconds = 120;

enum Tag : int32_t {
    kTagInt32 = 1,
    kTagUint32,
    kTagInt64,
    kTagString16,
    kTagFd,
};

}  // namespace hbtest
