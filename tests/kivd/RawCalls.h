// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Requests to the daemon written by hand, through the host binder client
// API: any token, any texts, any code.
#pragma once

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <fcntl.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rawcalls {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;
using android::binder::Status;

enum : uint32_t { ADMIN = 1, GET_PROPERTY = 2, SET_PROPERTY = 3, OPEN = 4 };

inline String16 toString16(const std::string& text) { return String16(text.data(), text.size()); }

struct Reply {
    int32_t exception;
    std::string text;
    std::string message;  // the exception's
};

// The exception code of `reply`, and the message with it or the text behind none.
inline Reply replyOf(Parcel& reply) {
    Reply out{reply.readExceptionCode(), "", ""};
    if (out.exception == Status::EX_NONE) {
        String8 text(reply.readString16());
        out.text.assign(text.c_str(), text.length());
    } else {
        reply.setDataPosition(0);
        reply.readInt32();
        String8 message(reply.readString16());
        out.message.assign(message.c_str(), message.length());
    }
    return out;
}

// One request of strings; `token` replaces the interface token.
inline Reply call(const sp<IBinder>& service, uint32_t code, const std::vector<std::string>& args,
                  const char* token = "kivd") {
    Parcel data, reply;
    data.writeInterfaceToken(String16(token));
    for (const std::string& arg : args) data.writeString16(toString16(arg));
    service->transact(code, data, &reply, 0);
    return replyOf(reply);
}

inline Reply admin(const sp<IBinder>& service, const std::string& command) {
    return call(service, ADMIN, {command});
}

inline void setProperty(const sp<IBinder>& service, const std::string& name,
                        const std::string& property, const std::string& value) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    for (const std::string* s : {&name, &property, &value}) data.writeString16(toString16(*s));
    service->transact(SET_PROPERTY, data, &reply, IBinder::FLAG_ONEWAY);
}

// The caller's copy of the descriptor in the reply, or -1.
inline int openEvents(const sp<IBinder>& service, const std::string& name) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    data.writeString16(toString16(name));
    data.writeInt32(511);
    service->transact(OPEN, data, &reply, 0);
    if (reply.readExceptionCode() != Status::EX_NONE) return -1;
    int fd = reply.readFileDescriptor();
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Texts as UTF-16 code units, which may be ill-formed; OPEN gets its mode
// behind them unless `withMode` is false.
inline Reply callUtf16Reply(const sp<IBinder>& service, uint32_t code,
                            const std::vector<std::u16string>& args, bool withMode = true) {
    Parcel data, reply;
    data.writeInterfaceToken(String16("kivd"));
    for (const std::u16string& arg : args) data.writeString16(arg.data(), arg.size());
    if (code == OPEN && withMode) data.writeInt32(511);
    service->transact(code, data, &reply, 0);
    return replyOf(reply);
}

// The same; the reply's exception code.
inline int32_t callUtf16(const sp<IBinder>& service, uint32_t code,
                         const std::vector<std::u16string>& args) {
    return callUtf16Reply(service, code, args).exception;
}

}  // namespace rawcalls
