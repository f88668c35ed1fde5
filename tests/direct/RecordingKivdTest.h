// Old names of the in-process daemon and its fixture.
#pragma once

#include "FakeKivd.h"

namespace kivtest {
using RecordingKivd = FakeKivd;
using RecordingKivdTest = FakeKivdTest;
}  // namespace kivtest
