// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "KivdService.h"

#include <android/log.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <unistd.h>
#include <utils/String8.h>
#include <utils/Unicode.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "HostServing.h"
#include "OneLine.h"

namespace kivd {

using android::NO_ERROR;
using android::Parcel;
using android::status_t;
using android::String16;
using android::String8;
using android::binder::Status;

namespace {

constexpr const char* kTag = "kivd";
constexpr const char* kOpNames[] = {"admin", "get_property", "set_property", "open"};
constexpr const char* kIllFormedText = "a text with an unpaired surrogate";
// Why such a request was refused, as the call log says it.
constexpr const char* kNotUtf8 = "not UTF-8";

// A lone surrogate has no UTF-8 form: converted anyway, it would come out
// as some other character, and another name would be looked up, or another
// value stored, than the one the caller sent.
bool isWellFormedUtf16(const char16_t* units, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char16_t u = units[i];
        if (u < 0xd800 || u > 0xdfff) continue;
        if (u > 0xdbff || i + 1 == size || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) {
            return false;
        }
        ++i;  // the low half of the pair
    }
    return true;
}

enum class Text { kRead, kMissing, kIllFormed };

// Converted straight from the parcel's bytes, as String8(String16) would,
// without the two copies.
Text readText(const Parcel& data, std::string* out) {
    size_t units = 0;
    const char16_t* text = data.readString16Inplace(&units);
    if (text == nullptr) return Text::kMissing;
    // Names and properties are ASCII: the same bytes in either encoding.
    if (std::all_of(text, text + units, [](char16_t c) { return c < 0x80; })) {
        out->assign(text, text + units);
        return Text::kRead;
    }
    if (!isWellFormedUtf16(text, units)) return Text::kIllFormed;
    const ssize_t bytes = utf16_to_utf8_length(text, units);
    if (bytes <= 0) {
        out->clear();
        return Text::kRead;
    }
    out->resize(static_cast<size_t>(bytes));
    utf16_to_utf8(text, units, out->data(), static_cast<size_t>(bytes) + 1);
    return Text::kRead;
}

// Reads every text of a request; the first one that is missing or ill-formed
// decides.
Text readTexts(const Parcel& data, std::initializer_list<std::string*> outs) {
    for (std::string* out : outs) {
        Text t = readText(data, out);
        if (t != Text::kRead) return t;
    }
    return Text::kRead;
}

// How the refusals of a request whose texts cannot be read name them.
struct TextNames {
    const char* missing;    // one is missing (also said in the log and the call log)
    const char* illFormed;  // one is not valid UTF-16
};
constexpr TextNames kAdminTexts{"no command", "command"};
constexpr TextNames kGetTexts{"missing name or property", "name or property"};
constexpr TextNames kSetTexts{"missing name, property or value", "name, property or value"};
constexpr TextNames kOpenTexts{"missing name or mode", "name"};

// As writeString16(String16(text)) does (text that is not valid UTF-8 goes
// as empty), without building the String16 on the heap for short texts.
status_t writeText(Parcel* reply, std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    char16_t local[256];
    if (text.size() < std::size(local) &&
        std::all_of(bytes, bytes + text.size(), [](uint8_t c) { return c < 0x80; })) {
        std::copy(bytes, bytes + text.size(), local);
        return reply->writeString16(local, text.size());
    }
    const ssize_t units = text.empty() ? 0 : utf8_to_utf16_length(bytes, text.size());
    if (units <= 0) return reply->writeString16(u"", 0);
    std::u16string large;
    char16_t* out = local;
    if (static_cast<size_t>(units) >= std::size(local)) {
        large.resize(static_cast<size_t>(units));
        out = large.data();
    }
    utf8_to_utf16(bytes, text.size(), out, static_cast<size_t>(units) + 1);
    return reply->writeString16(out, static_cast<size_t>(units));
}

// Call counts in a few cache lines of their own, so that pool threads
// counting at once do not contend for one.
size_t countShard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t shard = next++;
    return shard;
}

pid_t callingPid() { return android::IPCThreadState::self()->getCallingPid(); }

// For the record, a request refused before its arguments were read.
void noteRefusal(CallRecord* record, const char* why) {
    if (record == nullptr) return;
    record->result = CallRecord::Result::Refused;
    record->text = why;
}

// `why` may quote the client's text.
void logMalformed(uint32_t code, const std::string& why) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "malformed %s request from pid %d: %s",
                        kOpNames[code - 1], callingPid(), common::oneLine(why).c_str());
}

}  // namespace

struct KivdService::Outcome {
    int32_t exception = Status::EX_NONE;
    std::string text;  // the reply, or the exception's message

    static Outcome ok(std::string text) { return {Status::EX_NONE, std::move(text)}; }
    static Outcome fail(int32_t exception, std::string message) {
        return {exception, std::move(message)};
    }

