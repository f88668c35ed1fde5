// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Text shown on one line: kiv's answers and kivd's log lines quote what
// clients and daemons send, which must not start or forge a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` with its control bytes escaped ("\n", "\r", "\t", else "\xNN",
// DEL as "\x7f") and backslashes doubled. Other bytes, UTF-8 included, are
// kept.
std::string oneLine(std::string_view text);

}  // namespace common
