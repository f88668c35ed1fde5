// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A minimal sd-bus echo method (a string in, the same string back): its
// service, on a bus and peer to peer, and a client connection to it. An
// sd_bus object is single-threaded: one connection per client thread.
#pragma once

#include <memory>
#include <string>

typedef struct sd_bus sd_bus;

namespace kivbench {

// In a process of its own, started before it has threads: serves the echo on
// the bus at `busAddress` under one well-known name (one connection, one
// thread) and peer to peer on a Unix socket at `socketPath` (a thread per
// connection). Writes a byte to `ready` once both serve; never returns.
[[noreturn]] void serveSdBusEcho(const std::string& busAddress, const std::string& socketPath,
                                 int ready);

class SdBusEchoClient {
public:
    // Null when the connection failed.
    static std::unique_ptr<SdBusEchoClient> viaBus(const std::string& busAddress);
    static std::unique_ptr<SdBusEchoClient> direct(const std::string& socketPath);
    ~SdBusEchoClient();
    SdBusEchoClient(const SdBusEchoClient&) = delete;
    SdBusEchoClient& operator=(const SdBusEchoClient&) = delete;

    // One call; true when the same text came back.
    bool echo(const char* text);

private:
    SdBusEchoClient(sd_bus* bus, const char* destination) : mBus(bus), mDestination(destination) {}

    sd_bus* const mBus;
    const char* const mDestination;  // null peer to peer
};

}  // namespace kivbench
