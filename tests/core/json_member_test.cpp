// The text members of JSON objects.
#include "core/json_member.hpp"

#include "core/json_depth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>

namespace qir {
namespace {

TEST(JsonMember, OnlyATextMemberOfAnObjectIsRead) {
    struct Case {
        const char* value;
        std::optional<std::string> text;
        std::string failure;  // required_text's, when there is no text
    };
    const Case cases[] = {
        {R"({"id":"x","name":5})", "x", ""},
        {R"({"id":""})", "", ""},  // present and empty is a text
        {R"({"id":"caf\u00e9"})", "caf\xC3\xA9", ""},
        {R"({"name":"x"})", std::nullopt, "missing field `id`"},
        {R"({"id":5})", std::nullopt, "invalid type: number, expected a string for `id`"},
        {R"({"id":null})", std::nullopt, "invalid type: null, expected a string for `id`"},
        {R"({"id":true})", std::nullopt, "invalid type: boolean, expected a string for `id`"},
        {R"({"id":["x"]})", std::nullopt, "invalid type: array, expected a string for `id`"},
        {R"({"id":{"id":"x"}})", std::nullopt, "invalid type: object, expected a string for `id`"},
        // A value that is no object has no members.
        {R"(["id","x"])", std::nullopt, "missing field `id`"},
        {R"("id")", std::nullopt, "missing field `id`"},
        {"null", std::nullopt, "missing field `id`"},
    };
    for (const Case& c : cases) {
        const auto value = nlohmann::json::parse(c.value);
        EXPECT_EQ(json_member::text(value, "id"), c.text) << c.value;
        auto required = json_member::required_text(value, "id");
        if (c.text) {
            ASSERT_TRUE(required) << c.value << ": " << required.error();
            EXPECT_EQ(*required, *c.text) << c.value;
        } else {
            ASSERT_FALSE(required) << c.value;
            EXPECT_EQ(required.error(), c.failure) << c.value;
        }
    }
}

// A strict read gives the library's value or names the fault as the library, the depth
// check or the record rule does. Objects the rule does not name as records may repeat a
// member: the library's value then, with its long texts whole.
TEST(JsonMember, AStrictReadGivesTheLibrarysValueOrNamesTheFault) {
    const auto top_records = [](std::span<const json_strict::Level> open) { return open.size() == 1 && open[0].object; };
    const std::string long_text(100 * 1024, 'l');
    struct Case {
        std::string text;
        std::string failure;  // empty: read, to the library's value
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,null,-2.5e3,"x\u00e9\ud83d\ude00"],"c":{"d":18446744073709551615}})", ""},
        {"\xEF\xBB\xBF[1]", ""},
        {R"({"a":{"b":1,"b":2}})", ""},
        {R"({"a":{"b":1,"b":2},"t":")" + long_text + R"("})", ""},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"a":1,)", "syntax error while parsing object key - unexpected end of input; expected string literal"},
        {std::string(600, '[') + std::string(600, ']'), std::string(json_depth::TOO_DEEP)},
        {std::string(600, '[') + "x", std::string(json_depth::TOO_DEEP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto read = json_member::parse_strict(c.text, top_records);
        if (c.failure.empty()) {
            ASSERT_TRUE(read) << read.error();
            // Compared whole, shown cut: a long text would flood the report.
            EXPECT_TRUE(*read == nlohmann::json::parse(c.text)) << read->dump().substr(0, 200);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.failure), std::string::npos) << read.error();
        }
    }
}

}  // namespace
}  // namespace qir
