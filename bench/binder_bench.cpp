// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A synchronous binder transaction against a raw Unix-socket ping-pong of
// the same bytes, both to one server process spawned by this program, in one
// run. Prints "ratio transaction/raw (N bytes) = X" for each payload size;
// scripts/bench_report.py reads BM_TransactionVsRaw's counters and holds
// the target, as it does every benchmark's.
//
// binder_bench [benchmark flags]   measures
// binder_bench --serve READY_FD    the server (started by the above)
#include <benchmark/benchmark.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MedianReporter.h"

using namespace android;

// Measures from a client process against a server that is the same executable started again with
// --serve. The two meet in a temporary directory whose path travels in HOST_BINDER_DIR: main sets
// it, then spawns the server, which registers the binder service, listens on the raw socket and
// only then reports ready. After that main fills gRaw and gBinder, which the benchmarks share,
// runs them and prints the ratios from the reporter's results. Cleanup drops both connections,
// ends the server and removes the directory.
extern char** environ;

namespace {

constexpr uint32_t kEcho = IBinder::FIRST_CALL_TRANSACTION;
// A frame's header on the binder transport; the raw ping-pong carries as
// many extra bytes so that both move the same amount.
constexpr size_t kFrameHeader = 28;
const char* const kService = "bench";

// HOST_BINDER_DIR must be set, since a null from getenv cannot become a string. The client sets it
// before spawning, and the server inherits it.
std::string rawSocketPath() { return std::string(getenv("HOST_BINDER_DIR")) + "/raw.sock"; }

// ---- server ---------------------------------------------------------------

class EchoService : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        if (code != kEcho) return UNKNOWN_TRANSACTION;
        size_t len;
        // The text is used where it lies in the request and copied once, into the reply. No status
        // word precedes it, so the reply has the same layout and size as the request, which
        // BM_Transaction checks.
        const char16_t* text = data.readString16Inplace(&len);
        return reply->writeString16(text, len);
    }
};

void serveRaw(int fd) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        // Echoes whatever each read returns, without regard to message bounds; the client counts
        // bytes until its whole message is back. A read of 0 means the client closed its end.
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (write(fd, buf.data(), static_cast<size_t>(n)) != n) break;
    }
    close(fd);
}

int serve(int ready) {
    // Ties the server to its parent, so it does not linger if the benchmark dies before its
    // cleanup.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr || sm->addService(String16(kService), new EchoService) != NO_ERROR) return 1;

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, rawSocketPath().c_str(), sizeof(addr.sun_path) - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 16) != 0) {
        return 1;
    }
    std::thread([listener] {
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::thread(serveRaw, fd).detach();
        }
    }).detach();

    ProcessState::self()->startThreadPool();
    // Written only once the service is registered and the socket listens, so the client can use
    // both at once. spawnServer expects exactly these two bytes.
    if (write(ready, "ok", 2) != 2) return 1;
    close(ready);
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

// ---- client ---------------------------------------------------------------

sp<IBinder> gBinder;
// One connection serves all raw round trips. Each must read its whole echo, or the rest would be
// taken for the start of the next.
int gRaw = -1;

// One string of `bytes` in the parcel (its length word, the text, the NUL).
void fillPayload(Parcel* data, size_t bytes) {
    // For 16 bytes this gives (16 - 4) / 2 - 1 = 5 characters: 4 bytes of length, 10 of text and 2
    // of NUL. Sizes should be multiples of 4, as parcels pad to that, and at least 8; at 4 the
    // subtraction would wrap around.
    const std::u16string text((bytes - 4) / 2 - 1, u'x');
    data->writeString16(text.data(), text.size());
}