    // For the record, when there is one: what this answers.
    const Outcome& notedIn(CallRecord* record) const {
        if (record != nullptr) {
            record->result = exception == Status::EX_NONE ? CallRecord::Result::Value
                                                          : CallRecord::Result::Exception;
            record->exception = exception;
            record->text = text;
        }
        return *this;
    }
    const Outcome& refusedIn(CallRecord* record, const char* why) const {
        noteRefusal(record, why);
        return *this;
    }

    // The refusal of a `code` request whose texts were `text` (missing or
    // ill-formed), logged and noted in `record`.
    static Outcome unreadable(uint32_t code, Text text, const TextNames& names,
                              CallRecord* record) {
        const std::string op = kOpNames[code - 1];
        if (text == Text::kMissing) {
            logMalformed(code, names.missing);
            return fail(Status::EX_ILLEGAL_ARGUMENT, op + ": " + names.missing)
                .refusedIn(record, names.missing);
        }
        logMalformed(code, kIllFormedText);
        return fail(Status::EX_ILLEGAL_ARGUMENT, op + ": " + names.illFormed + " not valid UTF-16")
            .refusedIn(record, kNotUtf8);
    }

    status_t writeTo(Parcel* reply) const {
        if (exception != Status::EX_NONE) {
            return Status::fromExceptionCode(exception, String8(text.data(), text.size()))
                .writeToParcel(reply);
        }
        status_t err = reply->writeNoException();
        return err != NO_ERROR ? err : writeText(reply, text);
    }
};

const String16& KivdService::descriptor() {
    // Never destroyed: pool threads may still run while the process exits.
    static const String16* token = new String16(kivc::kServiceName);
    return *token;
}

KivdService::KivdService(Properties initial) : mProps(std::move(initial)) {}

const String16& KivdService::getInterfaceDescriptor() const { return descriptor(); }

void KivdService::shutdown() {
    std::lock_guard<std::mutex> lock(mSleepLock);
    mStopping = true;
    mSleepWake.notify_all();
}

void KivdService::playScenario(const Faults* faults, std::function<std::string()> status,
                               std::function<void()> opened, TimelineClock clock) {
    mFaults = faults;
    mScenarioStatus = std::move(status);
    mOpened = std::move(opened);
    mClock = clock;
}

void KivdService::logCalls(CallLog* log) {
    mCallLog = log;
    observeCalls(log);
}

std::optional<KivdService::Outcome> KivdService::applyFaults(FaultCall call,
                                                             const std::string& subject) {
    Faults::Verdict verdict = mFaults->check(call, subject);
    if (verdict.delayMs > 0) {
        Outcome slept = sleepFor(verdict.delayMs);
        if (slept.exception != Status::EX_NONE) return slept;
    }
    if (verdict.exception) return Outcome::fail(*verdict.exception, verdict.message);
    return std::nullopt;
}

status_t KivdService::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
    if (mObservers.empty()) return serve(code, data, reply, nullptr);
    CallRecord record;
    record.arrival = std::chrono::steady_clock::now();
    record.code = code;
    record.pid = callingPid();
    record.uid = android::IPCThreadState::self()->getCallingUid();
    if (mClock) record.timelineUs = mClock->at(record.arrival);
    const status_t err = serve(code, data, reply, &record);
    record.took = std::chrono::steady_clock::now() - record.arrival;
    for (CallObserver* observer : mObservers) observer->observe(record);
    return err;
}

status_t KivdService::serve(uint32_t code, const Parcel& data, Parcel* reply, CallRecord* record) {
    if (code < ADMIN || code > OPEN) {
        noteRefusal(record, "unknown transaction code");
        return android::UNKNOWN_TRANSACTION;
    }
    mCalls[countShard() % kCountShards].calls[code - 1].fetch_add(1, std::memory_order_relaxed);
    if (record != nullptr) record->call = static_cast<CallRecord::Call>(code - ADMIN);
    // A one-way call has no reply to fill; its answer is thrown away.
    Parcel discarded;
    if (reply == nullptr) reply = &discarded;

    if (!data.enforceInterface(descriptor())) {
        logMalformed(code, "wrong interface token");
        return Outcome::fail(Status::EX_SECURITY, "wrong interface token")
            .refusedIn(record, "wrong interface token")
            .writeTo(reply);
    }

    switch (code) {
        case ADMIN:
            return admin(data, record).writeTo(reply);
        case GET_PROPERTY:
            return getProperty(data, reply, record);
        case SET_PROPERTY:
            if (std::optional<Outcome> refused = setProperty(data, record)) {
                return refused->writeTo(reply);
            }
            return reply->writeNoException();
        default:
            return open(data, reply, record);
    }
}

