#include "core/json_strict.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qir::json_strict {
namespace {

TEST(JsonStrict, RepeatedMemberInFindsARepeatAnywhereAndOnlyARepeat) {
    struct Case {
        std::string text;
        std::optional<std::string> repeated;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", std::nullopt},
        {R"({"a":1,"a":1})", "a"},
        {R"({"a":{"x":1,"x":2}})", "x"},
        {R"([{"a":1},{"a":2}])", std::nullopt},  // the same name in two objects is no repeat
        {R"([{"a":1},{"b":1,"c":2,"b":3}])", "b"},
        // Colons and quotes inside strings are text, escaped quotes and backslashes included.
        {R"({"a:b":"c:d","e":"\":\"","f":"\\","g":1})", std::nullopt},
        {R"({"k\"":1,"k\"":2})", "k\""},
        // A repeat hidden by a missing member elsewhere still shows: names, not totals, decide.
        {R"({"a":1,"a":2,"b":{}})", "a"},
        {R"("no object at all: {\"a\":1,\"a\":2}")", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = nlohmann::json::parse(c.text);
        EXPECT_EQ(repeated_member_in(c.text, parsed), c.repeated) << c.text;
    }
}

}  // namespace
}  // namespace qir::json_strict
