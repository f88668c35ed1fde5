// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Answer.h"

#include <binder/Status.h>
#include <kivc/kivc.h>

#include <cstdint>

namespace kiv {

namespace {

using android::binder::Status;

// What a binder exception code means, in a few words ("" for an unknown one).
std::string_view exceptionMeaning(int32_t code) {
    // There is no default label: a code that is not listed falls out of the switch to the empty
    // string, and replyText then prints the number alone.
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

// What the reply tells of the failure, as ": ..." behind the result.
std::string replyText(const ReplyReason& reply) {
    // A reply too short for its header reads as a failed transaction.
    if (reply.transactResult != 0 || reply.exception == Status::EX_TRANSACTION_FAILED) {
        // A nonzero transactResult wins over the exception and is marked as a status, so -32 reads
        // "status -32". With 0 the exception code stands there bare.
        std::string code = reply.transactResult != 0
                               ? "status " + std::to_string(reply.transactResult)
                               : std::to_string(reply.exception);
        return ": the transaction failed (" + code +
               "): kivd went away during the call, or refused the request";
    }
    // A reply without an exception adds nothing, so the answer line ends behind the result. This
    // test must stay below the one for a failed transaction, because transactResult can be nonzero
    // while exception still holds its default.
    if (reply.exception == Status::EX_NONE) return "";
    std::string text = ": kivd answered with exception " + std::to_string(reply.exception);
    std::string_view meaning = exceptionMeaning(reply.exception);
    if (!meaning.empty()) text += ", " + std::string(meaning);
    if (!reply.message.empty()) text += ": " + reply.message;
    return text;
}

}  // namespace

// Sorts a failure by the library's result alone; the context only lengthens the line. The number
// is put into each line, so a result of -1 with "reply" missing starts as "error: no reply (-1)".
Failure failureOf(int result, std::string_view missing, const FailureContext& context) {
    std::string code = " (" + std::to_string(result) + ")";
    if (result == KIV_UNREACHABLE) {
        std::string line = "error: kivd is unreachable" + code;
        if (!context.directory.empty()) {
            line += ": no live kivd in " + context.directory;
            // The source is shown only behind a directory, since it explains why that directory
            // was searched.
            if (!context.directorySource.empty()) line += " (" + context.directorySource + ")";
        }
        return {kExitUnreachable, line};
    }
    if (result == -1) {
        std::string line = "error: no " + std::string(missing) + code;
        if (context.reply) line += replyText(*context.reply);
        return {kExitNoReply, line};
    }
    // Any other result shares the exit code of a missing reply, so only the text tells the two
    // apart.
    return {kExitNoReply, "error: unexpected result" + code};
}

}  // namespace kiv
