#include "Answer.h"

#include <kivc/kivc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kiv {

namespace {

// The library reports a reply it could not read as this exception.
constexpr int32_t kTransactionFailed = -129;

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
            int32_t exception = *context.exception;
            std::string_view meaning = exceptionMeaning(exception);
            if (exception == kTransactionFailed) {
                line += ": the transaction failed (" + std::to_string(exception) +
                        "): kivd went away during the call, or refused the request";
            } else {
                line += ": kivd answered with exception " + std::to_string(exception);
                if (!meaning.empty()) line += ", " + std::string(meaning);
            }
        }
        return {kExitNoReply, line};
    }
    return {kExitNoReply, "error: unexpected result" + code};
}

std::string_view exceptionMeaning(int32_t code) {
    switch (code) {
        case -1:
            return "security (the request was refused)";
        case -2:
            return "bad parcelable";
        case -3:
            return "illegal argument (an unknown command or property, or a bad argument)";
        case -4:
            return "null pointer";
        case -5:
            return "illegal state (kivd cannot do it now)";
        case -6:
            return "network on main thread";
        case -7:
            return "unsupported operation";
        case -8:
            return "service-specific error";
        case -9:
            return "parcelable error";
        case -128:
            return "reply header";
        case kTransactionFailed:
            return "the transaction failed";
    }
    return "";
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
