// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv_get against the real kivd (a child process) beside a raw Unix-socket
// round trip of the same bytes between this process and a forked peer, in
// one run; kiv_bind while bound, with no call made lately, beside the one
// system call it has to make then; and kiv_get throughput from 1, 8 and 32
// threads beside raw round trips from as many threads. aout goes to
// /dev/null through a sink of the benchmark's, and for the `_devnull` kinds
// through the binder layer's standard output with /dev/null as descriptor 1.
// Beside kiv_get also the system calls it has to make on its own: the same
// writes its parcel dumps make, recorded from one kiv_get. The raw round
// trip, the bare transaction and kiv_get also count the context switches per
// call of this thread and of the serving process (`*_client_vcsw`,
// `*_server_vcsw` voluntary, `*_ivcsw` involuntary). Prints "ratio
// kiv_get/raw = X" and the cost of kiv_bind; scripts/bench_report.py reads
// the counters of BM_KivGetVsRaw and BM_BindVsPeek and the rates of the
// throughput runs, and holds the targets. The bare binder transaction of the
// same request shows how much of kiv_get is the transport's; the same
// transaction to a second kivd, one that writes a call log (--calls FILE),
// beside it shows what the log costs a call.
#include <benchmark/benchmark.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <errno.h>
#include <kivc/kivc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String16.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DevNullAout.h"
#include "Measure.h"
#include "MedianReporter.h"
#include "Support.h"

