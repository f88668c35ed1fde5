// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What kivd's property store takes, which its scenario reader checks as well.
#pragma once

#include <string_view>

namespace kivd {

// The rules for every text that enters the store (set_property, the
// properties file, a scenario's set): a name has no '.', so "name.property"
// splits back at its first '.'; neither part may hold '=', blanks or control
// bytes, since both end up in the key of an event line. A value may hold
// anything but a newline or a NUL. All three are valid UTF-8, so that the
// store never holds a text it cannot answer as UTF-16.
bool isValidName(std::string_view name);
bool isValidProperty(std::string_view property);
bool isValidValue(std::string_view value);

}  // namespace kivd
