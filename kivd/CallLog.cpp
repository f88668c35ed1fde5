// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "CallLog.h"

#include <android/log.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace kivd {

namespace {

// Turns observed transactions into JSON lines while keeping file writes off the serving threads.
// observe() copies a shortened record into a bounded queue under mLock; the writer thread takes
// entries off in order, formats and writes them with the lock released, and then counts each as
// done, which is what flush() waits for. The descriptor and the origin never change after
// construction, so the writer reads them without the lock.
constexpr const char* kTag = "kivd";

using Json = nlohmann::ordered_json;

const char* callName(CallRecord::Call call) {
    switch (call) {
        case CallRecord::Call::Admin:
            return "admin";
        case CallRecord::Call::GetProperty:
            return "get_property";
        case CallRecord::Call::SetProperty:
            return "set_property";
        case CallRecord::Call::Open:
            return "open";
        case CallRecord::Call::Unknown:
            break;
    }
    return "unknown";
}

// Three decimals of the unit, from whole microseconds or milliseconds: the
// double nearest to the decimal, which the writer prints as such.
double thousandths(int64_t count) { return static_cast<double>(count) / 1000; }

}  // namespace

// The thread starts in the body, once every member is initialised, because writeLoop() uses the
// lock, the queue and the counters at once.
CallLog::CallLog(int fd, Origin origin) : mFd(fd), mOrigin(origin) {
    mWriter = std::thread([this] {
        pthread_setname_np(pthread_self(), "call-log");
        writeLoop();
    });
}

CallLog::~CallLog() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEnding = true;
        mQueued.notify_all();
    }
    // Joins with mLock released: the writer needs it to take the remaining entries and to see
    // mEnding.
    mWriter.join();
}

// A text of 300 bytes is kept as its first 256 with `bytes` at 300. The cut may split a character,
// which format() trims off later.
CallLog::Text CallLog::cut(const std::string& text) {
    return Text{text.substr(0, kMaxShownText), text.size()};
}

void CallLog::observe(const CallRecord& call) {
    // Built before the lock is taken, so copying the strings holds up neither the writer nor other
    // serving threads. The values follow the field order of Entry.
    Entry entry{call.call,
                call.code,
                call.pid,
                call.uid,
                call.arrival,
                call.timelineUs,
                std::chrono::duration_cast<std::chrono::microseconds>(call.took).count(),
                call.argumentsRead,
                cut(call.command),
                cut(call.name),
                cut(call.property),
                cut(call.value),
                call.mode,
                call.result,
                call.exception,
                cut(call.text)};
    std::lock_guard<std::mutex> lock(mLock);
    // A dropped line is not added to mTaken, so flush() never waits for it.
    if (mQueue.size() >= kQueueBound) {
        ++mDropped;
        return;
    }
    mQueue.push_back(std::move(entry));
    ++mTaken;
    // Without mIdle no wake-up is needed: the writer is either writing or lingering, and looks at
    // the queue again before it sleeps for good.
    if (mIdle) mQueued.notify_one();
}

