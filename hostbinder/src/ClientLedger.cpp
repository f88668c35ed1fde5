// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ClientLedger.h"

#include <algorithm>
#include <iterator>

namespace android {
namespace hostbinder {

// Counts the descriptors held for each client, both per client and in total, and derives the
// bounds from the process's limit. The caller asks room() first and then calls add(), which checks
// no bound itself; remove() undoes one add() of the same kind. The two totals always equal the
// sums over the map, and a client that holds nothing has no entry.
size_t ClientLedger::clientBound(size_t limit) {
    // With a limit of 1024 the reserve is 128 and the bound 896; with 64 they are 16 and 48. At 32
    // the reserve would take half or more, so the bound is simply half, 16.
    const size_t reserve = std::max<size_t>(16, limit / 8);
    return limit > 2 * reserve ? limit - reserve : limit / 2;
}

// For a limit of 1024 this is 896 / 4 * 3 = 672.
size_t ClientLedger::keptBound(size_t limit) { return clientBound(limit) / 4 * 3; }

ClientLedger::Room ClientLedger::room(const ClientProcess& client, Kind kind, size_t limit) const {
    if (heldBy(client) >= kMaxDescriptorsPerClient) return Room::kClientFull;
    if (held() >= clientBound(limit)) return Room::kProcessFull;
    if (kind == Kind::kKept && mKept >= keptBound(limit)) return Room::kKeptFull;
    return Room::kYes;
}

void ClientLedger::add(const ClientProcess& client, Kind kind) {
    Holding& holding = mClients[client];
    if (kind == Kind::kConnection) {
        ++holding.connections;
        ++mConnections;
    } else {
        ++holding.kept;
        ++mKept;
    }
}

void ClientLedger::remove(const ClientProcess& client, Kind kind) {
    auto it = mClients.find(client);
    // Removing something that was never added changes nothing, which keeps the unsigned counts
    // from wrapping below zero.
    if (it == mClients.end()) return;
    Holding& holding = it->second;
    if (kind == Kind::kConnection && holding.connections > 0) {
        --holding.connections;
        --mConnections;
    } else if (kind == Kind::kKept && holding.kept > 0) {
        --holding.kept;
        --mKept;
    }
    if (holding.connections == 0 && holding.kept == 0) mClients.erase(it);
}

void ClientLedger::forgetConnections() {
    for (auto it = mClients.begin(); it != mClients.end();) {
        it->second.connections = 0;
        // erase() invalidates the iterator, so the loop continues from the one it returns.
        it = it->second.kept == 0 ? mClients.erase(it) : std::next(it);
    }
    mConnections = 0;
}

size_t ClientLedger::heldBy(const ClientProcess& client) const {
    auto it = mClients.find(client);
    return it == mClients.end() ? 0 : it->second.connections + it->second.kept;
}

ClientProcess ClientLedger::resolve(const ClientProcess& client) const {
    if (client.startTime != 0) return client;
    // A later process given the pid would still be there to be read.
    ClientProcess known = client;
    for (const auto& entry : mClients) {
        // The latest start time wins: with holders of this pid started at 500 and 900, the result
        // is the one at 900. Without a match the client comes back with start time 0.
        if (entry.first.pid == client.pid && entry.first.startTime > known.startTime) {
            known = entry.first;
        }
    }
    return known;
}

std::vector<ClientProcess> ClientLedger::biggestFirst() const {
    std::vector<std::pair<size_t, ClientProcess>> clients;
    clients.reserve(mClients.size());
    for (const auto& entry : mClients) {
        clients.emplace_back(entry.second.connections + entry.second.kept, entry.first);
    }
    std::sort(clients.begin(), clients.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ClientProcess> out;
    out.reserve(clients.size());
    for (const auto& entry : clients) out.push_back(entry.second);
    return out;
}

}  // namespace hostbinder
}  // namespace android
