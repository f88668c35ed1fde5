// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "TemplateText.h"

#include "Utf8.h"

namespace common {

// Each pass consumes either one whole valid multi-byte character, copied unchanged, or a single
// byte.
std::string escapeTemplate(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            // When no valid character starts here, the byte falls through and is escaped alone,
            // and the scan resumes at the next one: C3 28 becomes "{xc3}(".
            if (const size_t length = utf8CharLength(text.substr(i))) {
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        ++i;
        if (byte == '{') {
            // Must come before the control-byte test, which would otherwise write it as "{x0d}".
            out += "{{";
        } else if (byte == '\r') {
            out += "{cr}";
        } else if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) {
            // High half first, always two digits: a newline, 0x0a, becomes "{x0a}".
            out += "{x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
            out += '}';
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace common
