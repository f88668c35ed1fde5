// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "LibraryOutput.h"

#include <android/log.h>
#include <binder/HostLog.h>
#include <binder/TextOutput.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

std::atomic<bool> gVerbose{false};

void writeAll(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

class StandardError : public android::TextOutput {
public:
    android::status_t print(const char* txt, size_t len) override {
        writeAll(STDERR_FILENO, txt, len);
        return android::NO_ERROR;
    }
    void moveIndent(int) override {}
};

class Nowhere : public android::TextOutput {
public:
    android::status_t print(const char*, size_t) override { return android::NO_ERROR; }
    void moveIndent(int) override {}
};

// The proxy's lines report a reply's exception ("KivClient::admin(...) -
// Exception code: N"). It logs them under no tag, which liblog replaces by
// the program's name: only the text tells them. A line that quotes a long
// argument is cut short, but never at its start.
bool isProxyLine(const char* message) {
    static constexpr char kProxy[] = "KivClient::";
    return message != nullptr && strncmp(message, kProxy, sizeof(kProxy) - 1) == 0;
}

// Runs on whichever thread logs: a caller's or the library's worker.
void logger(const __android_logger_data* data, const char* message) {
    if (!gVerbose && isProxyLine(message)) return;
    android::stderrLoggerForHost(data, message);
}

}  // namespace

void routeLibraryOutput(bool verbose) {
    // Never freed: the library may print from its threads until the end.
    static android::TextOutput* const sink =
        verbose ? static_cast<android::TextOutput*>(new StandardError)
                : static_cast<android::TextOutput*>(new Nowhere);
    gVerbose = verbose;
    android::setAoutSinkForHost(sink);
    __android_log_set_logger(logger);
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);  // kiv decides, not ANDROID_LOG_TAGS
}

}  // namespace kiv
