// Old name of the in-process daemon, scripted as the events tests use it
// (see FakeKivd::publish).
#pragma once

#include "FakeKivd.h"

namespace kivtest {
using ScriptedKivd = FakeKivd;
}  // namespace kivtest
