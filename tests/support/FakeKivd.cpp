// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "FakeKivd.h"

#include <binder/IServiceManager.h>
#include <binder/Status.h>
#include <fcntl.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace kivtest {

using android::NO_ERROR;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

namespace {

// The String16 arguments of each code; open adds its mode.
size_t stringCount(uint32_t code) {
    switch (code) {
        case kAdmin:
            return 1;
        case kGetProperty:
            return 2;
        case kSetProperty:
            return 3;
        case kOpen:
            return 1;
        default:
            return 0;
    }
}

// Takes the arguments in wire order: token, strings, then the mode of an open. A wrong token
// leaves every argument unread, and the first string that cannot be read ends the list, so strings
// may hold fewer than stringCount(code).
Request parse(uint32_t code, const Parcel& data, uint32_t flags) {
    Request request;
    request.code = code;
    request.flags = flags;
    request.bytes.assign(data.data(), data.data() + data.dataSize());
    request.tokenOk = data.enforceInterface(String16(kivc::kServiceName));
    if (request.tokenOk) {
        for (size_t i = 0; i < stringCount(code); ++i) {
            String16 text;
            if (data.readString16(&text) != NO_ERROR) break;
            request.strings.emplace_back(text.string(), text.size());
        }
        int32_t mode;
        // Left unset when the int32 is absent. On other codes it is not read and shows up as
        // trailing: a kGetProperty request with an int32 behind its two strings has 4 bytes
        // trailing.
        if (code == kOpen && data.readInt32(&mode) == NO_ERROR) request.mode = mode;
    }
    request.trailing = data.dataAvail();
    return request;
}

}  // namespace

// gtest finds this by argument-dependent lookup when a comparison of requests fails. It leaves out
// the raw bytes, which operator== ignores too.
void PrintTo(const Request& request, std::ostream* os) {
    *os << "{code " << request.code << ", flags " << request.flags
        << (request.tokenOk ? ", token ok" : ", wrong token") << ", strings [";
    for (const std::u16string& s : request.strings) {
        *os << '"' << android::String8(s.data(), s.size()).string() << "\" ";
    }
    *os << "]";
    if (request.mode) *os << ", mode " << *request.mode;
    *os << ", " << request.trailing << " bytes trailing}";
}

sp<FakeKivd> FakeKivd::instance() {
    static sp<FakeKivd> daemon = [] {
        sp<FakeKivd> d = new FakeKivd;
        sp<android::IServiceManager> sm = android::defaultServiceManager();
        // Runs once for the process: a failed registration is not tried again, and later calls
        // return the same null.
        if (sm == nullptr || sm->addService(String16(kivc::kServiceName), d) != NO_ERROR) d.clear();
        return d;
    }();
    return daemon;
}

sp<FakeKivd> FakeKivd::forEvents() {
    sp<FakeKivd> daemon = instance();
    if (daemon == nullptr) return nullptr;
    // First, since it drops every script. answer() and script() take mLock themselves and the
    // mutex is not recursive, so it is locked here only after them, for mOtherCodes.
    daemon->reset();
    daemon->answer(kOpen, Answer::newEventPipe());
    daemon->script(kAdmin, [](const Request& r) {
        if (!r.strings.empty() && r.strings[0] == u"hold") {
            return Answer::withText(u"released").heldUntilReleased();
        }
        return Answer::withText(u"pong");
    });
    std::lock_guard<std::mutex> lock(daemon->mLock);
    daemon->mOtherCodes = [](const Request&) {
        return Answer::failing(android::UNKNOWN_TRANSACTION);
    };
    return daemon;
}

// No lock: the last reference is gone. Closes the write ends that nobody took.
FakeKivd::~FakeKivd() { resetLocked(); }

void FakeKivd::answer(uint32_t code, Answer answer) {
    script(code, [answer](const Request&) { return answer; });
}

// Replaces an earlier script of the code. onTransact looks the script up after its wait on the
// gate, so a request held now is answered by a script set now.
void FakeKivd::script(uint32_t code, Script script) {
    std::lock_guard<std::mutex> lock(mLock);
    mScripts[code] = std::move(script);
}

std::vector<Request> FakeKivd::requests() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRequests;
}

int FakeKivd::requestCount(uint32_t code) const {
    std::lock_guard<std::mutex> lock(mLock);
    int n = 0;
    for (const Request& r : mRequests) n += r.code == code;
    return n;
}

