// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A C program's view of the host switches: it logs "line P" under the tags
// KIV.API and kivd at every priority from verbose to fatal, then asks the
// daemon for a ping, which prints parcel dumps to `aout`.
//   switch_probe plain       as it is
//   switch_probe own-logger  with a logger of its own first, which writes
//                            "own TAG P: MESSAGE" lines to standard output
//   switch_probe sink        with an `aout` sink first, which writes what it
//                            takes to standard output after "sink: "; it
//                            removes the sink and pings once more
#include <android/log.h>
#include <binder/TextOutput.h>
#include <kivc/kivc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

void writeOut(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void ownLogger(const __android_logger_data* data, const char* message) {
    char line[512];
    int n = snprintf(line, sizeof line, "own %s %d: %s\n", data->tag != nullptr ? data->tag : "",
                     data->priority, message);
    writeOut(line, static_cast<size_t>(n));
}

class StdoutSink : public android::TextOutput {
public:
    android::status_t print(const char* txt, size_t len) override {
        writeOut("sink: ", 6);
        writeOut(txt, len);
        return android::NO_ERROR;
    }
    void moveIndent(int) override {}
};

bool ping() {
    char reply[64] = "";
    return kiv_admin("ping", reply) == 0 && strcmp(reply, "pong") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "plain";
    StdoutSink sink;
    if (strcmp(mode, "own-logger") == 0) __android_log_set_logger(ownLogger);
    if (strcmp(mode, "sink") == 0) android::setAoutSinkForHost(&sink);
    for (const char* tag : {"KIV.API", "kivd"}) {
        for (int priority = ANDROID_LOG_VERBOSE; priority <= ANDROID_LOG_FATAL; ++priority) {
            __android_log_print(priority, tag, "line %d", priority);
        }
    }
    if (!ping()) return 2;
    if (strcmp(mode, "sink") == 0) {
        android::setAoutSinkForHost(nullptr);
        if (!ping()) return 2;
    }
    return 0;
}
