// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Round trips between this process and a forked server over the transports
// the binder layer's connections could use, each beside a plain stream-socket
// ping-pong of the same bytes in the same benchmark: the stream pattern the
// layer has today (sendmsg of two pieces, recvmsg with room for descriptors),
// SOCK_SEQPACKET, a pair of one-direction stream sockets, the stream
// pattern with a short non-blocking receive before it blocks, and the stream
// pattern waiting in poll for input before each receive.
//
// On a stream socket a blocked receiver also wakes when its peer reads what
// it sent before (the peer's read frees the receiver's write space, on the
// same wait queue), finds nothing and sleeps again: an extra wake-up that
// merges with the real one only while the peer answers within about a
// microsecond. So each side adds a busy wait between receiving and sending
// (0, 1, 2, 4 us), at 16 B, 256 B and 4 KiB of data, from 1 and 8 pairs at
// once (all pairs on the same kind at a time); and a 1 MiB frame shows what
// splitting costs on SOCK_SEQPACKET within a stock send buffer.
// Counters: microseconds per round trip of each kind, one pair's, both sides'
// busy work included (`raw_us`, `stream_us`, ...), and context switches per
// round trip on each side (`stream_client_vcsw`, `..._ivcsw`,
// `..._server_vcsw`, `..._server_ivcsw`: voluntary, involuntary). Ends with a
// table of every figure beside the raw round trip.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ContextSwitches.h"
#include "FrameTransport.h"
#include "Lockstep.h"
#include "MedianReporter.h"
#include "PingPongServer.h"

