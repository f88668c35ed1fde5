// kiv_get against the real kivd (a child process) beside a raw Unix-socket
// round trip of the same bytes between this process and a forked peer, in
// one run; and kiv_bind while bound. Prints "ratio kiv_get/raw = X" (the
// target is at most 1.3) and the cost of kiv_bind (the target is under 1 us).
// The bare binder transaction of the same request shows how much of kiv_get
// is the transport's. The parcel dumps of kiv_get go to a sink that discards
// them.
#include <benchmark/benchmark.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/TextOutput.h>
#include <kivc/kivc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String16.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using android::Parcel;
using android::String16;

const char* const kName = "fan";
const char* const kProperty = "speed";
const char* const kValue = "42";
// What the host binder adds to each parcel on the wire.
constexpr size_t kFrameHeader = 28;

class DiscardAout : public android::TextOutput {
public:
    android::status_t print(const char*, size_t) override { return android::NO_ERROR; }
    void moveIndent(int) override {}
};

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

// The raw peer: reads one request's bytes, answers one reply's, until the
// socket closes.
[[noreturn]] void servePeer(int fd, size_t in, size_t out) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char> request(in);
    const std::vector<char> reply(out, 'r');
    while (readAll(fd, request.data(), in) &&
           write(fd, reply.data(), out) == static_cast<ssize_t>(out)) {
    }
    _exit(0);
}

int gRaw = -1;
android::sp<android::IBinder> gKivd;
size_t gRequestBytes = 0;
size_t gReplyBytes = 0;

bool rawRoundTrip() {
    static const std::vector<char> request(gRequestBytes, 'q');
    static std::vector<char> reply(gReplyBytes);
    return write(gRaw, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
           readAll(gRaw, reply.data(), reply.size());
}

// get_property (code 2) as one bare transaction, the reply's text read.
bool transaction() {
    Parcel data, reply;
    writeRequest(&data);
    return gKivd->transact(android::IBinder::FIRST_CALL_TRANSACTION + 1, data, &reply) ==
               android::NO_ERROR &&
           reply.readExceptionCode() == 0 && reply.readString16() == String16(kValue);
}

bool get() {
    char value[64];
    return kiv_get(kName, kProperty, value) == 0 && strcmp(value, kValue) == 0;
}

void BM_RawRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        if (!rawRoundTrip()) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
}

void BM_Transaction(benchmark::State& state) {
    for (auto _ : state) {
        if (!transaction()) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
}

void BM_KivGet(benchmark::State& state) {
    for (auto _ : state) {
        if (!get()) {
            state.SkipWithError("kiv_get failed");
            break;
        }
    }
}

// Blocks of raw round trips, bare transactions and kiv_get in turn, each
// block timed: the machine's load drifts, and alternating lets all three see
// the same drift.
void BM_Alternating(benchmark::State& state) {
    constexpr int kBlock = 100;
    std::chrono::nanoseconds raw{0};
    std::chrono::nanoseconds bare{0};
    std::chrono::nanoseconds kiv{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            if (!rawRoundTrip()) return state.SkipWithError("raw round trip failed");
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            if (!transaction()) return state.SkipWithError("transaction failed");
        }
        const auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            if (!get()) return state.SkipWithError("kiv_get failed");
        }
        const auto t3 = std::chrono::steady_clock::now();
        raw += t1 - t0;
        bare += t2 - t1;
        kiv += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations()) * kBlock;
    state.counters["raw_us"] = static_cast<double>(raw.count()) / 1e3 / n;
    state.counters["transaction_us"] = static_cast<double>(bare.count()) / 1e3 / n;
    state.counters["kiv_get_us"] = static_cast<double>(kiv.count()) / 1e3 / n;
    state.counters["ratio"] = static_cast<double>(kiv.count()) / static_cast<double>(raw.count());
}

void BM_BindWhileBound(benchmark::State& state) {
    for (auto _ : state) {
        if (kiv_bind() != 0) {
            state.SkipWithError("kiv_bind failed");
            break;
        }
    }
}

BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transaction)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KivGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Alternating)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BindWhileBound)->UseRealTime()->Unit(benchmark::kNanosecond);

// Keeps the runs' times and counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            const std::string function = name.substr(0, name.find('/'));
            // In the run's unit: microseconds, nanoseconds for kiv_bind.
            times[function] = run.GetAdjustedRealTime();
            for (const auto& counter : run.counters) counters[counter.first] = counter.second;
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, double> counters;
};

void printSummary(const SummaryReporter& r) {
    auto time = [&](const char* name) {
        auto it = r.times.find(name);
        return it != r.times.end() ? it->second : -1.0;
    };
    printf("bytes per kiv_get: %zu out, %zu back (the raw round trip moves the same)\n",
           gRequestBytes, gReplyBytes);
    if (time("BM_KivGet") > 0 && time("BM_RawRoundTrip") > 0) {
        printf("ratio kiv_get/raw (separate runs) = %.2f  (%.2f us vs %.2f us; target <= 1.3)\n",
               time("BM_KivGet") / time("BM_RawRoundTrip"), time("BM_KivGet"),
               time("BM_RawRoundTrip"));
    }
    if (r.counters.count("ratio") != 0) {
        printf("ratio kiv_get/raw (alternating) = %.2f  (%.2f us vs %.2f us; target <= 1.3)\n",
               r.counters.at("ratio"), r.counters.at("kiv_get_us"), r.counters.at("raw_us"));
        printf("ratio transaction/raw (alternating) = %.2f  (%.2f us: the transport's share)\n",
               r.counters.at("transaction_us") / r.counters.at("raw_us"),
               r.counters.at("transaction_us"));
    }
    if (time("BM_BindWhileBound") > 0) {
        printf("kiv_bind while bound = %.0f ns  (target < 1000 ns)\n", time("BM_BindWhileBound"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    gRequestBytes = requestBytes();
    gReplyBytes = replyBytes();

    // The peer is forked before anything starts a thread.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    pid_t peer = fork();
    if (peer < 0) return 1;
    if (peer == 0) {
        close(pair[0]);
        servePeer(pair[1], gRequestBytes, gReplyBytes);
    }
    close(pair[1]);
    gRaw = pair[0];

    kivtest::Kivd kivd(
        {"--props", kivtest::writeTempFile("bench.props", std::string(kName) + "." + kProperty +
                                                              "=" + kValue + "\n")});
    DiscardAout discard;
    android::setAoutSinkForHost(&discard);
    int status = 1;
    if (!kivd.start()) {
        fprintf(stderr, "kivc_bench: kivd did not start\n");
    } else if ((gKivd = android::defaultServiceManager()->getService(String16("kivd"))) ==
                   nullptr ||
               !get() || !transaction() || !rawRoundTrip()) {
        fprintf(stderr, "kivc_bench: the first kiv_get, transaction or raw round trip failed\n");
    } else {
        benchmark::Initialize(&argc, argv);
        SummaryReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printSummary(reporter);
        status = 0;
    }
    android::setAoutSinkForHost(nullptr);
    gKivd.clear();
    kiv_unbind();
    close(gRaw);
    waitpid(peer, nullptr, 0);
    return status;
}
