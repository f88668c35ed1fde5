// The fixture of the tests against the in-process scripted daemon.
#pragma once

#include <gtest/gtest.h>

#include "RecordingKivd.h"

namespace kivtest {

class RecordingKivdTest : public ::testing::Test {
protected:
    void SetUp() override {
        mKivd = RecordingKivd::instance();
        ASSERT_NE(mKivd, nullptr) << "could not register the scripted daemon as kivd";
        mKivd->reset();
    }

    android::sp<RecordingKivd> mKivd;
};

}  // namespace kivtest