KivdService::Outcome KivdService::admin(const Parcel& data, CallRecord* record) {
    std::string text;
    if (const Text read = readText(data, &text); read != Text::kRead) {
        return Outcome::unreadable(ADMIN, read, kAdminTexts, record);
    }
    if (record != nullptr) {
        record->argumentsRead = true;
        record->command = text;
    }
    Outcome outcome = answerAdmin(text);
    outcome.notedIn(record);
    return outcome;
}

KivdService::Outcome KivdService::answerAdmin(const std::string& text) {
    if (mFaults != nullptr) {
        // Never faulted: it is how callers follow the scenario.
        if (text == "scenario") return Outcome::ok(mScenarioStatus());
        if (std::optional<Outcome> faulted = applyFaults(FaultCall::Admin, text)) return *faulted;
    }
    std::string error;
    std::optional<AdminCommand> command = parseAdminCommand(text, &error);
    if (!command) {
        logMalformed(ADMIN, error);
        return Outcome::fail(Status::EX_ILLEGAL_ARGUMENT, error);
    }
    return runAdmin(*command);
}

KivdService::Outcome KivdService::runAdmin(const AdminCommand& command) {
    switch (command.kind) {
        case AdminCommand::Kind::Ping:
            return Outcome::ok("pong");
        case AdminCommand::Kind::Props: {
            std::shared_lock<std::shared_mutex> lock(mLock);
            std::string out;
            for (const std::string& line : mProps.lines()) {
                if (!out.empty()) out += '\n';
                out += line;
            }
            return Outcome::ok(std::move(out));
        }
        case AdminCommand::Kind::Emit:
            return Outcome::ok(std::to_string(mEvents.publish(command.line)));
        case AdminCommand::Kind::Sleep:
            return sleepFor(command.sleepMs);
        case AdminCommand::Kind::CloseEvents:
            return Outcome::ok(std::to_string(mEvents.closeAll()));
        case AdminCommand::Kind::Stats:
            return Outcome::ok(formatStats());
    }
    return Outcome::fail(Status::EX_ILLEGAL_STATE, "unhandled command");
}

KivdService::Outcome KivdService::sleepFor(uint32_t ms) {
    // Of the threads that serve, not of those asked for: a pool that could
    // start only a few must keep some free all the same.
    const size_t threads = servingThreads();
    const size_t most = threads / 2;
    std::unique_lock<std::mutex> lock(mSleepLock);
    if (mSleeping >= most) {
        return Outcome::fail(
            Status::EX_ILLEGAL_STATE,
            "sleep: " + std::to_string(most) + " sleeps are running, the most at once: the other " +
                std::to_string(threads - most) + " of the " + std::to_string(threads) +
                " serving threads stay free for other calls");
    }
    ++mSleeping;
    const bool stopping =
        mSleepWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mStopping; });
    --mSleeping;
    if (stopping) return Outcome::fail(Status::EX_ILLEGAL_STATE, "sleep: the daemon is stopping");
    return Outcome::ok("ok");
}

std::string KivdService::formatStats() {
    std::string out;
    auto add = [&out](const std::string& key, auto value) {
        if (!out.empty()) out += '\n';
        out += key + "=" + std::to_string(value);
    };
    for (size_t op = 0; op < 4; ++op) {
        uint64_t calls = 0;
        for (const CallCounts& shard : mCalls) calls += shard.calls[op].load();
        add(std::string("calls.") + kOpNames[op], calls);
    }
    if (mCallLog != nullptr) {
        add("calls.logged", mCallLog->logged());
        add("calls.dropped", mCallLog->dropped());
    }
    EventHub::Stats events = mEvents.stats();
    add("pipes.open", events.open);
    add("pipes.dropped", events.dropped);
    add("lines.lost", events.lost);
    for (const EventHub::PipeStats& pipe : events.pipes) {
        std::string prefix = "pipe." + std::to_string(pipe.id) + ".";
        out += "\n" + prefix + "filter=" + pipe.filter;
        add(prefix + "sent", pipe.sent);
        add(prefix + "lost", pipe.lost);
    }
    return out;
}

status_t KivdService::getProperty(const Parcel& data, Parcel* reply, CallRecord* record) {
    std::string name, property;
    if (const Text read = readTexts(data, {&name, &property}); read != Text::kRead) {
        return Outcome::unreadable(GET_PROPERTY, read, kGetTexts, record).writeTo(reply);
    }
    if (record != nullptr) {
        record->argumentsRead = true;
        record->name = name;
        record->property = property;
    }
    if (mFaults != nullptr) {
        std::optional<Outcome> faulted = applyFaults(FaultCall::Get, name + "." + property);
        if (faulted) return faulted->notedIn(record).writeTo(reply);
    }
    {
        // Readers share the lock; the value goes into the reply straight from the store.
        std::shared_lock<std::shared_mutex> lock(mLock);
        if (const std::string* value = mProps.find(name, property)) {
            if (record != nullptr) {
                record->result = CallRecord::Result::Value;
                record->text = *value;
            }
            status_t err = reply->writeNoException();
            return err != NO_ERROR ? err : writeText(reply, *value);
        }
    }
    return Outcome::fail(Status::EX_ILLEGAL_ARGUMENT, "no property " + name + "." + property)
        .notedIn(record)
        .writeTo(reply);
}

