/*
 * Plays the daemon inside the test process: it records the requests that arrive and replies as
 * scripted for their code. A transaction is parsed first, then recorded while the answer for its
 * code is copied out, and finally the answer is written to the reply parcel. Requests and answers
 * share one lock, because binder threads may deliver calls while a test scripts or reads. The
 * single instance is registered under "kivd" on first use, so tests that share it need reset() to
 * drop what earlier ones left.
 */
#include "RecordingKivd.h"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <ostream>

namespace kivtest {

using android::NO_ERROR;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

namespace {

// The String16 arguments of each code; open adds its mode.
size_t stringCount(uint32_t code) {
    // An unlisted code counts no strings, so its whole payload shows up as trailing bytes.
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

// Reads in the order of the wire: token, strings, then open's mode. A failed read ends the strings
// early, leaving a shorter list. After a wrong token nothing more is read, so strings and mode
// stay unset and the remaining bytes count as trailing.
Request parse(uint32_t code, const Parcel& data, uint32_t flags) {
    Request request;
    request.code = code;
    request.flags = flags;
    request.tokenOk = data.enforceInterface(String16("kivd"));
    if (request.tokenOk) {
        for (size_t i = 0; i < stringCount(code); ++i) {
            String16 text;
            if (data.readString16(&text) != NO_ERROR) break;
            request.strings.emplace_back(text.string(), text.size());
        }
        int32_t mode;
        if (code == kOpen && data.readInt32(&mode) == NO_ERROR) request.mode = mode;
    }
    request.trailing = data.dataAvail();
    return request;
}

}  // namespace

void PrintTo(const Request& request, std::ostream* os) {
    *os << "{code " << request.code << ", flags " << request.flags
        << (request.tokenOk ? ", token ok" : ", wrong token") << ", strings [";
    for (const std::u16string& s : request.strings) {
        *os << '"' << android::String8(s.data(), s.size()).string() << "\" ";
    }
    *os << "]";
    // Tests whether a mode was read, not its value, so a mode of 0 is printed too.
    if (request.mode) *os << ", mode " << *request.mode;
    *os << ", " << request.trailing << " bytes trailing}";
}

// Registration runs once per process. If it fails, the null pointer is kept and returned from then
// on, so callers must check it.
sp<RecordingKivd> RecordingKivd::instance() {
    static sp<RecordingKivd> daemon = [] {
        android::ProcessState::self()->startThreadPool();
        sp<RecordingKivd> d = new RecordingKivd;
        sp<android::IServiceManager> sm = android::defaultServiceManager();
        if (sm == nullptr || sm->addService(String16("kivd"), d) != NO_ERROR) d.clear();
        return d;
    }();
    return daemon;
}

void RecordingKivd::answer(uint32_t code, Answer answer) {
    std::lock_guard<std::mutex> lock(mLock);
    mAnswers[code] = std::move(answer);
}

// Returns a copy, which stays unchanged while further requests arrive.
std::vector<Request> RecordingKivd::requests() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRequests;
}

void RecordingKivd::reset() {
    std::lock_guard<std::mutex> lock(mLock);
    mAnswers.clear();
    mRequests.clear();
}

// The first that applies wins: a status error writes nothing, an exception writes only itself, and
// otherwise the no-exception header comes before the text and the descriptor. The parcel doesn't
// take the descriptor over, so closing it stays with whoever scripted it.
status_t RecordingKivd::writeAnswer(const Answer& answer, Parcel* reply) {
    if (answer.status != NO_ERROR) return answer.status;
    if (answer.exception != 0) {
        return android::binder::Status::fromExceptionCode(answer.exception).writeToParcel(reply);
    }
    reply->writeNoException();
    if (answer.text) reply->writeString16(answer.text->data(), answer.text->size());
    if (answer.fd >= 0) reply->writeFileDescriptor(answer.fd);
    return NO_ERROR;
}

status_t RecordingKivd::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) {
    Request request = parse(code, data, flags);
    Answer answer;
    {
        // Recorded before the token is judged, so refused requests can be inspected as well. A
        // code without a script keeps the default answer.
        std::lock_guard<std::mutex> lock(mLock);
        mRequests.push_back(request);
        auto it = mAnswers.find(code);
        if (it != mAnswers.end()) answer = it->second;
    }
    // Like the real daemon: a request not headed by "kivd" is refused.
    if (!request.tokenOk) answer = Answer::withException(android::binder::Status::EX_SECURITY);
    // Stands in when the caller passes no reply parcel, so that writeAnswer needs no null check.
    Parcel discarded;
    return writeAnswer(answer, reply != nullptr ? reply : &discarded);
}

}  // namespace kivtest
