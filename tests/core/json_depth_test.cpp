#include "core/json_depth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qir::json_depth {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {nested(MAX_DEPTH), true},
        {nested(MAX_DEPTH + 1), false},
        {nested(MAX_DEPTH + 1, '{', '}'), false},
        // Brackets inside a string, escaped quotes included, are text.
        {"\"" + std::string(5000, '[') + "\"", true},
        {"[\"\\\"" + std::string(5000, '{') + "\"]", true},
        {"[\"\\\\\"" + nested(MAX_DEPTH + 1) + "]", false},  // the string ends after an escaped backslash
        // Siblings do not add up: depth is how far in, not how many.
        {"[" + std::string(2000, ' ') + [] {
             std::string many;
             for (int i = 0; i < 2000; ++i) many += "[],";
             return many + "[]";
         }() + "]",
         true},
        {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(within_limit(c.text), c.within) << c.text.substr(0, 60);
}

TEST(JsonDepth, ParseRefusesTooDeepAndInvalidAlike) {
    EXPECT_TRUE(parse(nested(MAX_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(parse("{\"a\":").is_discarded());
    auto deepest = parse(nested(MAX_DEPTH));
    ASSERT_FALSE(deepest.is_discarded());
    // A value at the limit can be copied and written: that is what the limit is for.
    nlohmann::json copy = deepest;
    EXPECT_EQ(copy.dump(), nested(MAX_DEPTH));
    // A document far past the limit is refused without any recursion.
    EXPECT_TRUE(parse(nested(200'000)).is_discarded());
}

}  // namespace
}  // namespace qir::json_depth
