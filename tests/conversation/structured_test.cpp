// JSON taken out of a model's answer.
#include "core/structured.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::structured {
namespace {

using nlohmann::json;

TEST(Structured, TheFirstValueIsFoundInTextFencesAndProse) {
    struct Case {
        const char* text;
        std::optional<const char*> expected;  // as JSON text; nothing: no value found
    };
    const Case cases[] = {
        {R"(  {"a": 1}  )", R"({"a":1})"},
        {"[1, 2]", "[1,2]"},
        {"42", "42"},
        {"```json\n{\"a\": [1]}\n```", R"({"a":[1]})"},
        {"Here you go:\n```\n[\"x\"]\n```\nDone.", R"(["x"])"},
        {"```JSON5\n{\"b\": true}", R"({"b":true})"},  // no closing fence: to the end
        {"```{\"c\": 3}```", R"({"c":3})"},            // no language word
        {"Sure! The plan is {\"steps\": [\"a\", \"b\"]} as asked.", R"({"steps":["a","b"]})"},
        {R"(Result: {"text": "a } inside", "n": {"m": 1}} trailing)", R"({"n":{"m":1},"text":"a } inside"})"},
        {R"(Note: {"q": "say \"}\" twice"} ok)", R"({"q":"say \"}\" twice"})"},
        {"List first [1, {\"a\": 2}] then {\"b\": 3}", R"([1,{"a":2}])"},
        {"Object first {\"a\": [1]} then [2]", R"({"a":[1]})"},
        // A fence whose content is prose with a value inside.
        {"```\nthe answer is {\"d\": 4} I think\n```", R"({"d":4})"},
        // A broken fence falls back to the whole text.
        {"```\nnot json\n``` but here: {\"e\": 5}", R"({"e":5})"},
        {"{broken", std::nullopt},
        {"no json here at all", std::nullopt},
        {"", std::nullopt},
        {"{\"a\": 1", std::nullopt},
    };
    for (const Case& c : cases) {
        auto value = extract_json(c.text);
        if (!c.expected) {
            EXPECT_FALSE(value) << c.text << " gave " << (value ? value->dump() : "");
            continue;
        }
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(*value, json::parse(*c.expected)) << c.text;
    }
}

TEST(Structured, AListIsTheArrayElementsAndNothingElse) {
    EXPECT_EQ(parse_json_list("Tasks:\n```json\n[{\"title\": \"a\"}, {\"title\": \"b\"}]\n```").size(), 2u);
    EXPECT_EQ(parse_json_list("[]").size(), 0u);
    EXPECT_TRUE(parse_json_list(R"({"items": [1, 2]})").empty());
    EXPECT_TRUE(parse_json_list("nothing").empty());
}

}  // namespace
}  // namespace qir::structured
