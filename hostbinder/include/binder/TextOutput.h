// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: text output, and `aout`, the process's standard output.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <utils/Errors.h>

namespace android {

class String8;
class String16;

class TextOutput {
public:
    TextOutput();
    virtual ~TextOutput();

    virtual status_t print(const char* txt, size_t len) = 0;
    virtual void moveIndent(int delta) = 0;
};

TextOutput& operator<<(TextOutput& to, const char* str);
TextOutput& operator<<(TextOutput& to, char c);
TextOutput& operator<<(TextOutput& to, int32_t val);
TextOutput& operator<<(TextOutput& to, uint32_t val);
TextOutput& operator<<(TextOutput& to, const String8& val);
TextOutput& operator<<(TextOutput& to, const String16& val);

extern TextOutput& aout;

// Host only: sends what is printed to `aout` to `sink` (null: back to
// standard output, or where the environment's HOST_BINDER_AOUT sends it: a
// sink overrides it while installed). Each print reaches the sink whole, in
// one call; prints of at most PIPE_BUF bytes may reach it from several
// threads at once, longer ones alone, so a sink must not block. Returns once
// no print is inside the previous sink.
void setAoutSinkForHost(TextOutput* sink);

}  // namespace android
