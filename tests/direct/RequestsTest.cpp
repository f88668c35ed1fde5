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
};

constexpr uint32_t kOneway = android::IBinder::FLAG_ONEWAY;

// A request headed by the token, holding exactly these fields.
Request request(uint32_t code, uint32_t flags, std::vector<std::u16string> strings,
                std::optional<int32_t> mode = std::nullopt) {
    return {code, flags, true, std::move(strings), mode, 0};
}

// The scripted daemon answers a no-exception header alone: admin and get read
// an empty text, open finds no descriptor.
const RequestCase kRequestCases[] = {
    {"Admin", [] { return resultOfAdmin("emit fan=1"); }, 0, request(kAdmin, 0, {u"emit fan=1"})},
    {"GetProperty", [] { return resultOfGet("fan", "speed"); }, 0,
     request(kGetProperty, 0, {u"fan", u"speed"})},
    {"SetPropertyOneway", [] { return kiv_set("fan", "speed", "42"); }, 0,
     request(kSetProperty, kOneway, {u"fan", u"speed", u"42"})},
    {"OpenModeBehindTheName", [] { return kiv_open("*", 511); }, -1,
     request(kOpen, 0, {u"*"}, 511)},
    {"OpenModePassedUnchanged", [] { return kiv_open("fan", -2); }, -1,
     request(kOpen, 0, {u"fan"}, -2)},
    {"Utf8ArgumentsAsUtf16", [] { return resultOfGet(u8"f\u00e4n", u8"\U0001F321"); }, 0,
     request(kGetProperty, 0, {u"f\u00e4n", u"\U0001F321"})},
    {"EmptyArguments", [] { return kiv_set("", "", ""); }, 0,
     request(kSetProperty, kOneway, {u"", u"", u""})},
};

class ProxyRequests : public FakeKivdTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ProxyRequests, OneTransactionInTheFixedLayout) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(c.call(), c.result);
    std::vector<Request> requests = mKivd->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], c.expected);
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
