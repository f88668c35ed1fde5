// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Support.h"

#include <android/log.h>
#include <binder/TextOutput.h>
#include <kivc/kivc.h>
#include <stdlib.h>

#include <sstream>

namespace kivtest {

// Starts the daemon as a child, queries it through the library, and captures what the process logs
// or prints to aout. Log lines go to one process-wide buffer under gLogMutex, because liblog takes
// a plain function that carries no object; all LogCapture objects therefore share it, and creating
// one empties it. AoutCapture instead owns its sink, text and lock.
Kivd::Kivd(std::vector<std::string> args, std::string program) {
    Child::Options& options = mChild.options();
    options.argv = {std::move(program), "--ready-fd", "3"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.readyFd = 3;
    options.out = Child::Stream::kNull;  // "kivd: ready"
}

std::string admin(const std::string& command) {
    std::vector<char> reply(1 << 16);
    int result = kiv_admin(command.c_str(), reply.data());
    // A reply is taken up to its first NUL; a failure with result -3 comes back as "<-3>".
    return result == 0 ? std::string(reply.data()) : "<" + std::to_string(result) + ">";
}

long kivdStat(const std::string& key) {
    std::istringstream stats(admin("stats"));
    std::string line;
    while (std::getline(stats, line)) {
        // The '=' is part of the comparison, so "calls" does not match "calls_max=9"; for
        // "calls=12" the number is read from offset 6. A failed command's "<-3>" matches no key
        // and gives -1.
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

namespace {
std::mutex gLogMutex;
std::vector<LogLine> gLog;
}  // namespace

LogCapture::LogCapture() {
    clear();
    __android_log_set_logger(&LogCapture::logger);
}

LogCapture::~LogCapture() { __android_log_set_logger(__android_log_stderr_logger); }

void LogCapture::logger(const ::__android_logger_data* data, const char* message) {
    {
        // Held for the append only, so forwarding to standard error does not keep readers of the
        // buffer waiting.
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.push_back({data->priority, data->tag != nullptr ? data->tag : "", message,
                        std::chrono::steady_clock::now()});
    }
    __android_log_stderr_logger(data, message);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLog;
}

size_t LogCapture::count(const std::string& tag, const std::string& message) const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    size_t n = 0;
    for (const auto& line : gLog) n += line.tag == tag && line.message == message;
    return n;
}

std::vector<LogLine> LogCapture::tagged(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::vector<LogLine> lines;
    for (const auto& line : gLog) {
        if (line.tag == tag) lines.push_back(line);
    }
    return lines;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
}

// Has its own lock, since printing and reading may happen on different threads. Indentation
// changes are dropped, so the text holds only what was printed.
struct AoutCapture::Sink : android::TextOutput {
    mutable std::mutex mutex;
    std::string text;
    android::status_t print(const char* txt, size_t len) override {
        std::lock_guard<std::mutex> lock(mutex);
        text.append(txt, len);
        return android::NO_ERROR;
    }
    void moveIndent(int) override {}
};

AoutCapture::AoutCapture() : mSink(new Sink) { android::setAoutSinkForHost(mSink); }

AoutCapture::~AoutCapture() {
    // Detached before the delete, so that aout is not left pointing at a freed sink.
    android::setAoutSinkForHost(nullptr);
    delete mSink;
}

std::string AoutCapture::text() const {
    std::lock_guard<std::mutex> lock(mSink->mutex);
    return mSink->text;
}

void AoutCapture::clear() {
    std::lock_guard<std::mutex> lock(mSink->mutex);
    mSink->text.clear();
}

}  // namespace kivtest
