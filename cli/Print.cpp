#include "Print.h"

#include <cstdio>
#include <string>

namespace kiv {

void printAnswer(std::string_view text) {
    std::string line = oneLine(text);
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

int reportFailure(const Failure& failure) {
    printAnswer(failure.line);
    return failure.exitCode;
}

int reportUsage(const UsageError& error) {
    fprintf(stderr, "kiv: %s\nusage: %s\n(kiv --help shows every command)\n", error.reason.c_str(),
            error.synopsis.c_str());
    fflush(stderr);
    printAnswer("error: bad usage");
    return kExitUsage;
}

void printHelp() {
    printf(
        "kiv: talks to the daemon kivd through libkivc.\n"
        "\n"
        "Usage:\n"
        "%s"
        "\n"
        "Commands:\n"
        "  admin COMMAND...  runs an admin command (words joined by one space), e.g.\n"
        "                    ping, props, stats, emit LINE, sleep MS, close-events\n"
        "  get NAME PROPERTY prints the value of NAME.PROPERTY\n"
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
        "  - | --batch       reads commands from standard input, one per line, in one\n"
        "                    process, so the binding to kivd is kept between them\n"
        "\n"
        "Batch lines: the commands above without \"kiv\", split on blanks (so each\n"
        "argument is one word); empty lines and lines starting with '#' are skipped.\n"
        "Two more lines exist only there:\n"
        "  sleep MS          pauses MS milliseconds (0 to 600000)\n"
        "  wait-up [SECONDS] retries \"admin ping\" until kivd answers, at most SECONDS\n"
        "                    (1 to 3600, default 10), e.g. after kivd was restarted\n"
        "A failing line does not end the batch; kiv exits with the status of the last\n"
        "command. A signal ends the batch (a running listen or open first cleans up).\n"
        "\n"
        "Output: each command's answer is one line on standard output, and the last\n"
        "line that command prints: the reply or value (control bytes and backslashes\n"
        "escaped C-style, so \"props\" stays one line), \"ok\" for set and sleep, or\n"
        "\"error: ...\". open and listen print one line per event instead. The library\n"
        "prints parcel dumps on standard output before the answers. Usage errors are\n"
        "explained on standard error.\n"
        "\n"
        "Exit codes:\n"
        "  0  success (listen and open also when stopped by SIGINT/SIGTERM)\n"
        "  1  bad usage\n"
        "  2  no reply (result -1): kivd answered with an exception (e.g. an unknown\n"
        "     command or property), the transaction failed, open got no descriptor,\n"
        "     or a registration was refused\n"
        "  3  kivd is unreachable (result 11): not registered, or it died\n"
        "  4  exec: the call ran out of time (the library answered \"NAN\")\n"
        "\n"
        "Environment: HOST_BINDER_DIR, the service directory shared with kivd.\n",
        allSynopses());
    fflush(stdout);
}

}  // namespace kiv
