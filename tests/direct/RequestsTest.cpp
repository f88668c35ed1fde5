// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The request each direct call sends: one transaction, its code and flags,
// the interface token and the arguments in their layout.
#include <binder/IBinder.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FakeKivd.h"
#include "OutputBuffer.h"

namespace kivtest {
namespace {

struct RequestCase {
    const char* name;
    std::function<int()> call;
    int result;
    Request expected;
    std::vector<uint32_t> words;  // the request's bytes, as little-endian words
};

// The layout spelled out here, apart from the parcel's code: the token's
// header word and "kivd", then each string as its length, its UTF-16 units,
// a NUL and zeros up to a word.
const std::vector<uint32_t> kToken = {0x54424948, 4, 0x0069006b, 0x00640076, 0};

std::vector<uint32_t> words(const std::vector<std::u16string>& strings,
                            std::optional<int32_t> mode = std::nullopt) {
    std::vector<uint32_t> out = kToken;
    for (std::u16string s : strings) {
        out.push_back(static_cast<uint32_t>(s.size()));
        s.push_back(u'\0');
        if (s.size() % 2 != 0) s.push_back(u'\0');
        for (size_t i = 0; i < s.size(); i += 2) out.push_back(s[i] | uint32_t{s[i + 1]} << 16);
    }
    if (mode) out.push_back(static_cast<uint32_t>(*mode));
    return out;
}

std::vector<uint32_t> wordsOf(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                 uint32_t{bytes[4 * i + 3]} << 24;
    }
    return out;
}

constexpr uint32_t kOneway = android::IBinder::FLAG_ONEWAY;

// A request headed by the token, holding exactly these fields. The codes are
// written as numbers: they are the daemon's, whatever the library calls them.
Request request(uint32_t code, uint32_t flags, std::vector<std::u16string> strings,
                std::optional<int32_t> mode = std::nullopt) {
    return {code, flags, true, std::move(strings), mode, 0, {}};
}

// The scripted daemon answers a no-exception header alone: admin and get read
// an empty text, open finds no descriptor.
const RequestCase kRequestCases[] = {
    {"Admin", [] { return resultOfAdmin("emit fan=1"); }, 0, request(1, 0, {u"emit fan=1"}),
     words({u"emit fan=1"})},
    {"GetProperty", [] { return resultOfGet("fan", "speed"); }, 0,
     request(2, 0, {u"fan", u"speed"}), words({u"fan", u"speed"})},
    {"SetPropertyOneway", [] { return kiv_set("fan", "speed", "42"); }, 0,
     request(3, kOneway, {u"fan", u"speed", u"42"}), words({u"fan", u"speed", u"42"})},
    {"OpenModeBehindTheName", [] { return kiv_open("*", 511); }, -1, request(4, 0, {u"*"}, 511),
     words({u"*"}, 511)},
    {"OpenModePassedUnchanged", [] { return kiv_open("fan", -2); }, -1, request(4, 0, {u"fan"}, -2),
     words({u"fan"}, -2)},
    {"Utf8ArgumentsAsUtf16", [] { return resultOfGet(u8"f\u00e4n", u8"\U0001F321"); }, 0,
     request(2, 0, {u"f\u00e4n", u"\U0001F321"}), words({u"f\u00e4n", u"\U0001F321"})},
    {"EmptyArguments", [] { return kiv_set("", "", ""); }, 0, request(3, kOneway, {u"", u"", u""}),
     words({u"", u"", u""})},
};

class ProxyRequests : public FakeKivdTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ProxyRequests, OneTransactionInTheFixedLayout) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(c.call(), c.result);
    std::vector<Request> requests = mKivd->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], c.expected);
    EXPECT_EQ(requests[0].bytes.size() % 4, 0u);
    EXPECT_EQ(wordsOf(requests[0].bytes), c.words);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyRequests, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// kiv_dump sends nothing, and kiv_bind and kiv_unbind make no transaction.
using ProxyNoRequest = FakeKivdTest;

TEST_F(ProxyNoRequest, FromBindUnbindOrDump) {
    EXPECT_EQ(kiv_bind(), 0);
    kiv_unbind();
    EXPECT_EQ(kiv_bind(), 0);
    EXPECT_EQ(kiv_dump(1, "all"), 0);
    EXPECT_TRUE(mKivd->requests().empty());
}

}  // namespace
}  // namespace kivtest