void BM_Transaction(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    Parcel data;
    fillPayload(&data, bytes);
    for (auto _ : state) {
        Parcel reply;
        if (gBinder->transact(kEcho, data, &reply) != NO_ERROR ||
            reply.dataSize() != data.dataSize()) {
            // SkipWithError only marks the run as failed; the loop must be left explicitly.
            state.SkipWithError("transaction failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}

void BM_RawSocket(benchmark::State& state) {
    // A payload of 16 becomes 44 bytes each way.
    const size_t bytes = static_cast<size_t>(state.range(0)) + kFrameHeader;
    std::vector<char> out(bytes, 'x');
    std::vector<char> in(bytes);
    for (auto _ : state) {
        if (write(gRaw, out.data(), bytes) != static_cast<ssize_t>(bytes)) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < bytes) {
            ssize_t n = read(gRaw, in.data() + got, bytes - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != bytes) {
            state.SkipWithError("read failed");
            break;
        }
    }
    // The header is taken off again, so the rate counts payload only, in both directions, as
    // BM_Transaction does.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes - kFrameHeader) * 2));
}

// The caller sizes the input buffer to at least the output, because it is filled here but never
// grown.
bool rawRoundTrip(const std::vector<char>& out, std::vector<char>* in) {
    const size_t bytes = out.size();
    if (write(gRaw, out.data(), bytes) != static_cast<ssize_t>(bytes)) return false;
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = read(gRaw, in->data() + got, bytes - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Alternates blocks of raw round trips and of transactions, each block
// timed: the machine's load drifts, and alternating lets both see the same
// drift while each block still runs back to back, warm.
void BM_TransactionVsRaw(benchmark::State& state) {
    // One iteration is 100 raw round trips and then 100 transactions. The time the library reports
    // covers both, so the separate costs are found only in the counters.
    constexpr int kBlock = 100;
    const size_t bytes = static_cast<size_t>(state.range(0));
    Parcel data;
    fillPayload(&data, bytes);
    std::vector<char> out(bytes + kFrameHeader, 'x');
    std::vector<char> in(out.size());
    std::chrono::nanoseconds raw{0};
    std::chrono::nanoseconds binder{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            if (!rawRoundTrip(out, &in)) {
                state.SkipWithError("raw round trip failed");
                return;
            }
        }
        // This one reading ends the raw block and starts the binder block, leaving no untimed gap
        // between them.
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            Parcel reply;
            if (gBinder->transact(kEcho, data, &reply) != NO_ERROR) {
                state.SkipWithError("transaction failed");
                return;
            }
        }
        const auto t2 = std::chrono::steady_clock::now();
        raw += t1 - t0;
        binder += t2 - t1;
    }
    // Round trips of each kind: 50 iterations make 5000, so a raw total of 25,000,000 ns would
    // come out as 25,000 us / 5000 = 5 us.
    const double n = static_cast<double>(state.iterations()) * kBlock;
    state.counters["raw_us"] = static_cast<double>(raw.count()) / 1e3 / n;
    state.counters["transaction_us"] = static_cast<double>(binder.count()) / 1e3 / n;
    // Both totals cover the same number of calls, so the count cancels out.
    state.counters["ratio"] =
        static_cast<double>(binder.count()) / static_cast<double>(raw.count());
}

constexpr int kRepetitions = 5;
// Used to look up results by name, so it must list the sizes given to the Arg calls below; a size
// missing here would run but get no summary line.
const int kSizes[] = {16, 256, 4096};

BENCHMARK(BM_RawSocket)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transaction)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransactionVsRaw)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);

void printSummary(const kivbench::MedianReporter& r) {
    for (int size : kSizes) {
        // Rebuilds the library's run name, such as "BM_RawSocket/256/real_time"; the last part
        // comes from UseRealTime. A change to the registrations must be matched here.
        const std::string arg = "/" + std::to_string(size) + "/real_time";
        const kivbench::MedianReporter::Result* binder = r.find("BM_Transaction" + arg);
        const kivbench::MedianReporter::Result* raw = r.find("BM_RawSocket" + arg);
        // Either run may be absent, for instance when a benchmark filter left it out.
        if (binder != nullptr && raw != nullptr) {
            printf("ratio transaction/raw (%d bytes, separate runs) = %.2f  (%.2f us vs %.2f us)\n",
                   size, binder->time / raw->time, binder->time, raw->time);
        }
    }
    for (int size : kSizes) {
        const std::string name = "BM_TransactionVsRaw/" + std::to_string(size) +
                                 "/repeats:" + std::to_string(kRepetitions) + "/real_time";
        const double binder = r.counter(name, "transaction_us");
        const double raw = r.counter(name, "raw_us");
        if (binder > 0 && raw > 0) {
            printf(
                "ratio transaction/raw (%d bytes, alternating, median) = %.2f  "
                "(%.2f us vs %.2f us)\n",
                size, binder / raw, binder, raw);
        }
    }
}

pid_t spawnServer(const char* self) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec, but the copy made by dup2 does not carry that flag, so the
    // server keeps descriptor 3, the number passed to it as an argument.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const char* argv[] = {self, "--serve", "3", nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, self, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that exits early ends the pipe: poll wakes,
    // read returns 0 instead of 2, and the full 20 seconds are not waited out.
    close(ready[1]);
    char buf[4] = {};
    pollfd p = {ready[0], POLLIN, 0};
    bool ok = err == 0 && poll(&p, 1, 20000) == 1 && read(ready[0], buf, 2) == 2;
    close(ready[0]);
    if (!ok) {
        // The pid is set only if the spawn succeeded.
        if (err == 0) kill(pid, SIGKILL);
        return -1;
    }
    return pid;
}

int connectRaw() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, rawSocketPath().c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the directory is made, since the server works in the one it inherited.
    if (argc == 3 && strcmp(argv[1], "--serve") == 0) return serve(atoi(argv[2]));

    char dir[] = "/tmp/binder-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("HOST_BINDER_DIR", dir, 1);
    pid_t server = spawnServer("/proc/self/exe");
    int status = 1;
    if (server > 0) {
        gRaw = connectRaw();
        sp<IServiceManager> sm = defaultServiceManager();
        gBinder = sm != nullptr ? sm->getService(String16(kService)) : nullptr;
    }
    if (gRaw >= 0 && gBinder != nullptr) {
        benchmark::Initialize(&argc, argv);
        kivbench::MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printSummary(reporter);
        status = reporter.failed() ? 1 : 0;
    } else {
        fprintf(stderr, "binder_bench: the server did not start\n");
    }
    // Released while the server still runs, rather than during static destruction.
    gBinder.clear();
    if (gRaw >= 0) close(gRaw);
    if (server > 0) {
        kill(server, SIGKILL);
        // Once the server is reaped it can no longer create files in the directory removed next.
        waitpid(server, nullptr, 0);
    }
    // FTW_DEPTH visits the contents before their directory, which remove can delete only when
    // empty; FTW_PHYS keeps the walk from following symbolic links.
    nftw(
        dir, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
    return status;
}
