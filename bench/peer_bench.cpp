// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The peers a user could pick instead of this library: a minimal sd-bus echo
// method (a 16-character string each way) through a private dbus-daemon and
// over a direct sd-bus connection, beside a raw Unix-socket round trip of the
// same size (a 16-byte frame and its 28-byte header) in the same benchmark,
// from 1 and 8 threads. Each thread has a connection of each kind of its own;
// peer to peer, each connection has its own server thread.
//
// Through the broker, every call goes to one service connection: a
// well-known name belongs to one connection, and an sd_bus object is served
// by one thread. From 8 threads the calls queue at that thread (and at the
// single-threaded broker), so the broker row's rate is that of one server
// thread, where the direct row and the raw baseline have one per client.
// That is the service a user gets from a bus, and what the comparison shows.
//
// Counters: microseconds per call of each kind on one thread (`raw_us`,
// `sdbus_broker_us`, `sdbus_direct_us`) and calls per second of all threads
// together (`..._per_s`). Built without libsystemd, or without dbus-daemon
// on the path, it says so and skips those rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Lockstep.h"
#include "MedianReporter.h"
#include "PingPongServer.h"
#include "PrivateBus.h"
#if KIVC_BENCH_SDBUS
#include "SdBusEcho.h"
#endif

namespace {

const char* const kText = "0123456789abcdef";
constexpr size_t kDataSize = 16;
constexpr int kBlock = 100;
constexpr int kRepetitions = 3;
const int kThreadCounts[] = {1, 8};

// A kind of call: `connect` makes a thread's connection, whose call then
// echoes once.
struct Peer {
    std::string name;
    std::function<std::function<bool()>()> connect;
};

std::vector<Peer> gPeers;

void BM_PeersVsRaw(benchmark::State& state) {
    std::vector<std::function<bool()>> calls;
    for (const Peer& peer : gPeers) {
        calls.push_back(peer.connect());
        if (!calls.back() || !calls.back()()) return kivbench::abandon(state, "cannot connect");
    }
    std::vector<kivbench::Tally> tallies(calls.size());
    kivbench::lockstep(state, kBlock, calls.size(), tallies.data(),
                       [&](size_t k) { return calls[k](); });
    for (size_t k = 0; k < calls.size(); ++k) {
        state.counters[gPeers[k].name + "_us"] = kivbench::microsecondsPerCall(tallies[k]);
        state.counters[gPeers[k].name + "_per_s"] = kivbench::callsPerSecond(tallies[k]);
    }
}

std::string runName(int threads) {
    return "BM_PeersVsRaw/repeats:" + std::to_string(kRepetitions) +
           "/real_time/threads:" + std::to_string(threads);
}

void printSummary(const kivbench::MedianReporter& r) {
    printf("\nmedians of %d repetitions\n\n", kRepetitions);
    printf(
        "| peer | 1 thread: us per call | / raw | 8 threads: calls/s | / raw |\n"
        "|---|---:|---:|---:|---:|\n");
    const double rawUs = r.counter(runName(1), "raw_us");
    const double rawRate = r.counter(runName(8), "raw_per_s");
    for (const Peer& peer : gPeers) {
        const double us = r.counter(runName(1), peer.name + "_us");
        const double rate = r.counter(runName(8), peer.name + "_per_s");
        printf("| %s | %.2f | %.2f | %.0f | %.2f |\n", peer.name.c_str(), us, us / rawUs, rate,
               rate / rawRate);
    }
}

// A directory for the bus's configuration and sockets, removed with all in it.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/kivc-peer-bench.XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~TempDir() {
        if (path.empty()) return;
        nftw(
            path.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
};

// A forked child, killed at the end.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

void addRawPeer(const kivbench::PingPongServer& server) {
    gPeers.push_back({"raw", [&server]() -> std::function<bool()> {
                          auto c = std::make_shared<kivbench::PingPong>(server.connect(
                              kivbench::Transport::kRaw, kDataSize, std::chrono::nanoseconds(0)));
                          if (c->end == nullptr) return nullptr;
                          return [c] { return c->roundTrip(); };
                      }});
}

#if KIVC_BENCH_SDBUS
// Forks the echo service (on the bus when there is one) and waits until it
// serves; its pid, or -1.
pid_t startEchoService(const std::string& busAddress, const std::string& socketPath) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        kivbench::serveSdBusEcho(busAddress, socketPath, ready[1]);
    }
    close(ready[1]);
    pollfd p = {ready[0], POLLIN, 0};
    char byte;
    const bool up = pid > 0 && poll(&p, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (pid > 0 && !up) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

template <typename Make>
std::function<bool()> echoing(Make make) {
    std::shared_ptr<kivbench::SdBusEchoClient> client = make();
    if (client == nullptr) return nullptr;
    return [client] { return client->echo(kText); };
}

// The broker row when the bus is up, and the direct row.
bool addSdBusPeers(const std::string& dir, const kivbench::PrivateBus& bus, Child* service) {
    const std::string socketPath = dir + "/direct.sock";
    service->pid = startEchoService(bus.address(), socketPath);
    if (service->pid < 0) return false;
    const std::string address = bus.address();
    if (!address.empty()) {
        gPeers.push_back({"sdbus_broker", [address] {
                              return echoing(
                                  [&] { return kivbench::SdBusEchoClient::viaBus(address); });
                          }});
    }
    gPeers.push_back({"sdbus_direct", [socketPath] {
                          return echoing(
                              [&] { return kivbench::SdBusEchoClient::direct(socketPath); });
                      }});
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The servers are forked before anything starts a thread.
    kivbench::PingPongServer raw;
    TempDir dir;
    if (!raw.start() || dir.path.empty()) {
        fprintf(stderr, "peer_bench: the raw server did not start\n");
        return 1;
    }
    addRawPeer(raw);
    kivbench::PrivateBus bus;
    Child service;
#if KIVC_BENCH_SDBUS
    const std::string why = bus.start(dir.path);
    if (!why.empty()) printf("peer_bench: %s: the sd-bus broker row is skipped\n", why.c_str());
    if (!addSdBusPeers(dir.path, bus, &service)) {
        fprintf(stderr, "peer_bench: the sd-bus echo service did not start\n");
        return 1;
    }
#else
    printf(
        "peer_bench: built without libsystemd (libsystemd-dev was not installed when this tree "
        "was configured; scripts/setup.sh installs it): the sd-bus rows are skipped\n");
#endif
    benchmark::Initialize(&argc, argv);
    auto* b = benchmark::RegisterBenchmark("BM_PeersVsRaw", BM_PeersVsRaw);
    for (int threads : kThreadCounts) b->Threads(threads);
    b->Setup(kivbench::newLockstepRun)
        ->UseRealTime()
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMicrosecond);
    kivbench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    return reporter.failed() ? 1 : 0;
}
