// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Where the library's own output goes in kiv: its `aout` (the parcel dumps)
// and its log. Standard output is left to the answers.
#pragma once

namespace kiv {

// `aout` to standard error when `verbose`, nowhere otherwise. Log lines go
// to standard error, except the proxy's lines about a reply's exception,
// which the answer line tells instead (kept when `verbose`). Call once,
// first.
void routeLibraryOutput(bool verbose);

}  // namespace kiv