namespace {

using android::Parcel;
using android::String16;

const char* const kName = "fan";
const char* const kProperty = "speed";
const char* const kValue = "42";
// What the host binder adds to each parcel on the wire.
constexpr size_t kFrameHeader = 28;
constexpr int kRepetitions = 5;
constexpr int kMaxThreads = 32;
// Client thread counts of the throughput runs; fewer on a machine with few
// cores (the table names the counts that ran).
int gThreadCounts[3] = {1, 8, kMaxThreads};
constexpr size_t kMaxReplyBytes = 256;

void writeRequest(Parcel* data) {
    data->writeInterfaceToken(String16("kivd"));
    data->writeString16(String16(kName));
    data->writeString16(String16(kProperty));
}

// The bytes each way of one kiv_get: its request and its reply, framed.
size_t requestBytes() {
    Parcel data;
    writeRequest(&data);
    return data.dataSize() + kFrameHeader;
}

size_t replyBytes() {
    Parcel reply;
    reply.writeNoException();
    reply.writeString16(String16(kValue));
    return reply.dataSize() + kFrameHeader;
}

bool readAll(int fd, char* buf, size_t bytes) {
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = read(fd, buf + got, bytes - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// One connection of the raw peer: reads one request's bytes, answers one
// reply's, until the socket closes.
void servePeerConnection(int fd, size_t in, size_t out) {
    std::vector<char> request(in);
    const std::vector<char> reply(out, 'r');
    while (readAll(fd, request.data(), in) &&
           write(fd, reply.data(), out) == static_cast<ssize_t>(out)) {
    }
    close(fd);
}

// The raw peer: a thread per connection, as kivd has a thread per request.
[[noreturn]] void servePeer(const std::vector<int>& fds, size_t in, size_t out) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::thread> threads;
    for (int fd : fds) threads.emplace_back(servePeerConnection, fd, in, out);
    for (std::thread& t : threads) t.join();
    _exit(0);
}

// Connection 0 for the single-threaded runs, then one per thread.
std::vector<int> gRaw;
android::sp<android::IBinder> gKivd;
android::sp<android::IBinder> gLoggingKivd;  // kivd --calls FILE
size_t gRequestBytes = 0;
size_t gReplyBytes = 0;
int gIdleSocket[2] = {-1, -1};
kivbench::DevNullAout* gDevNull = nullptr;
pid_t gPeer = 0;
pid_t gKivdPid = 0;

bool rawRoundTrip(int fd) {
    static const std::vector<char> request(gRequestBytes, 'q');
    char reply[kMaxReplyBytes];
    return write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
           readAll(fd, reply, gReplyBytes);
}

bool rawRoundTrip() { return rawRoundTrip(gRaw[0]); }

// get_property (code 2) as one bare transaction, the reply's text read.
bool transactionTo(const android::sp<android::IBinder>& kivd) {
    Parcel data, reply;
    writeRequest(&data);
    return kivd->transact(android::IBinder::FIRST_CALL_TRANSACTION + 1, data, &reply) ==
               android::NO_ERROR &&
           reply.readExceptionCode() == 0 && reply.readString16() == String16(kValue);
}

bool transaction() { return transactionTo(gKivd); }
bool loggedTransaction() { return transactionTo(gLoggingKivd); }

bool get() {
    char value[64];
    return kiv_get(kName, kProperty, value) == 0 && strcmp(value, kValue) == 0;
}

// The one non-blocking system call kiv_bind makes while bound when no reply
// came lately: a peek at a connected socket with nothing queued.
bool peekIdleSocket() {
    char byte;
    return recv(gIdleSocket[0], &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// What kiv_get has to do beyond its transaction: the dumps' writes, the
// same bytes to the same /dev/null.
bool ownSystemCalls() {
    for (const std::string& text : gDevNull->recorded()) {
        if (write(gDevNull->fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return false;
        }
    }
    return true;
}

void printToStandardOutput() { gDevNull->asStandardOutput(true); }
void printToSink() { gDevNull->asStandardOutput(false); }

void BM_KivGetVsRaw(benchmark::State& state) {
    Kind kinds[] = {{"raw_us", rawRoundTrip, nullptr, nullptr, "raw", gPeer},
                    {"transaction_us", transaction, nullptr, nullptr, "transaction", gKivdPid},
                    {"kiv_get_us", get, nullptr, nullptr, "kiv_get", gKivdPid},
                    {"kiv_get_devnull_us", get, printToStandardOutput, printToSink},
                    {"syscalls_us", ownSystemCalls}};
    alternate(state, 100, kinds, 1e-3);
    state.counters["ratio"] = state.counters["kiv_get_us"] / state.counters["raw_us"];
}

void BM_CallLogVsNone(benchmark::State& state) {
    Kind kinds[] = {{"plain_us", transaction}, {"logged_us", loggedTransaction}};
    alternate(state, 100, kinds, 1e-3);
    state.counters["ratio"] = state.counters["logged_us"] / state.counters["plain_us"];
}

void BM_BindVsPeek(benchmark::State& state) {
    Kind kinds[] = {{"peek_ns", peekIdleSocket}, {"bind_ns", [] { return kiv_bind() == 0; }}};
    alternate(state, 1000, kinds, 1.0);
    state.counters["ratio"] = state.counters["bind_ns"] / state.counters["peek_ns"];
}

// Calls per second from state.threads() threads at once.
void BM_KivGetThroughput(benchmark::State& state) {
    for (auto _ : state) {
        if (!get()) {
            state.SkipWithError("kiv_get failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawThroughput(benchmark::State& state) {
    const int fd = gRaw[1 + state.thread_index()];
    for (auto _ : state) {
        if (!rawRoundTrip(fd)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_Calls, rawRoundTrip)
    ->Name("BM_RawRoundTrip")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Calls, transaction)
    ->Name("BM_Transaction")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Calls, get)->Name("BM_KivGet")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KivGetVsRaw)->UseRealTime()->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallLogVsNone)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BindVsPeek)->UseRealTime()->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
void registerThroughput() {
    for (auto* fn : {BM_RawThroughput, BM_KivGetThroughput}) {
        auto* b = benchmark::RegisterBenchmark(
            fn == BM_RawThroughput ? "BM_RawThroughput" : "BM_KivGetThroughput", fn);
        for (int threads : gThreadCounts) b->Threads(threads);
        b->UseRealTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);
    }
    // With /dev/null as standard output, from as many threads as the peers'
    // rate is measured with.
    benchmark::RegisterBenchmark("BM_KivGetThroughputDevNull", BM_KivGetThroughput)
        ->Threads(gThreadCounts[1])
        ->Setup([](const benchmark::State&) { printToStandardOutput(); })
        ->Teardown([](const benchmark::State&) { printToSink(); })
        ->UseRealTime()
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
}

void printSummary(const kivbench::MedianReporter& r) {
    if (r.find("BM_KivGet/real_time") != nullptr) {
        printf("bytes per kiv_get: %zu out, %zu back (the raw round trip moves the same)\n",
               gRequestBytes, gReplyBytes);
    }
    const char* const alternating = "BM_KivGetVsRaw/repeats:5/real_time";
    const double kiv = r.counter(alternating, "kiv_get_us");
    const double raw = r.counter(alternating, "raw_us");
    const double bare = r.counter(alternating, "transaction_us");
    if (kiv > 0 && raw > 0) {
        printf("ratio kiv_get/raw (alternating, median) = %.2f  (%.2f us vs %.2f us)\n", kiv / raw,
               kiv, raw);
        printf(
            "ratio transaction/raw (alternating, median) = %.2f  (%.2f us: the transport's "
            "share)\n",
            bare / raw, bare);
        const double own = r.counter(alternating, "syscalls_us");
        if (own > 0) {
            printf(
                "ratio (kiv_get - transaction) / its own system calls = %.2f  "
                "(%.2f us vs %.2f us)\n",
                (kiv - bare) / own, kiv - bare, own);
        }
        const double devNull = r.counter(alternating, "kiv_get_devnull_us");
        printf("kiv_get with /dev/null as standard output = %.2f us  (%.2f x through the sink)\n",
               devNull, devNull / kiv);
        for (const char* kind : {"raw", "transaction", "kiv_get"}) {
            const std::string name = kind;
            printf(
                "context switches per call, %s: %.2f + %.2f here, %.2f + %.2f in the server "
                "(voluntary + involuntary)\n",
                kind, r.counter(alternating, name + "_client_vcsw"),
                r.counter(alternating, name + "_client_ivcsw"),
                r.counter(alternating, name + "_server_vcsw"),
                r.counter(alternating, name + "_server_ivcsw"));
        }
    }
    const double logged = r.counter("BM_CallLogVsNone/repeats:5/real_time", "logged_us");
    const double plain = r.counter("BM_CallLogVsNone/repeats:5/real_time", "plain_us");
    if (logged > 0 && plain > 0) {
        printf(
            "ratio transaction to kivd --calls FILE / to kivd without = %.2f  (%.2f us vs %.2f "
            "us)\n",
            logged / plain, logged, plain);
    }
    const double bind = r.counter("BM_BindVsPeek/repeats:5/real_time", "bind_ns");
    const double peek = r.counter("BM_BindVsPeek/repeats:5/real_time", "peek_ns");
    if (bind > 0) {
        printf("kiv_bind while bound = %.0f ns  (its one system call alone: %.0f ns)\n", bind,
               peek);
    }
    for (int threads : gThreadCounts) {
        const std::string suffix = "/repeats:3/real_time/threads:" + std::to_string(threads);
        const double ours = r.counter("BM_KivGetThroughput" + suffix, "items_per_second");
        const double base = r.counter("BM_RawThroughput" + suffix, "items_per_second");
        if (ours > 0 && base > 0) {
            printf("kiv_get throughput, %2d threads = %.0f calls/s  (raw round trips: %.0f/s)\n",
                   threads, ours, base);
        }
    }
    const std::string devNullRun = "BM_KivGetThroughputDevNull/repeats:3/real_time/threads:" +
                                   std::to_string(gThreadCounts[1]);
    const double devNullRate = r.counter(devNullRun, "items_per_second");
    if (devNullRate > 0) {
        printf("kiv_get throughput with /dev/null as standard output, %d threads = %.0f calls/s\n",
               gThreadCounts[1], devNullRate);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // On a single core the 8- and 32-thread runs use 4 and 16 threads: beyond
    // that they measure the scheduler rather than the calls.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    gThreadCounts[1] = std::min(8, 4 * cores);
    gThreadCounts[2] = std::min(kMaxThreads, 16 * cores);
    gRequestBytes = requestBytes();
    gReplyBytes = replyBytes();
    if (gReplyBytes > kMaxReplyBytes) return 1;

    // The peer is forked before anything starts a thread.
    std::vector<int> peerEnds;
    for (int i = 0; i < 1 + kMaxThreads; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
        gRaw.push_back(pair[0]);
        peerEnds.push_back(pair[1]);
    }
    pid_t peer = fork();
    if (peer < 0) return 1;
    gPeer = peer;
    if (peer == 0) {
        for (int fd : gRaw) close(fd);
        servePeer(peerEnds, gRequestBytes, gReplyBytes);
    }
    for (int fd : peerEnds) close(fd);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gIdleSocket) != 0) return 1;

    const std::string props = kivtest::writeTempFile(
        "bench.props", std::string(kName) + "." + kProperty + "=" + kValue + "\n");
    kivtest::Kivd kivd({"--props", props});
    kivtest::Kivd loggingKivd({"--props", props, "--name", "kivd-calls", "--calls",
                               kivtest::serviceDir() + "/bench.calls"});
    int status = 1;
    {
        kivbench::DevNullAout devNull;
        gDevNull = &devNull;
        if (!devNull.ok() || !kivd.start() || !loggingKivd.start()) {
            fprintf(stderr, "kivc_bench: kivd did not start\n");
        } else if ((gKivdPid = kivd.pid()) <= 0 ||
                   (gKivd = android::defaultServiceManager()->getService(String16("kivd"))) ==
                       nullptr ||
                   (gLoggingKivd = android::defaultServiceManager()->getService(
                        String16("kivd-calls"))) == nullptr ||
                   !get() || !transaction() || !loggedTransaction() || !rawRoundTrip() ||
                   !peekIdleSocket()) {
            fprintf(stderr,
                    "kivc_bench: the first kiv_get, transaction or raw round trip failed\n");
        } else {
            devNull.record(true);
            const bool recorded = get();
            devNull.record(false);
            benchmark::Initialize(&argc, argv);
            registerThroughput();
            kivbench::MedianReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            printSummary(reporter);
            status = recorded && !reporter.failed() ? 0 : 1;
        }
        gKivd.clear();
        gLoggingKivd.clear();
        kiv_unbind();
    }
    for (int fd : gRaw) close(fd);
    close(gIdleSocket[0]);
    close(gIdleSocket[1]);
    waitpid(peer, nullptr, 0);
    return status;
}
