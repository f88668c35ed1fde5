// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Where `aout` prints go while no sink is installed: standard output unless
// HOST_BINDER_AOUT says otherwise.
#pragma once

namespace android {
namespace hostbinder {

// The descriptor for a HOST_BINDER_AOUT value: null or empty and "stdout"
// give 1, "stderr" 2, "off" -1 (nowhere); a value holding a '/' names a file,
// opened for appending (created when missing). A file that cannot be opened,
// or any other value, gives -1 with a log line saying why: whoever set the
// variable wanted the dumps off standard output.
int aoutDescriptorFor(const char* setting);

// Sends prints without a sink to `fd` (-1: nowhere); waits until no print is
// inside the previous descriptor.
void setAoutDescriptor(int fd);

}  // namespace hostbinder
}  // namespace android
