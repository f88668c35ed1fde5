// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Print.h"

#include <kivc/kivc.h>

#include <cstdio>
#include <string>

#include "Limits.h"
#include "OneLine.h"
#include "ReplyWatch.h"
#include "ServiceDirectory.h"

namespace kiv {

// Each answer is flushed at once: with standard output on a pipe, stdio would otherwise hold it
// back, and a reader waiting for the answer to one batch line would not see it until the buffer
// filled or kiv ended.
void printAnswer(std::string_view text) {
    // A multi-line reply stays one answer line.
    std::string line = common::oneLine(text);
    // Added after the escaping, so that this newline alone ends the answer; put in before, it
    // would be escaped with the rest.
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// With `lines`, each piece between newlines goes through printAnswer on its own, so control bytes
// inside it are still escaped. "a\n\nb\n" gives three answer lines, "a", an empty one and "b": the
// newline at the end starts no fourth.
void printReply(std::string_view text, bool lines) {
    if (!lines) {
        printAnswer(text);
        return;
    }
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Without a further newline `end` is npos, and substr then takes all that is left.
        printAnswer(text.substr(0, end));
        // npos + 1 would wrap to 0 and remove nothing, so the loop would print the last line
        // forever; that case removes the whole rest instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// Handing back the exit code lets a command print its failure and return in one statement, as
// runPlot does.
int reportFailure(const Failure& failure) {
    printAnswer(failure.line);
    return failure.exitCode;
}

// Taking the last reply also clears it, so call this once per failed call: a second report would
// find no reason, and a reason left behind could be given for a later failure.
int reportCallFailure(int result, std::string_view missing) {
    FailureContext context;
    context.reply = takeLastReply();
    // The directory is looked up just for an unreachable kivd; for other results those fields of
    // the context stay as constructed.
    if (result == KIV_UNREACHABLE) {
        ServiceDirectory dir = serviceDirectory();
        context.directory = dir.path;
        context.directorySource = dir.source;
    }
    return reportFailure(failureOf(result, missing, context));
}

int reportUsage(const UsageError& error) {
    const char* reason = error.reason.c_str();
    // A text in the right form needs no synopsis.
    if (error.synopsis.empty()) {
        fprintf(stderr, "kiv: %s\n", reason);
    } else {
        // Several synopses start on a line of their own.
        bool many = error.synopsis.find('\n') != std::string::npos;
        // A single synopsis follows "usage: " on the same line and gets its newline from the last
        // %s. Several begin on the next line and get none added, so such a text has to end with
        // its own newline, or the hint about --help would stick to its last line.
        fprintf(stderr, "kiv: %s\nusage:%s%s%s(kiv --help tells more)\n", reason, many ? "\n" : " ",
                error.synopsis.c_str(), many ? "" : "\n");
    }
    // Pushes the explanation out before the answer line, so the two keep this order where both
    // streams end up in one place.
    fflush(stderr);
    printAnswer("error: bad usage");
    return kExitUsage;
}

// The synopses of the commands as one "Usage:" paragraph, the form help2man
// turns into the man page's synopsis.
namespace {

// Gathers the text of allSynopses character by character and handles a line when its newline
// comes. Text after the last newline would be dropped, so the last synopsis needs one too.
std::string usageParagraph() {
    std::string text, line;
    const char* prefix = "Usage: ";
    for (const char* p = allSynopses(); *p != '\0'; ++p) {
        if (*p != '\n') {
            line += *p;
            continue;
        }
        // Indentation is skipped, and a blank line gives npos and is passed over. Only lines that
        // start with "kiv " are kept: "  kiv get NAME PROPERTY" as the first becomes "Usage: kiv
        // get NAME PROPERTY".
        size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, 4, "kiv ") == 0) {
            text += prefix + line.substr(start) + "\n";
            // Later synopses get this prefix, seven characters like "Usage: ", so the commands
            // line up.
            prefix = "   or: ";
        }
        // Cleared for lines that were not kept as well, or their text would run into the next
        // synopsis.
        line.clear();
    }
    return text;
}

}  // namespace

// The whole text is one printf format: a literal percent sign in it has to be doubled, and its
// three conversions (%s, %u, %d) must keep the order and types of the arguments at the end. The
// sleep and wait limits come from constants, but the plot limits of 100000 steps and 16 keys are
// typed out, so they have to be changed along with kMaxPlotSteps and kMaxPlotKeys, as do the exit
// codes listed near the end.
void printHelp() {
    printf(
        "%s"
        "\n"
        "Talks to the daemon kivd through libkivc.\n"
        "\n"
        "Commands:\n"
        "  admin [--lines] COMMAND...\n"
        "                    runs an admin command (words joined by one space), e.g.\n"
        "                    ping, props, stats, emit LINE, sleep MS, close-events;\n"
        "                    --lines prints each line of the reply as a line of its own\n"
        "                    (kiv admin --lines props | grep fan.), not in a batch\n"
        "  get NAME PROPERTY\n"
        "                    prints the value of NAME.PROPERTY\n"
        "  set NAME PROPERTY VALUE\n"
        "                    sends a write (one-way: \"ok\" once it is sent)\n"
        "  open NAME [MODE]  opens the event pipe of NAME (\"*\": all events; MODE decimal,\n"
        "                    default 511) and prints its lines until it ends or a signal\n"
        "  exec [-t MS] ...  runs admin, get or set as a timed call that gives up after\n"
        "                    MS milliseconds (default 1000)\n"
        "  listen [-n COUNT] [--timestamps] NAME...\n"
        "                    registers a callback per NAME (a key prefix) and prints each\n"
        "                    event as key=value, until COUNT events or SIGINT/SIGTERM;\n"
        "                    --timestamps puts the seconds since the start before each\n"
        "  record FILE [--for SECONDS] [-n COUNT] [NAME...]\n"
        "                    writes the events (of every key, or of the NAMEs) to FILE as\n"
        "                    a scenario of \"at TIME emit LINE\" steps, which\n"
        "                    kivd --scenario FILE plays back with the same timing; ends\n"
        "                    after SECONDS, COUNT events or SIGINT/SIGTERM\n"
        "  plot FILE -o OUT.svg|OUT.png [--size WIDTHxHEIGHT]\n"
        "                    draws a scenario or a recording through gnuplot (from PATH):\n"
        "                    a panel per key with its numeric values over time as steps,\n"
        "                    the other events and the faults marked on the time axis; at\n"
        "                    most the first 100000 steps (each repetition counts) and\n"
        "                    16 keys, and the picture says what it left out; 960 pixels\n"
        "                    wide, 150 high per key unless --size says otherwise\n"
        "  - | --batch       reads commands from standard input, one per line, in one\n"
        "                    process, so the binding to kivd is kept between them\n"
        "\n"
        "Batch lines: the commands above without \"kiv\", split on blanks (so each\n"
        "argument is one word); empty lines and lines starting with '#' are skipped.\n"
        "Two more lines exist only there:\n"
        "  sleep MS          pauses MS milliseconds (0 to %u)\n"
        "  wait-up [SECONDS]\n"
        "                    retries \"admin ping\" until kivd answers, at most SECONDS\n"
        "                    (1 to %d, default 10), e.g. after kivd was restarted\n"
        "A failing line does not end the batch; kiv exits with the status of the last\n"
        "command. A signal ends the batch (a running listen or open first cleans up).\n"
        "\n"
        "Options, before the command:\n"
        "  -v, --verbose     also show what the library prints (its parcel dumps) and\n"
        "                    every line it logs, on standard error\n"
        "  --version         prints the version\n"
        "\n"
        "Output: standard output carries only the answers, one line per command: the\n"
        "reply or value (control bytes and backslashes escaped C-style, so \"props\"\n"
        "stays one line), \"ok\" for set and sleep, or \"error: ...\"; open and listen\n"
        "print one line per event instead. So v=$(kiv get fan speed) is the value.\n"
        "An error says why: the exception code kivd answered with, its meaning and\n"
        "kivd's message (escaped the same way), or the service directory in which no\n"
        "kivd answered. Usage errors are explained on standard error; a text argument\n"
        "that is not UTF-8 is one, named with the byte offset where it goes wrong,\n"
        "and nothing is sent.\n"
        "\n"
        "Exit codes: 0 success (listen and open also when stopped by SIGINT or\n"
        "SIGTERM), 1 bad usage, 2 no reply (an exception, a failed transaction, no\n"
        "descriptor, a refused registration), 3 kivd is unreachable, 4 exec ran out\n"
        "of time, 5 plot found no gnuplot to run, 6 gnuplot failed.\n"
        "\n"
        "Environment: the service directory, shared with kivd, is $HOST_BINDER_DIR,\n"
        "else $XDG_RUNTIME_DIR/binder, else /tmp/binder-<euid>.\n",
        usageParagraph().c_str(), common::kMaxSleepMs, kMaxWaitSeconds);
    fflush(stdout);
}

void printVersion() {
    printf("kiv (libkivc) %s\n", KIVC_VERSION_STRING);
    fflush(stdout);
}

}  // namespace kiv
