// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Answer.h"

#include <binder/Status.h>
#include <kivc/kivc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kiv {

namespace {

using android::binder::Status;

// What a binder exception code means, in a few words ("" for an unknown one).
std::string_view exceptionMeaning(int32_t code) {
    switch (code) {
        case Status::EX_SECURITY:
            return "security (the request was refused)";
        case Status::EX_BAD_PARCELABLE:
            return "bad parcelable";
        case Status::EX_ILLEGAL_ARGUMENT:
            return "illegal argument (an unknown command or property, or a bad argument)";
        case Status::EX_NULL_POINTER:
            return "null pointer";
        case Status::EX_ILLEGAL_STATE:
            return "illegal state (kivd cannot do it now)";
        case Status::EX_NETWORK_MAIN_THREAD:
            return "network on main thread";
        case Status::EX_UNSUPPORTED_OPERATION:
            return "unsupported operation";
        case Status::EX_SERVICE_SPECIFIC:
            return "service-specific error";
        case Status::EX_PARCELABLE:
            return "parcelable error";
        case Status::EX_HAS_REPLY_HEADER:
            return "reply header";
    }
    return "";
}

}  // namespace

Failure failureOf(int result, std::string_view missing, const FailureContext& context) {
    std::string code = " (" + std::to_string(result) + ")";
    if (result == KIV_UNREACHABLE) {
        std::string line = "error: kivd is unreachable" + code;
        if (!context.directory.empty()) {
            line += ": no live kivd in " + context.directory;
            if (!context.directorySource.empty()) line += " (" + context.directorySource + ")";
        }
        return {kExitUnreachable, line};
    }
    if (result == -1) {
        std::string line = "error: no " + std::string(missing) + code;
        if (context.exception) {
            const int32_t exception = *context.exception;
            // The library reports a reply it could not read as a failed transaction.
            if (exception == Status::EX_TRANSACTION_FAILED) {
                line += ": the transaction failed (" + std::to_string(exception) +
                        "): kivd went away during the call, or refused the request";
            } else {
                line += ": kivd answered with exception " + std::to_string(exception);
                std::string_view meaning = exceptionMeaning(exception);
                if (!meaning.empty()) line += ", " + std::string(meaning);
            }
        }
        return {kExitNoReply, line};
    }
    return {kExitNoReply, "error: unexpected result" + code};
}

std::optional<int32_t> loggedException(const char* message) {
    static constexpr std::string_view kClass = "KivClient::";
    static constexpr std::string_view kCode = " - Exception code: ";
    if (message == nullptr) return std::nullopt;
    std::string_view text(message);
    size_t at = text.rfind(kCode);
    if (text.substr(0, kClass.size()) != kClass || at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string number(text.substr(at + kCode.size()));
    if (number.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = strtol(number.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace kiv