std::string CallLog::format(const Entry& entry) const {
    // Only what shownPrefix keeps reaches the JSON writer: UTF-8, whole
    // characters (the service refuses requests that are not UTF-8 anyway).
    auto put = [](Json& object, const char* key, const Text& text) {
        const std::string_view shown = shownPrefix(text.shown);
        object[key] = shown;
        // A 300-byte ASCII value is shown as 256 bytes with "value_bytes" of 300 beside it; a text
        // shown whole gets no such key.
        if (shown.size() < text.bytes) object[std::string(key) + "_bytes"] = text.bytes;
    };
    Json line;
    line["start"] = mOrigin.start;
    line["pid_kivd"] = mOrigin.kivdPid;
    line["ms"] = thousandths(
        std::chrono::duration_cast<std::chrono::microseconds>(entry.arrival - mOrigin.started)
            .count());
    // Whole milliseconds first, then seconds: 2345678 us becomes 2345 ms and is written as 2.345.
    if (entry.timelineUs) line["t"] = thousandths(*entry.timelineUs / 1000);
    line["pid"] = entry.pid;
    line["uid"] = entry.uid;
    line["call"] = callName(entry.call);

    Json& args = line["args"] = Json::object();
    if (entry.argumentsRead) {
        switch (entry.call) {
            case CallRecord::Call::Admin:
                put(args, "command", entry.command);
                break;
            case CallRecord::Call::GetProperty:
            case CallRecord::Call::SetProperty:
                put(args, "name", entry.name);
                put(args, "property", entry.property);
                if (entry.call == CallRecord::Call::SetProperty) put(args, "value", entry.value);
                break;
            case CallRecord::Call::Open:
                put(args, "name", entry.name);
                args["mode"] = entry.mode;
                break;
            case CallRecord::Call::Unknown:
                break;
        }
    }
    if (entry.call == CallRecord::Call::Unknown) args["code"] = entry.code;

    // An ordered_json object keeps its members in a vector, so adding a key may move the others.
    // `args` must not be used from here on, nor `result` once "us" is added.
    Json& result = line["result"] = Json::object();
    switch (entry.result) {
        case CallRecord::Result::Value:
            put(result, "value", entry.text);
            break;
        case CallRecord::Result::Stored:
            result["ok"] = true;
            break;
        case CallRecord::Result::Descriptor:
        case CallRecord::Result::NoDescriptor:
            result["fd"] = entry.result == CallRecord::Result::Descriptor;
            break;
        case CallRecord::Result::Exception:
            result["exception"] = entry.exception;
            put(result, "message", entry.text);
            break;
        case CallRecord::Result::Refused:
            put(result, "refused", entry.text);
            break;
    }
    line["us"] = entry.tookUs;
    // dump() escapes newlines inside strings, so each entry stays on one line.
    return line.dump() + "\n";
}

bool CallLog::writeLine(const std::string& line) {
    // One write a line where the file takes it (appends from several
    // processes stay whole); a pipe may take it in parts.
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(mFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; retrying it could loop without end.
        if (n <= 0) {
            if (!mWarned) {
                mWarned = true;
                __android_log_print(ANDROID_LOG_WARN, kTag,
                                    "call log: write failed (%s); its lines count as dropped",
                                    n < 0 ? strerror(errno) : "nothing written");
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void CallLog::writeLoop() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        if (mQueue.empty() && !mEnding) {
            // Waking a thread costs the serving thread that does it more
            // than its call (a system call, and on a virtual machine an
            // interrupt to another CPU): lines that come while the writer
            // lingers wake nobody, it takes them when the time is up.
            mQueued.wait_for(lock, kLinger);
            if (mQueue.empty() && !mEnding) {
                mIdle = true;
                mQueued.wait(lock, [this] { return !mQueue.empty() || mEnding; });
                mIdle = false;
            }
            continue;
        }
        // Tested only after the queue, so entries still waiting when mEnding is set are written
        // before the thread ends.
        if (mQueue.empty()) return;  // ending, and all written
        Entry entry = std::move(mQueue.front());
        mQueue.pop_front();
        // Released while formatting and writing, so that observe() can go on queueing behind a
        // slow file.
        lock.unlock();
        const bool written = writeLine(format(entry));
        ++(written ? mLogged : mDropped);
        lock.lock();
        // Failed lines count as done as well; otherwise flush() would wait for lines that never
        // arrive.
        ++mDone;
        mProgress.notify_all();
    }
}

void CallLog::flush(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mLock);
    // Lines queued after this point do not extend the wait.
    const uint64_t target = mTaken;
    while (mDone < target) {
        const uint64_t before = mDone;
        // The patience starts anew with each finished line: with 1 s, five lines of 0.6 s each are
        // waited for over 3 s, but a single line that takes longer than 1 s ends the wait.
        if (!mProgress.wait_for(lock, patience, [&] { return mDone != before; })) return;
    }
}

}  // namespace kivd
