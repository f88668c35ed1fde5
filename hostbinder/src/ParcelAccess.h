// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the transport needs from a Parcel beyond its public face: filling it
// from a received frame and listing its descriptors for sending.
#pragma once

#include <binder/Parcel.h>

#include "Frame.h"

namespace android {
namespace hostbinder {

struct ParcelAccess {
    // Replaces the contents with the frame's data; the parcel takes ownership
    // of `fds` (frame.header.fdCount of them), in slot order.
    static void adoptFrame(Parcel& parcel, const DecodedFrame& frame, const int* fds);
    // Replaces the contents with raw bytes and no descriptors.
    static void adoptBytes(Parcel& parcel, const uint8_t* data, size_t size);
    // The descriptors whose slots are intact, in slot order; gives their
    // number, which may exceed `max` (then only `max` are filled in).
    static size_t collectFds(const Parcel& parcel, size_t* offsets, int* fds, size_t max);
};

}  // namespace hostbinder
}  // namespace android
