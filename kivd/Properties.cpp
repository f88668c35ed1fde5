// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Properties.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "Utf8.h"

namespace kivd {

namespace {

// Compares as unsigned, so that bytes from 0x80 up pass: they belong to UTF-8 sequences, which the
// callers check as a whole beforehand.
bool isKeyByte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '=';
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

PropsLine malformed(std::string why) {
    PropsLine out;
    out.kind = PropsLine::Kind::Malformed;
    out.error = std::move(why);
    return out;
}

}  // namespace

bool isValidName(std::string_view name) {
    if (name.empty() || common::invalidUtf8At(name)) return false;
    for (char c : name) {
        if (!isKeyByte(c) || c == '.') return false;
    }
    return true;
}

bool isValidProperty(std::string_view property) {
    if (property.empty() || common::invalidUtf8At(property)) return false;
    for (char c : property) {
        if (!isKeyByte(c)) return false;
    }
    return true;
}

// A '\r' inside a value is allowed; parsePropsLine drops just the one at the end of a line.
bool isValidValue(std::string_view value) {
    return value.find('\n') == std::string_view::npos &&
           value.find('\0') == std::string_view::npos && !common::invalidUtf8At(value);
}

// The key is a pair of views, which KeyLess compares with the stored strings without copying them.
// The pointer leads into the map's own node.
const std::string* Properties::find(std::string_view name, std::string_view property) const {
    auto it = mValues.find(std::pair<std::string_view, std::string_view>(name, property));
    return it != mValues.end() ? &it->second : nullptr;
}

void Properties::set(const std::string& name, const std::string& property,
                     const std::string& value) {
    mValues[{name, property}] = value;
}

// The order comes from the map itself, which KeyLess sorts by name and then property.
std::vector<std::string> Properties::lines() const {
    std::vector<std::string> out;
    out.reserve(mValues.size());
    for (const auto& [key, value] : mValues) {
        out.push_back(key.first + "." + key.second + "=" + value);
    }
    return out;
}

// Cuts at the first '=' and then at the first '.' before it, so "a.b.c=d=e" gives name "a",
// property "b.c" and value "d=e".
PropsLine parsePropsLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) return {};
    // The blank test above ensures that a non-blank byte is found here.
    if (line[line.find_first_not_of(" \t")] == '#') return {};
    if (std::optional<size_t> bad = common::invalidUtf8At(line)) {
        // The offset counts from 0, the message from 1.
        return malformed("not valid UTF-8 at byte " + std::to_string(*bad + 1));
    }

    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return malformed("missing '='");
    std::string_view key = line.substr(0, eq);
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) return malformed("key has no '.' between name and property");
    std::string_view name = key.substr(0, dot);
    std::string_view property = key.substr(dot + 1);
    std::string_view value = line.substr(eq + 1);
    if (!isValidName(name)) return malformed("empty name or one with blanks or control bytes");
    if (!isValidProperty(property)) {
        return malformed("empty property or one with blanks or control bytes");
    }
    // The UTF-8 check above covers the value too, and getline has taken the newline, so for a line
    // from loadProps a NUL is the one reason left.
    if (!isValidValue(value)) return malformed("value holds a NUL byte");

    PropsLine out;
    out.kind = PropsLine::Kind::Entry;
    out.name = name;
    out.property = property;
    out.value = value;
    return out;
}

// Entries are stored as they are read: after a failure, `props` keeps those from the lines before
// it.
bool loadProps(std::istream& in, const std::string& source, Properties* props, std::string* error) {
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        PropsLine parsed = parsePropsLine(line);
        if (parsed.kind == PropsLine::Kind::Malformed) {
            *error = source + ":" + std::to_string(number) + ": " + parsed.error;
            return false;
        }
        if (parsed.kind == PropsLine::Kind::Entry) {
            props->set(parsed.name, parsed.property, parsed.value);
        }
    }
    // getline stops in the same way at the end of the input and on a failed read; bad() tells them
    // apart, so a file cut short by an error is not taken as complete.
    if (in.bad()) {
        *error = source + ": read error";
        return false;
    }
    return true;
}

bool loadPropsFile(const std::string& path, Properties* props, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return loadProps(in, path, props, error);
}

}  // namespace kivd
