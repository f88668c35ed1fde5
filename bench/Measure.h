// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How the benchmarks measure calls: one call in a loop, or blocks of several
// calls in turn.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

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
    std::chrono::nanoseconds total{0};
};

// `unitsPerNs` scales the counters: 1e-3 for microseconds, 1.0 for nanoseconds.
template <size_t N>
void alternate(benchmark::State& state, int block, Kind (&kinds)[N], double unitsPerNs) {
    for (auto _ : state) {
        for (Kind& kind : kinds) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < block; ++i) {
                if (!kind.call()) return state.SkipWithError(kind.counter);
            }
            kind.total += std::chrono::steady_clock::now() - start;
        }
    }
    const double n = static_cast<double>(state.iterations()) * block;
    for (const Kind& kind : kinds) {
        state.counters[kind.counter] = static_cast<double>(kind.total.count()) * unitsPerNs / n;
    }
}
