// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Text written into a scenario: `kiv record` writes what kivd's scenario
// reader reads back, where "{" starts a placeholder or a byte written in
// braces.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` as a scenario's text template that reads back byte for byte: "{"
// doubled, a carriage return as "{cr}", every other control byte but the
// tab, and every byte that starts no valid UTF-8 character, as "{xHH}". So
// the step stays one line of UTF-8 text that a terminal shows as it is.
std::string escapeTemplate(std::string_view text);

}  // namespace common
