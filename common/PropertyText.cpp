// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "PropertyText.h"

#include "Utf8.h"

namespace kivd {

namespace {

// Decides which names, properties and values are accepted. Names and properties must be non-empty,
// valid UTF-8 and made of key bytes; only a name also refuses '.'. The comparison is unsigned, so
// that bytes from 0x80 up, the parts of longer UTF-8 characters, pass.
bool isKeyByte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '=';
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

bool isValidValue(std::string_view value) {
    return value.find('\n') == std::string_view::npos &&
           value.find('\0') == std::string_view::npos && !common::invalidUtf8At(value);
}

}  // namespace kivd