void FakeKivd::reset() {
    std::lock_guard<std::mutex> lock(mLock);
    resetLocked();
    mChanged.notify_all();
}

void FakeKivd::resetLocked() {
    mScripts.clear();
    mOtherCodes = nullptr;
    mRequests.clear();
    // Requests still waiting are let go; later ones meet fresh gates.
    for (auto& entry : mGates) {
        entry.second->holding = false;
        entry.second->released = true;
    }
    // Waiting requests keep their old gate alive through their own shared_ptr. held() no longer
    // finds it and gives 0 even before they have left.
    mGates.clear();
    for (int fd : mWriters) close(fd);
    mWriters.clear();
    mPipes = 0;
}

void FakeKivd::hold(uint32_t code) {
    std::lock_guard<std::mutex> lock(mLock);
    Gate& gate = gateLocked(code);
    gate.holding = true;
    // Makes answers held until released wait again; after a release() they would pass at once.
    gate.released = false;
}

void FakeKivd::release(uint32_t code) {
    std::lock_guard<std::mutex> lock(mLock);
    Gate& gate = gateLocked(code);
    gate.holding = false;
    gate.released = true;
    mChanged.notify_all();
}

// Makes an open gate on first use. The caller holds mLock, and the reference lasts until
// resetLocked() clears the map, unless a shared_ptr is kept.
FakeKivd::Gate& FakeKivd::gateLocked(uint32_t code) {
    std::shared_ptr<Gate>& gate = mGates[code];
    if (gate == nullptr) gate = std::make_shared<Gate>();
    return *gate;
}

int FakeKivd::held(uint32_t code) const {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mGates.find(code);
    return it == mGates.end() ? 0 : it->second->waiting;
}

int FakeKivd::takeWriter(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mChanged.wait_for(lock, deadline, [this] { return !mWriters.empty(); })) return -1;
    int fd = mWriters.front();
    mWriters.pop_front();
    return fd;
}

int FakeKivd::pipesHandedOut() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mPipes;
}

status_t FakeKivd::writeAnswer(const Answer& answer, Parcel* reply) {
    // A failed status wins over an exception, and an exception over text and descriptor.
    if (answer.status != NO_ERROR) return answer.status;
    if (answer.exception != 0) {
        return android::binder::Status::fromExceptionCode(answer.exception).writeToParcel(reply);
    }
    reply->writeNoException();
    if (answer.text) reply->writeString16(answer.text->data(), answer.text->size());
    if (answer.fd >= 0) reply->writeFileDescriptor(answer.fd);
    return NO_ERROR;
}

status_t FakeKivd::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    const Request request = parse(code, data, flags);
    Answer answer;
    {
        std::unique_lock<std::mutex> lock(mLock);
        // Recorded before the wait, so requestCount() and requests() show a request that is still
        // held.
        mRequests.push_back(request);
        gateLocked(code);
        const std::shared_ptr<Gate> kept = mGates[code];  // outlives a reset
        Gate& gate = *kept;
        ++gate.waiting;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return !gate.holding; });
        // Still under mLock, so a script must not call methods of this object that lock it, such
        // as requests() or release().
        auto it = mScripts.find(code);
        if (it != mScripts.end()) {
            answer = it->second(request);
        } else if (mOtherCodes) {
            answer = mOtherCodes(request);
        }
        if (answer.untilReleased) mChanged.wait(lock, [&] { return gate.released; });
        --gate.waiting;
        mChanged.notify_all();
        // Like the real daemon: a request not headed by "kivd" is refused.
        if (!request.tokenOk) answer = Answer::withException(android::binder::Status::EX_SECURITY);
        // Checked after the token refusal, so a refused open makes no pipe and leaves no writer in
        // the queue.
        if (answer.eventPipe && answer.status == NO_ERROR && answer.exception == 0) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) == 0) {
                ++mPipes;
                mWriters.push_back(ends[1]);
                mChanged.notify_all();
                lock.unlock();
                Parcel discarded;
                Parcel* out = reply != nullptr ? reply : &discarded;
                out->writeNoException();
                // true hands the read end to the parcel, which closes it when freed; without a
                // reply, that is the end of discarded here.
                return out->writeFileDescriptor(ends[0], true);
            }
            answer = Answer{};
        }
    }
    Parcel discarded;
    return writeAnswer(answer, reply != nullptr ? reply : &discarded);
}

}  // namespace kivtest
