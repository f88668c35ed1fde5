// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "TemplateText.h"

namespace common {

std::string escapeTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '{') out += '{';
    }
    return out;
}

}  // namespace common
