// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivd's call log: one JSON object per line, read with nlohmann's parser,
// which also refuses text that is not UTF-8. Keys this reader does not know
// are left alone, so that a later kivd may add some.
#include <kivc/testkit.h>

#include <nlohmann/json.hpp>

namespace kivc {
namespace testkit {

namespace {

using nlohmann::json;

// Why `line` is no record: thrown by the readers of its fields.
struct BadField {
    std::string why;
};

// The pointer leads into `object` and is good only as long as that lives. A key present with a
// JSON null is not absent: it comes back non-null and then fails the caller's type check.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Checks presence only; the typed readers below check what the value is.
const json& required(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) throw BadField{std::string("no \"") + key + "\""};
    return *value;
}

// Always throws, so the readers below can go straight on to get() after their check.
[[noreturn]] void wrongType(const char* key, const char* wanted) {
    throw BadField{std::string("\"") + key + "\" is not " + wanted};
}

long long integer(const json& value, const char* key) {
    // Goes by how the number is written: 3 passes, while 3.0 is parsed as floating point and
    // refused.
    if (!value.is_number_integer()) wrongType(key, "an integer");
    return value.get<long long>();
}

double number(const json& value, const char* key) {
    // Integers pass as well, so 12 is read as 12.0.
    if (!value.is_number()) wrongType(key, "a number");
    return value.get<double>();
}

std::string text(const json& value, const char* key) {
    if (!value.is_string()) wrongType(key, "a text");
    return value.get<std::string>();
}

bool boolean(const json& value, const char* key) {
    if (!value.is_boolean()) wrongType(key, "true or false");
    return value.get<bool>();
}

// The "NAME_bytes" members of `object`, into `out` as "WHERE.NAME".
void readFullLengths(const json& object, const std::string& where,
                     std::map<std::string, long long>* out) {
    static const std::string kSuffix = "_bytes";
    for (const auto& [key, value] : object.items()) {
        // The key must be longer than the suffix, which keeps the subtraction from wrapping and
        // skips a key that is just "_bytes". In args, "value_bytes": 5000 is stored as
        // "args.value" with 5000.
        if (key.size() > kSuffix.size() &&
            key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
            (*out)[where + "." + key.substr(0, key.size() - kSuffix.size())] =
                integer(value, key.c_str());
        }
    }
}

// Each member may be missing, which leaves its field in `call` untouched, but one that is present
// with the wrong type fails the whole line.
void readArgs(const json& args, Call* call) {
    if (!args.is_object()) wrongType("args", "an object");
    if (const json* v = member(args, "command")) call->command = text(*v, "command");
    if (const json* v = member(args, "name")) call->name = text(*v, "name");
    if (const json* v = member(args, "property")) call->property = text(*v, "property");
    if (const json* v = member(args, "value")) call->value = text(*v, "value");
    if (const json* v = member(args, "mode")) call->mode = static_cast<long>(integer(*v, "mode"));
    if (const json* v = member(args, "code")) call->code = static_cast<long>(integer(*v, "code"));
    readFullLengths(args, "args", &call->fullBytes);
}

void readResult(const json& result, Call* call) {
    if (!result.is_object()) wrongType("result", "an object");
    // Set by the presence of an outcome, not its content, so "ok": false counts. Outcomes don't
    // exclude each other: a result with both "value" and "fd" fills both fields.
    bool known = false;
    if (const json* v = member(result, "ok")) {
        call->ok = boolean(*v, "ok");
        known = true;
    }
    if (const json* v = member(result, "value")) {
        call->reply = text(*v, "value");
        known = true;
    }
    if (const json* v = member(result, "fd")) {
        call->fd = boolean(*v, "fd");
        known = true;
    }
    if (const json* v = member(result, "exception")) {
        call->exception = static_cast<long>(integer(*v, "exception"));
        // Looked at only beside an exception; a "message" alone is ignored and does not make the
        // result known.
        if (const json* m = member(result, "message")) call->message = text(*m, "message");
        known = true;
    }
    if (const json* v = member(result, "refused")) {
        call->refused = text(*v, "refused");
        known = true;
    }
    if (!known) throw BadField{"\"result\" holds none of ok, value, fd, exception, refused"};
    readFullLengths(result, "result", &call->fullBytes);
}

Call readCall(std::string_view line) {
    // The last argument turns the parser's exceptions off: bad text gives a discarded value, which
    // the next line reports as a BadField like other faults in the line.
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded()) throw BadField{"not JSON"};
    if (!object.is_object()) throw BadField{"not a JSON object"};
    Call call;
    call.line = line;
    // Fields are read in this order and the first bad one throws, so a line with several faults is
    // reported for the earliest read here.
    call.start = static_cast<int>(integer(required(object, "start"), "start"));
    if (const json* kivd = member(object, "pid_kivd")) {
        call.kivdPid = static_cast<long>(integer(*kivd, "pid_kivd"));
    }
    call.ms = number(required(object, "ms"), "ms");
    if (const json* t = member(object, "t")) call.t = number(*t, "t");
    call.pid = static_cast<long>(integer(required(object, "pid"), "pid"));
    call.uid = static_cast<long>(integer(required(object, "uid"), "uid"));
    call.call = text(required(object, "call"), "call");
    readArgs(required(object, "args"), &call);
    readResult(required(object, "result"), &call);
    call.us = integer(required(object, "us"), "us");
    return call;
}

}  // namespace

std::vector<Call> readCallLog(std::string_view log) {
    std::vector<Call> calls;
    size_t lineNumber = 0;
    // Only text that ends in a newline counts as a line: "a\nb" gives just "a", and a last record
    // without its newline is left out without an error. An empty line is still parsed, and refused
    // as not JSON.
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string_view::npos;
         begin = end + 1) {
        ++lineNumber;
        const std::string_view line = log.substr(begin, end - begin);
        try {
            calls.push_back(readCall(line));
        } catch (const BadField& bad) {
            // One bad line ends the whole read, and the calls collected so far are dropped. Lines
            // count from 1, and at most the first 200 bytes are quoted, to keep the message short.
            throw Error("call log line " + std::to_string(lineNumber) + ": " + bad.why + ": " +
                        std::string(line.substr(0, 200)));
        }
    }
    return calls;
}

}  // namespace testkit
}  // namespace kivc
