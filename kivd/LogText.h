// Text from clients, made safe to put in a log line.
#pragma once

#include <string>
#include <string_view>

namespace kivd {

// `text` with its control bytes escaped ("\n", "\r", "\t", else "\xNN",
// DEL as "\x7f") and backslashes doubled, so that a client cannot start or
// forge a log line. Other bytes, UTF-8 included, are kept.
std::string escapeText(std::string_view text);

}  // namespace kivd
