// An in-process "kivd" whose answers each test scripts, and which records
// every request it receives.
#pragma once

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivtest {

enum : uint32_t { kAdmin = 1, kGetProperty = 2, kSetProperty = 3, kOpen = 4 };

// What the daemon answers one transaction code with.
struct Answer {
    // Not 0: an exception header with this code, and nothing behind it.
    int32_t exception = 0;
    // Written behind a no-exception header; none: the header alone.
    std::optional<std::u16string> text;
    // Written behind a no-exception header, still owned by the test; -1: none.
    int fd = -1;
    // Not NO_ERROR: onTransact fails with it and leaves the reply empty.
    android::status_t status = android::NO_ERROR;

    static Answer withText(std::u16string text) { return {0, std::move(text), -1}; }
    static Answer withException(int32_t code) { return {code, std::nullopt, -1}; }
    static Answer withFd(int fd) { return {0, std::nullopt, fd}; }
    static Answer failing(android::status_t status) { return {0, std::nullopt, -1, status}; }
};

// One request as it arrived.
struct Request {
    uint32_t code = 0;
    uint32_t flags = 0;
    bool tokenOk = false;                 // headed by the interface token "kivd"
    std::vector<std::u16string> strings;  // the String16 arguments, in order
    std::optional<int32_t> mode;          // open: the int32 behind the name
    size_t trailing = 0;                  // bytes left behind the expected fields

    bool operator==(const Request& o) const {
        return code == o.code && flags == o.flags && tokenOk == o.tokenOk && strings == o.strings &&
               mode == o.mode && trailing == o.trailing;
    }
};

void PrintTo(const Request& request, std::ostream* os);

class RecordingKivd : public android::BBinder {
public:
    // The process's daemon, registered as "kivd" (with the binder pool
    // started) on first use; null when the registration failed.
    static android::sp<RecordingKivd> instance();

    void answer(uint32_t code, Answer answer);
    std::vector<Request> requests() const;
    // Forgets the requests and the scripted answers.
    void reset();

    // The reply to `answer`, written as the daemon writes it.
    static android::status_t writeAnswer(const Answer& answer, android::Parcel* reply);

protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override;

private:
    mutable std::mutex mLock;
    std::map<uint32_t, Answer> mAnswers;
    std::vector<Request> mRequests;
};

}  // namespace kivtest
