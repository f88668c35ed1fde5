// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Stateless helpers on the texts the library takes and dispatches: whether a
// text is UTF-8, whether a registration takes an event's key, and the number
// of the usual event value. Dispatch runs the last two for every event, so
// they are inline.
#pragma once

#include <kivc/kivc.h>
#include <stddef.h>
#include <string.h>

namespace kivc {

// UTF-8 as RFC 3629 has it: shortest forms only, no surrogates, nothing above
// U+10FFFF. REQUIRES: `text` non-null and NUL-terminated.
bool validUtf8(const char* text);

// Writes `length` UTF-16 units to `out` as UTF-8, up to the first U+0000,
// and a NUL: the bytes that converting with String8 and copying up to the
// first NUL gives, without a String8. REQUIRES: room in `out` for them.
void copyAsUtf8(const char16_t* text, size_t length, char* out);

// Whether `p` takes an event whose key is `key`: its name is a prefix of the
// key, or failing that its alt_name matches the key over the length of the
// name (strncmp(key, alt_name, strlen(name)) == 0). REQUIRES: p.name non-null.
inline bool keyMatches(const thermal_cb_params& p, const char* key) {
    // The prefix test in one pass: names are short, and this runs for every
    // registration an event passes.
    const char* name = p.name;
    const char* k = key;
    while (*name != '\0' && *name == *k) {
        ++name;
        ++k;
    }
    if (*name == '\0') return true;
    return p.alt_name != nullptr && strncmp(key, p.alt_name, strlen(p.name)) == 0;
}

// The usual value, up to nine decimal digits with an optional sign that end
// the text or its line: its number without atoi and atof (most of a
// dispatch's cost), which give the same for it in any locale. False for
// anything else, which is left to them.
inline bool plainNumber(const char* text, int* number) {
    const char* p = text;
    const bool negative = *p == '-';
    if (negative || *p == '+') ++p;
    const char* digits = p;
    int value = 0;
    while (*p >= '0' && *p <= '9' && p - digits < 9) value = value * 10 + (*p++ - '0');
    if (p == digits || (*p != '\0' && *p != '\n') || (negative && value == 0)) return false;
    *number = negative ? -value : value;
    return true;
}

}  // namespace kivc
