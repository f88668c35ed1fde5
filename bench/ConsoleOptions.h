// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How every benchmark program's console report looks: Google Benchmark's
// colours on a terminal only, so that the report written to a file or a pipe
// (a log) holds no colour codes. A reporter of a program's own ignores
// --benchmark_color, so each takes its options from here.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace kivbench {

inline benchmark::ConsoleReporter::OutputOptions consoleOptions() {
    return isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                 : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace kivbench