// Sent one-way, a refusal has nobody to read it; a caller that waits for
// the reply gets it as an exception.
std::optional<KivdService::Outcome> KivdService::setProperty(const Parcel& data,
                                                             CallRecord* record) {
    std::string name, property, value;
    if (const Text read = readTexts(data, {&name, &property, &value}); read != Text::kRead) {
        return Outcome::unreadable(SET_PROPERTY, read, kSetTexts, record);
    }
    if (record != nullptr) {
        record->argumentsRead = true;
        record->name = name;
        record->property = property;
        record->value = value;
        record->result = CallRecord::Result::Stored;
    }
    if (!isValidName(name) || !isValidProperty(property) || !isValidValue(value)) {
        // Such a key would garble the event line.
        logMalformed(SET_PROPERTY, "name, property or value not allowed");
        return Outcome::fail(Status::EX_ILLEGAL_ARGUMENT,
                             "set_property: name, property or value not allowed")
            .notedIn(record);
    }
    // name.property=value
    const size_t lineSize = name.size() + 1 + property.size() + 1 + value.size();
    if (lineSize > kMaxEventLine) {
        // Stored all the same: a one-way caller learns nothing of a refusal.
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "set_property %s.%s from pid %d: the event line is %zu bytes long, "
                            "over the %zu an event pipe takes whole; value stored, no event sent",
                            name.c_str(), property.c_str(), callingPid(), lineSize, kMaxEventLine);
    }
    store(name, property, value);
    return std::nullopt;
}

void KivdService::store(const std::string& name, const std::string& property,
                        const std::string& value) {
    const std::string line = name + "." + property + "=" + value;
    // Held across the publish so that the events of one key follow the order
    // in which its values were stored.
    std::lock_guard<std::shared_mutex> lock(mLock);
    mProps.set(name, property, value);
    mEvents.publish(line);
}

status_t KivdService::open(const Parcel& data, Parcel* reply, CallRecord* record) {
    std::string name;
    int32_t mode = 0;
    Text read = readText(data, &name);
    // The mode is read only behind a name; its absence is refused as a missing text's.
    if (read == Text::kRead && data.readInt32(&mode) != NO_ERROR) read = Text::kMissing;
    if (read != Text::kRead)
        return Outcome::unreadable(OPEN, read, kOpenTexts, record).writeTo(reply);
    if (record != nullptr) {
        record->argumentsRead = true;
        record->name = name;
        record->mode = mode;
        record->result = CallRecord::Result::NoDescriptor;
    }
    if (mFaults != nullptr && mFaults->noDescriptor()) return reply->writeNoException();
    const PipeOwner owner = callingProcess();
    const pid_t pid = owner.pid;
    std::string why;
    std::shared_ptr<void> hold = holdDescriptorForCaller(&why);
    if (hold == nullptr) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "open(%s) from pid %d refused: %s",
                            common::oneLine(name).c_str(), pid, why.c_str());
        return Outcome::fail(Status::EX_ILLEGAL_STATE, "open: " + why).writeTo(reply);
    }
    int fd = mEvents.open(name, owner, std::move(hold));
    if (fd == -EDQUOT) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "open(%s) from pid %d refused: it holds %zu event pipes, the most one "
                            "process may",
                            common::oneLine(name).c_str(), pid, kMaxPipesPerProcess);
        return Outcome::fail(Status::EX_ILLEGAL_STATE, "open: this process holds " +
                                                           std::to_string(kMaxPipesPerProcess) +
                                                           " event pipes, the most one process may")
            .notedIn(record)
            .writeTo(reply);
    }
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "open(%s) from pid %d: no pipe: %s",
                            common::oneLine(name).c_str(), pid, strerror(-fd));
        return Outcome::fail(Status::EX_ILLEGAL_STATE, "open: no pipe")
            .notedIn(record)
            .writeTo(reply);
    }
    if (mOpened) mOpened();
    status_t err = reply->writeNoException();
    if (err != NO_ERROR) {
        close(fd);
        return err;
    }
    err = reply->writeFileDescriptor(fd, true);
    if (err != NO_ERROR) {
        close(fd);
    } else if (record != nullptr) {
        record->result = CallRecord::Result::Descriptor;
    }
    return err;
}

}  // namespace kivd
