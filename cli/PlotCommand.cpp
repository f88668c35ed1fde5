// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// plot: a scenario or a recording drawn as an image through gnuplot.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "Gnuplot.h"
#include "Plot.h"
#include "Print.h"
#include "Scenario.h"

namespace kiv {

namespace {

// False, with errno set, when the whole image could not be written.
bool writeImage(const std::string& path, const std::string& image) {
    // O_TRUNC empties an existing file before the first byte goes out, so a later failure leaves a
    // short file, not the old picture. The umask narrows 0666.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    for (size_t done = 0; done < image.size();) {
        // write may take fewer bytes than asked, so `done` moves on by what was taken and the loop
        // sends the rest.
        const ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close may change errno, so the cause is kept across it. A write that returns 0 sets
            // no errno, hence EIO.
            const int saved = n < 0 ? errno : EIO;
            close(fd);
            errno = saved;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(fd) == 0;
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The output is opened only after gnuplot has drawn, so an unreadable scenario, an absent gnuplot
// or a failed run leaves an existing picture as it was.
int runPlot(const Command& command) {
    kivd::Scenario scenario;
    std::string error;
    if (!kivd::loadScenarioFile(command.file, &scenario, &error)) {
        return reportFailure({kExitUsage, "error: " + error});
    }
    const Plot plot = plotOf(scenario);
    const ImageFormat format = command.png ? ImageFormat::Png : ImageFormat::Svg;
    const GnuplotRun run =
        runGnuplot(gnuplotScript(plot, format, command.width, command.height), gnuplotData(plot));
    switch (run.outcome) {
        case GnuplotRun::Outcome::NotRun:
            fprintf(stderr, "kiv: plot draws through gnuplot: install it (Debian: gnuplot-nox)\n");
            return reportFailure({kExitNoGnuplot, "error: " + run.details});
        case GnuplotRun::Outcome::Failed:
            // gnuplot's own messages go to standard error as they came, which leaves standard
            // output with just the one answer line.
            fwrite(run.errors.data(), 1, run.errors.size(), stderr);
            return reportFailure({kExitPlotFailed, "error: " + run.details});
        case GnuplotRun::Outcome::Drawn:
            break;
    }
    if (!writeImage(command.output, run.image)) {
        return reportFailure(
            {kExitUsage, "error: cannot write " + command.output + ": " + strerror(errno)});
    }
    std::string answer = "plotted " + counted(plot.series.size(), "key", "keys") + " (" +
                         counted(plot.points(), "value", "values") + "), " +
                         counted(plot.events.size(), "event", "events") + " and " +
                         counted(plot.faults.size(), "fault", "faults") + " in " + command.output;
    const std::string limits = plotLimits(plot);
    if (!limits.empty()) answer += ": drew " + limits;
    printAnswer(answer);
    return kExitOk;
}

}  // namespace kiv
