/*
 * Rewrites text byte by byte for a log line: control bytes become visible escapes, and the
 * backslash is doubled so that a real escape differs from one the text already spelled out.
 */
#include "LogText.h"

#include <cstdio>

namespace kivd {

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
        // byte.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[5];
                    snprintf(buf, sizeof(buf), "\\x%02x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

}  // namespace kivd
