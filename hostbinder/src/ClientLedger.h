// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What a server holds for each client process, and the bounds on it, so
// that no client, nor a few, can take every descriptor of the process:
//
// - Each client process may hold kMaxDescriptorsPerClient: its connections
//   and the descriptors services keep for it (kivd's event pipes) together.
// - All clients together may hold the process's descriptor limit less a
//   reserve, for what the process needs besides (its own files, a pipe
//   being made, descriptors arriving in a frame). At that bound the server
//   frees room by closing idle connections of the client that holds the
//   most (see Server).
// - Kept descriptors stop a quarter earlier: a connection can always be
//   made room for, a kept descriptor cannot be taken back.
//
// Not thread-safe: the server keeps it under its lock.
#pragma once

#include <binder/HostClients.h>
#include <stddef.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace android {
namespace hostbinder {

struct ClientProcessHash {
    size_t operator()(const ClientProcess& client) const {
        return std::hash<uint64_t>()(client.startTime * 4194305u +
                                     static_cast<uint64_t>(client.pid));
    }
};

class ClientLedger {
public:
    enum class Kind { kConnection, kKept };
    enum class Room {
        kYes,
        kClientFull,   // the client holds kMaxDescriptorsPerClient
        kProcessFull,  // all clients hold what the process may give them
        kKeptFull,     // kept descriptors are at their bound
    };

    // Whether `client` may hold one more of `kind` while the process may
    // have `limit` descriptors open.
    Room room(const ClientProcess& client, Kind kind, size_t limit) const;
    void add(const ClientProcess& client, Kind kind);
    void remove(const ClientProcess& client, Kind kind);
    // Every connection is gone; kept descriptors stay until released.
    void forgetConnections();

    size_t heldBy(const ClientProcess& client) const;
    // `client`, or when its start time could not be read (it has gone
    // since it connected), the holder known under its pid.
    ClientProcess resolve(const ClientProcess& client) const;
    size_t held() const { return mConnections + mKept; }
    size_t kept() const { return mKept; }
    // The clients, those that hold the most first.
    std::vector<ClientProcess> biggestFirst() const;

    // What all clients together may hold, and of that, kept descriptors.
    static size_t clientBound(size_t limit);
    static size_t keptBound(size_t limit);

private:
    struct Holding {
        size_t connections = 0;
        size_t kept = 0;
    };
    std::unordered_map<ClientProcess, Holding, ClientProcessHash> mClients;
    size_t mConnections = 0;
    size_t mKept = 0;
};

}  // namespace hostbinder
}  // namespace android
