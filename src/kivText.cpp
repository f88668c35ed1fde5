// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "kivText.h"

#include <sys/types.h>
#include <utils/Unicode.h>

namespace kivc {

bool validUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        unsigned c = *p++;
        if (c < 0x80) {
            if (c == 0) return true;
            continue;
        }
        int more;
        unsigned low = 0x80, high = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;   // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;   // overlong
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (*p < low || *p > high) return false;
        ++p;
        while (--more > 0) {
            if ((*p & 0xC0) != 0x80) return false;
            ++p;
        }
    }
}

void copyAsUtf8(const char16_t* text, size_t length, char* out) {
    // Converted only that far: the caller's buffer may hold no more.
    const size_t units = strnlen16(text, length);
    const ssize_t bytes = units > 0 ? utf16_to_utf8_length(text, units) : -1;
    if (bytes <= 0) {
        *out = '\0';
        return;
    }
    utf16_to_utf8(text, units, out, static_cast<size_t>(bytes) + 1);
}

}  // namespace kivc