namespace {

using kivbench::Transport;

struct Candidate {
    const char* name;
    Transport transport;
};

const Candidate kSmallFrameCandidates[] = {{"raw", Transport::kRaw},
                                           {"stream", Transport::kStream},
                                           {"seqpacket", Transport::kSeqpacket},
                                           {"pair", Transport::kPair},
                                           {"spin", Transport::kSpin},
                                           {"poll", Transport::kPoll}};
// A 1 MiB frame: kSpin moves it as kStream does.
const Candidate kLargeFrameCandidates[] = {{"raw", Transport::kRaw},
                                           {"stream", Transport::kStream},
                                           {"seqpacket", Transport::kSeqpacket},
                                           {"pair", Transport::kPair},
                                           {"poll", Transport::kPoll}};

constexpr size_t kLargeFrame = 1u << 20;
const int kDataSizes[] = {16, 256, 4096};
const int kWorkUs[] = {0, 1, 2, 4};
const int kPairs[] = {1, 8};
const int kMessageLimits[] = {16 * 1024, 64 * 1024, static_cast<int>(kivbench::kLargestMessage)};
constexpr int kRepetitions = 3;

const kivbench::PingPongServer* gServer = nullptr;

// One connection of each candidate from this thread, `block` round trips of
// each in turn, each side doing `work` between receiving and sending.
template <size_t N>
void compare(benchmark::State& state, const Candidate (&candidates)[N], size_t dataSize,
             std::chrono::nanoseconds work, size_t messageLimit, int block) {
    kivbench::PingPong connections[N];
    std::unique_ptr<kivbench::ThreadSwitches> servers[N];
    kivbench::Switches serverBefore[N];
    for (size_t k = 0; k < N; ++k) {
        connections[k] = gServer->connect(candidates[k].transport, dataSize, work, messageLimit);
        if (connections[k].end == nullptr || !connections[k].roundTrip()) {
            return kivbench::abandon(state, "a connection to the server failed");
        }
        servers[k] =
            std::make_unique<kivbench::ThreadSwitches>(gServer->pid(), connections[k].serverThread);
        if (!servers[k]->ok()) return kivbench::abandon(state, "no status of the server's thread");
        serverBefore[k] = servers[k]->read();
    }
    kivbench::Tally tallies[N];
    kivbench::lockstep(state, block, N, tallies, [&](size_t k) {
        if (!connections[k].roundTrip()) return false;
        kivbench::busyFor(work);
        return true;
    });
    for (size_t k = 0; k < N; ++k) {
        const std::string name = candidates[k].name;
        const kivbench::Tally& t = tallies[k];
        const kivbench::Switches server = servers[k]->read() - serverBefore[k];
        state.counters[name + "_us"] = kivbench::microsecondsPerCall(t);
        state.counters[name + "_client_vcsw"] = kivbench::perCall(t.own.voluntary, t);
        state.counters[name + "_client_ivcsw"] = kivbench::perCall(t.own.involuntary, t);
        state.counters[name + "_server_vcsw"] = kivbench::perCall(server.voluntary, t);
        state.counters[name + "_server_ivcsw"] = kivbench::perCall(server.involuntary, t);
    }
}

void BM_TransportsVsRaw(benchmark::State& state) {
    compare(state, kSmallFrameCandidates, static_cast<size_t>(state.range(0)),
            std::chrono::microseconds(state.range(1)), kivbench::kLargestMessage, 100);
}

void BM_LargeFrameVsRaw(benchmark::State& state) {
    compare(state, kLargeFrameCandidates, kLargeFrame, std::chrono::nanoseconds(0),
            static_cast<size_t>(state.range(0)), 10);
}

std::string smallName(int dataSize, int workUs, int pairs) {
    return "BM_TransportsVsRaw/" + std::to_string(dataSize) + "/" + std::to_string(workUs) +
           "/repeats:" + std::to_string(kRepetitions) +
           "/real_time/threads:" + std::to_string(pairs);
}

std::string largeName(int messageLimit) {
    return "BM_LargeFrameVsRaw/" + std::to_string(messageLimit) +
           "/repeats:" + std::to_string(kRepetitions) + "/real_time/threads:1";
}

void registerBenchmarks() {
    for (int pairs : kPairs) {
        for (int size : kDataSizes) {
            for (int work : kWorkUs) {
                benchmark::RegisterBenchmark("BM_TransportsVsRaw", BM_TransportsVsRaw)
                    ->Args({size, work})
                    ->Threads(pairs)
                    ->Setup(kivbench::newLockstepRun)
                    ->UseRealTime()
                    ->Repetitions(kRepetitions)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    for (int limit : kMessageLimits) {
        benchmark::RegisterBenchmark("BM_LargeFrameVsRaw", BM_LargeFrameVsRaw)
            ->Arg(limit)
            ->Threads(1)
            ->Setup(kivbench::newLockstepRun)
            ->UseRealTime()
            ->Repetitions(kRepetitions)
            ->Unit(benchmark::kMicrosecond);
    }
}

template <size_t N>
void printRows(const kivbench::MedianReporter& r, const std::string& run, const std::string& what,
               const Candidate (&candidates)[N]) {
    const double raw = r.counter(run, "raw_us");
    if (raw <= 0) return;
    for (const Candidate& c : candidates) {
        const std::string name = c.name;
        printf("| %s | %s | %.2f | %.2f | %.2f / %.2f | %.2f / %.2f |\n", what.c_str(), c.name,
               r.counter(run, name + "_us"), r.counter(run, name + "_us") / raw,
               r.counter(run, name + "_client_vcsw"), r.counter(run, name + "_client_ivcsw"),
               r.counter(run, name + "_server_vcsw"), r.counter(run, name + "_server_ivcsw"));
    }
}

void printSummary(const kivbench::MedianReporter& r) {
    printf(
        "\nround trips, medians of %d repetitions; context switches per round trip, voluntary / "
        "involuntary\n\n",
        kRepetitions);
    printf(
        "| data, work per side, pairs | transport | us | / raw | client switches | server "
        "switches |\n|---|---|---:|---:|---:|---:|\n");
    for (int pairs : kPairs) {
        for (int size : kDataSizes) {
            for (int work : kWorkUs) {
                const std::string what = std::to_string(size) + " B, " + std::to_string(work) +
                                         " us, " + std::to_string(pairs);
                printRows(r, smallName(size, work, pairs), what, kSmallFrameCandidates);
            }
        }
    }
    for (int limit : kMessageLimits) {
        const std::string what =
            "1 MiB, messages of " + std::to_string(limit / 1024) + " KiB at most, 1";
        printRows(r, largeName(limit), what, kLargeFrameCandidates);
    }
}

std::string sysctl(const char* name) {
    std::ifstream in(std::string("/proc/sys/net/core/") + name);
    std::string value;
    return std::getline(in, value) ? value : "unknown";
}

// What this machine allows beside what every socket here is given, and
// whether one 1 MiB message would fit.
bool printLimits() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const bool pinned = kivbench::useStockSendBuffer(pair[0]);
    std::vector<char> frame(kLargeFrame + kivbench::kHeaderSize);
    const ssize_t n = send(pair[0], frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int error = errno;
    close(pair[0]);
    close(pair[1]);
    printf(
        "net.core.wmem_default %s, wmem_max %s here; every socket's send buffer: %d bytes (a "
        "stock Debian's default and maximum); largest SOCK_SEQPACKET message: %zu bytes; a 1 MiB "
        "frame in one message: %s\n",
        sysctl("wmem_default").c_str(), sysctl("wmem_max").c_str(), kivbench::kStockSendBuffer,
        kivbench::kLargestMessage, n >= 0 ? "sent" : strerror(error));
    return pinned;
}

}  // namespace

int main(int argc, char** argv) {
    kivbench::PingPongServer server;
    if (!server.start()) {
        fprintf(stderr, "transport_bench: the server did not start\n");
        return 1;
    }
    gServer = &server;
    if (!printLimits()) {
        fprintf(stderr, "transport_bench: a socket refused the stock send buffer\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    registerBenchmarks();
    kivbench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    return reporter.failed() ? 1 : 0;
}
