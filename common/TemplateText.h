// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Text written into a scenario: `kiv record` writes what kivd's scenario
// reader reads back, where "{" starts a placeholder.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` with every "{" doubled, so that a scenario's text template reads it
// back unchanged.
std::string escapeTemplate(std::string_view text);

}  // namespace common
