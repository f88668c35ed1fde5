// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Utf8.h"

#include <iconv.h>

#include <cerrno>

namespace common {

// The C library's UTF-8 decoder holds to RFC 3629 and stops on the first
// byte of a sequence it refuses.
std::optional<size_t> invalidUtf8Offset(std::string_view text) {
    iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
    // Cannot tell (out of memory): left to the checks behind this one.
    if (decoder == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char* in = const_cast<char*>(text.data());
    size_t left = text.size();
    std::optional<size_t> bad;
    while (left > 0) {
        char32_t decoded[256];
        char* out = reinterpret_cast<char*>(decoded);
        size_t room = sizeof(decoded);
        if (iconv(decoder, &in, &left, &out, &room) == static_cast<size_t>(-1) && errno != E2BIG) {
            bad = static_cast<size_t>(in - text.data());
            break;
        }
    }
    iconv_close(decoder);
    return bad;
}

}  // namespace common
