// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "OneLine.h"

namespace common {

// Escapes a text byte by byte; as the backslash is doubled too, the result can be read back
// without ambiguity.
std::string oneLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        // Unsigned, since bytes from 0x80 up may be negative as char and would pass for control
        // bytes below.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\\':
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    line += "\\x";
                    // High digit first: 0x1b gives "\x1b".
                    line += kHex[byte >> 4];
                    line += kHex[byte & 0xf];
                } else {
                    line += c;
                }
        }
    }
    return line;
}

}  // namespace common
