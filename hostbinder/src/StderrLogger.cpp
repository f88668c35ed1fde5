// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <android/log.h>
#include <binder/HostLog.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "LocalTime.h"
#include "Sys.h"

namespace android {

namespace {

// liblog's letters by priority; from 9 on it writes 'F', and a silent line
// (8) gets the string's NUL. Below 0, where liblog reads before its table,
// 'X'.
char priorityLetter(int priority) {
    static constexpr char kLetters[] = "XXVDIWEF";
    if (priority < 0) return 'X';
    return priority < 9 ? kLetters[priority] : 'F';
}

// Writes all of `iov`, resuming after a partial write.
void writeAll(struct iovec* iov, int count) {
    while (count > 0) {
        ssize_t n = hostbinder::sys::writeGathered(STDERR_FILENO, iov, count);
        if (n <= 0) return;
        while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
            n -= static_cast<ssize_t>(iov->iov_len);
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
            iov->iov_len -= static_cast<size_t>(n);
        }
    }
}

struct iovec piece(const char* text, size_t len) {
    return {const_cast<char*>(text), len};
}

struct iovec piece(const char* text) {
    return piece(text, strlen(text));
}

}  // namespace

// The line is liblog's: "TAG P MM-DD HH:MM:SS  PID   TID MESSAGE", with
// "FILE:LINE] " before the message when the data names a file.
void stderrLoggerForHost(const __android_logger_data* data, const char* message) {
    char time[hostbinder::kLocalTimeSize];
    hostbinder::formatLocalTime(::time(nullptr), time);
    char ids[96];
    // %c of a NUL writes the NUL: its length counts it.
    int idsLen = snprintf(ids, sizeof(ids), " %c %s %5d %5lu ", priorityLetter(data->priority),
                          time, getpid(), static_cast<unsigned long>(gettid()));
    char line[16];
    int lineLen = data->file != nullptr ? snprintf(line, sizeof(line), ":%u] ", data->line) : 0;
    struct iovec iov[] = {
        piece(data->tag != nullptr ? data->tag : "nullptr"),
        piece(ids, static_cast<size_t>(idsLen)),
        piece(data->file != nullptr ? data->file : ""),
        piece(line, static_cast<size_t>(lineLen)),
        piece(message != nullptr ? message : "(null)"),
        piece("\n", 1),
    };
    writeAll(iov, sizeof(iov) / sizeof(iov[0]));
}

}  // namespace android
