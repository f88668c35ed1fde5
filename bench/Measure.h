// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How the benchmarks measure calls: one call in a loop, or blocks of several
// calls in turn.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "ContextSwitches.h"

// A call that reports failure ends the benchmark with an error.
template <bool (*Call)()>
void BM_Calls(benchmark::State& state) {
    for (auto _ : state) {
        if (!Call()) {
            state.SkipWithError("the call failed");
            break;
        }
    }
}

// Blocks of each kind in turn, each block timed, each kind's mean cost
// reported as a counter: the machine's load drifts, and alternating lets every
// kind see the same drift.
struct Kind {
    const char* counter;
    bool (*call)();
    // Run around each of this kind's blocks, outside the time taken.
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
    // With a name, context switches per call are counted too, of this thread
    // and of every thread of `server` (when not 0): NAME_client_vcsw and
    // NAME_server_vcsw the voluntary ones (a thread that went to sleep),
    // NAME_client_ivcsw and NAME_server_ivcsw the involuntary ones (a thread
    // whose CPU the scheduler gave to another).
    const char* switches = nullptr;
    pid_t server = 0;
    std::chrono::nanoseconds total{0};
    kivbench::Switches own{};
    kivbench::Switches served{};
};

// `unitsPerNs` scales the counters: 1e-3 for microseconds, 1.0 for nanoseconds.
template <size_t N>
void alternate(benchmark::State& state, int block, Kind (&kinds)[N], double unitsPerNs) {
    for (auto _ : state) {
        for (Kind& kind : kinds) {
            if (kind.enter != nullptr) kind.enter();
            const kivbench::Switches own = kivbench::ownSwitches();
            const kivbench::Switches served = kivbench::processSwitches(kind.server);
            const auto start = std::chrono::steady_clock::now();
            bool failed = false;
            for (int i = 0; i < block && !failed; ++i) failed = !kind.call();
            kind.total += std::chrono::steady_clock::now() - start;
            kind.own += kivbench::ownSwitches() - own;
            kind.served += kivbench::processSwitches(kind.server) - served;
            if (kind.leave != nullptr) kind.leave();
            if (failed) return state.SkipWithError(kind.counter);
        }
    }
    const double n = static_cast<double>(state.iterations()) * block;
    for (const Kind& kind : kinds) {
        state.counters[kind.counter] = static_cast<double>(kind.total.count()) * unitsPerNs / n;
        if (kind.switches == nullptr) continue;
        const std::string name = kind.switches;
        state.counters[name + "_client_vcsw"] = static_cast<double>(kind.own.voluntary) / n;
        state.counters[name + "_client_ivcsw"] = static_cast<double>(kind.own.involuntary) / n;
        if (kind.server == 0) continue;
        state.counters[name + "_server_vcsw"] = static_cast<double>(kind.served.voluntary) / n;
        state.counters[name + "_server_ivcsw"] = static_cast<double>(kind.served.involuntary) / n;
    }
}
