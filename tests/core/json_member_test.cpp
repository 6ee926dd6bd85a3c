// The text members of JSON objects.
#include "core/json_member.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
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

}  // namespace
}  // namespace qir
