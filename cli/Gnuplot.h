// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Runs gnuplot on a script and its data, by exec and never through a shell.
#pragma once

#include <string>

namespace kiv {

struct GnuplotRun {
    enum class Outcome {
        Drawn,   // it ended with status 0 and wrote an image
        NotRun,  // no gnuplot on PATH, or it could not be started
        Failed,  // it ran and failed
    };
    Outcome outcome = Outcome::Failed;
    std::string image;    // Drawn: what it wrote to its standard output
    std::string details;  // NotRun and Failed: why, one line
    std::string errors;   // Failed: what it wrote to its standard error
};

// Runs the first "gnuplot" on PATH with `script` on its standard input and
// `data` readable as /dev/fd/3: all three are files in memory, so that
// nothing is left on disk and no path of ours enters its commands. It gets
// no other descriptor of kiv's, the default signal mask and dispositions,
// and no start-up file of the user's (-d), so that the same input draws the
// same picture. Waits for it, and only for it.
GnuplotRun runGnuplot(const std::string& script, const std::string& data);

}  // namespace kiv
