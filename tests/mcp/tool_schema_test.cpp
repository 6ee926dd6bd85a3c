// The argument check around the validator: its limits, what it leaves unenforced, its refusal
// texts, and its time limit.
#include "mcp/tool_schema.hpp"

#include "rt/runtime.hpp"
#include "support/mcp_peers.hpp"
#include "tools/schema_lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

namespace qir::tool_schema {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

std::string refused(const std::string& problems) { return refusal_text("t", {problems}); }

json nested(std::size_t depth) {
    json value = 1;
    for (std::size_t i = 0; i < depth; ++i) value = json{{"a", value}};
    return value;
}

// An object schema whose property "p" is an enum of n - 4 scalars: n values in all.
json schema_of_values(std::size_t n) {
    json options = json::array();
    for (std::size_t i = 0; i + 4 < n; ++i) options.push_back(static_cast<int>(i));
    return json{{"properties", {{"p", {{"enum", options}}}}}};
}

TEST(ToolSchema, ObjectOnlySchemasAndArgumentShapes) {
    const json object_only = {{"type", "object"}, {"title", "x"}};
    EXPECT_FALSE(check_arguments("t", object_only, nullptr)) << "no arguments are an empty object";
    EXPECT_EQ(check_arguments("t", object_only, json::array()), refused("`arguments` must be an object, not array"));
    EXPECT_EQ(check_arguments("t", json::object(), "x"), refused("`arguments` must be an object, not string"));
    EXPECT_EQ(check_arguments("t", 5, 1.5), refused("`arguments` must be an object, not number"));
    EXPECT_FALSE(check_arguments("t", true, "anything"));
    EXPECT_EQ(check_arguments("t", false, json::object()), refused("`arguments`: False schema does not allow {}"));
    // The meta-tools' "arguments": null is read as absent.
    const json runner = {{"type", "object"}, {"properties", {{"tool", {{"type", "string"}}}, {"arguments", {{"type", "object"}}}}}};
    EXPECT_FALSE(check_arguments("qir_run_tool", runner, {{"tool", "x"}, {"arguments", nullptr}}));
    EXPECT_EQ(check_arguments("other", runner, {{"tool", "x"}, {"arguments", nullptr}}),
              refusal_text("other", {"`arguments` must be object, not null"}));
}

TEST(ToolSchema, FailuresBecomeTheMessagesTheModelReads) {
    const json schema = json::parse(R"({
        "type": "object", "additionalProperties": false, "required": ["title", "items"],
        "properties": {"title": {"type": "string"}, "count": {"type": ["integer", "null"]},
                       "items": {"type": "array", "items": {"type": "object", "properties": {"x": false}}}}})");
    EXPECT_EQ(check_arguments("t", schema, {{"count", "3"}, {"extra", 1}, {"items", json::array({json::object(), {{"x", 1}}})}}),
              refusal_text("t", {"`title` is required", "`count` must be null or integer, not string", "`items[1].x` is not a field this tool accepts",
                                 "`extra` is not a field this tool accepts"}));
    EXPECT_FALSE(check_arguments("t", schema, {{"title", "a"}, {"items", json::array()}, {"count", nullptr}}));

    // Seven failures: the first five; two equal messages: one.
    json many = {{"type", "object"}, {"properties", json::object()}};
    json arguments = json::object();
    for (int i = 0; i < 7; ++i) {
        many["properties"][fmt::format("p{}", i)] = {{"type", "string"}};
        arguments[fmt::format("p{}", i)] = i;
    }
    auto five = check_arguments("t", many, arguments);
    ASSERT_TRUE(five);
    EXPECT_THAT(*five, HasSubstr("`p4` must be string, not integer)"));
    EXPECT_THAT(*five, ::testing::Not(HasSubstr("p5")));
    const json twice = {{"allOf", {{{"required", {"a"}}}, {{"required", {"a"}}}}}};
    EXPECT_EQ(check_arguments("t", twice, json::object()), refused("`a` is required"));

    // A long message is cut at 200 characters.
    const json long_name = {{"required", {std::string(300, 'n')}}};
    EXPECT_EQ(check_arguments("t", long_name, json::object()), refused("`" + std::string(199, 'n') + "…"));
}

TEST(ToolSchema, ArgumentsTooLargeAreRefused) {
    const json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "object"}}}}}};
    EXPECT_EQ(check_arguments("t", schema, json{{"a", nested(64)}}), refused("`arguments` are nested more than 64 levels deep"));
    EXPECT_FALSE(check_arguments("t", schema, json{{"a", nested(63)}}));
    json wide = json::object();
    wide["a"] = json::array();
    for (int i = 0; i < 100000; ++i) wide["a"].push_back(i);
    EXPECT_EQ(check_arguments("t", schema, wide), refused("`arguments` hold more than 100000 values, too many to check"));

    // 1000 argument values against 2000 and 2001 expanded schema values.
    json thousand = json::object();
    thousand["a"] = json::array();
    for (int i = 0; i < 998; ++i) thousand["a"].push_back(i);
    EXPECT_FALSE(check_arguments("t", schema_of_values(2000), thousand));
    EXPECT_EQ(check_arguments("t", schema_of_values(2001), thousand),
              refused("`arguments` are too large to check against this tool's schema; send fewer items per call"));
}

TEST(ToolSchema, SchemasTooLargeOrTooUnusualGoUnenforcedWithOneWarning) {
    struct Case {
        const char* what;
        json schema;
        std::optional<std::string> reason;
    };
    json refs = {{"$defs", {{"d", {{"type", "string"}}}}}, {"properties", json::object()}};
    for (int i = 0; i < 256; ++i) refs["properties"][fmt::format("p{}", i)] = {{"$ref", "#/$defs/d"}};
    json too_many_refs = refs;
    too_many_refs["properties"]["p256"] = {{"$ref", "#/$defs/d"}};
    const Case cases[] = {
        {"20000 values", schema_of_values(20000), std::nullopt},
        {"20001 values", schema_of_values(20001), "is larger than 20000 values"},
        {"256 refs", refs, std::nullopt},
        {"257 refs", too_many_refs, "has more than 256 $refs"},
        {"deep", nested(65), "nested more than 64 levels deep"},
        {"self reference", json::parse(R"({"properties":{"a":{"$ref":"#/$defs/n"}},"$defs":{"n":{"properties":{"b":{"$ref":"#/$defs/n"}}}}})"), "is recursive"},
        {"mutual reference", json::parse(R"({"properties":{"a":{"$ref":"#/$defs/x"}},"$defs":{"x":{"items":{"$ref":"#/$defs/y"}},"y":{"not":{"$ref":"#/$defs/x"}}}})"), "is recursive"},
        {"unused mutual definitions", json::parse(R"({"$defs":{"x":{"$ref":"#/$defs/y"},"y":{"$ref":"#/$defs/x"}},"type":"object"})"), std::nullopt},
        {"plain-name fragment", json::parse(R"({"properties":{"a":{"$ref":"#node"}}})"), "has a $ref that is not local (#node)"},
        {"other document", json::parse(R"({"properties":{"a":{"$ref":"other.json#/x"}}})"), "has a $ref that is not local (other.json#/x)"},
        {"escaped pointer", json::parse(R"({"properties":{"a":{"$ref":"#/%24defs/x"}}})"), "has a $ref that is not local (#/%24defs/x)"},
        {"to a name map", json::parse(R"({"properties":{"a":{"$ref":"#/properties"}}})"), "has a $ref that is not to a schema in this document (#/properties)"},
        {"nested id", json::parse(R"({"properties":{"a":{"$id":"x","type":"string"}}})"), "has a nested $id"},
        {"dynamic ref", json::parse(R"({"properties":{"a":{"$dynamicRef":"#x"}}})"), "uses $dynamicRef/$recursiveRef"},
        {"long keys", json{{"properties", {{std::string(2200000, 'k'), {{"type", "string"}}}}}}, "has keys too long to check (over 4194304 bytes of paths)"},
    };
    for (const Case& c : cases) EXPECT_EQ(unenforced_reason(c.schema), c.reason) << c.what;

    test::LogCapture log;
    const json recursive = json::parse(R"({"properties":{"a":{"$ref":"#"}},"required":["z"]})");
    EXPECT_FALSE(check_arguments("recursive_tool", recursive, json::object())) << "an unenforced schema lets the call through";
    EXPECT_FALSE(check_arguments("recursive_tool", recursive, json::object()));
    std::string text = log.text();
    const std::string warning = "[tool-schema] `recursive_tool`'s input schema is not enforced: is recursive";
    EXPECT_THAT(text, HasSubstr(warning));
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "logged once per tool";
}

TEST(ToolSchema, AValidatorThatHangsIsGivenUpAfterThreeSecondsOnTheProcessClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    std::promise<void> release;
    auto released = release.get_future().share();
    ValidatorRun hanging = [released](const std::string&, const json&, const json&) -> std::optional<std::string> {
        released.wait();
        return std::nullopt;
    };
    auto check = std::async(std::launch::async, [&] { return check_arguments("t", {{"required", {"a"}}}, json::object(), hanging); });
    while (check.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock->advance(std::chrono::seconds(3));
    EXPECT_EQ(check.get(), refused("the input schema check took too long"));
    release.set_value();  // the detached validator runs on and its answer is dropped
    ValidatorRun failing = [](const std::string&, const json&, const json&) -> std::optional<std::string> { throw std::runtime_error("x"); };
    EXPECT_EQ(check_arguments("t", {{"required", {"a"}}}, json::object(), failing), refused("the input schema check failed"));
    rt::set_clock(nullptr);
}

// Threads of this process named as the checker names its threads.
std::size_t checker_thread_count() {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tool-schema") ++count;
    }
    return count;
}

TEST(ToolSchema, BoundedChecksRunOnTheCallingThreadAndOpenEndedOnesShareAKeptOne) {
    const json plain = {{"type", "object"}, {"required", {"a"}}, {"properties", {{"a", {{"type", "string"}}}}}};
    const json patterned = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}, {"pattern", "^x+$"}}}}}};
    const json unique = {{"type", "object"}, {"properties", {{"a", {{"type", "array"}, {"uniqueItems", true}}}}}};

    // Every kept checker thread is made busy, until the next busy check needed a new thread.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::future<std::optional<std::string>>> holding;
    for (int i = 0; i < 50; ++i) {
        const std::size_t before = checker_thread_count();
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        ValidatorRun busy = [released, started](const std::string&, const json&, const json&) -> std::optional<std::string> {
            started->set_value();
            released.wait();
            return std::nullopt;
        };
        holding.push_back(std::async(std::launch::async, [busy, &plain] { return check_arguments("t", plain, {{"a", "x"}}, busy); }));
        running.wait();
        if (checker_thread_count() > before) break;
    }
    const std::size_t threads = checker_thread_count();
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(check_arguments("t", plain, {{"a", "x"}}));
        ASSERT_EQ(check_arguments("t", plain, {{"a", 1}}), refused("`a` must be string, not integer"));
    }
    EXPECT_EQ(checker_thread_count(), threads) << "with every checker busy, plain checks still answered without a thread of their own";
    release.set_value();
    for (auto& held : holding) EXPECT_FALSE(held.get());

    // Patterns and unique items are checked on the kept threads, one after another on one.
    ASSERT_FALSE(check_arguments("t", patterned, {{"a", "xx"}}));
    const std::size_t kept = checker_thread_count();
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(check_arguments("t", patterned, {{"a", "xxx"}}));
        ASSERT_THAT(check_arguments("t", patterned, {{"a", "y"}}).value_or(""), HasSubstr("`a`"));
        ASSERT_FALSE(check_arguments("t", unique, {{"a", {1, 2}}}));
        ASSERT_THAT(check_arguments("t", unique, {{"a", {1, 1}}}).value_or(""), HasSubstr("non-unique"));
    }
    EXPECT_EQ(checker_thread_count(), kept) << "no thread is started per check";
}

// A listed schema is measured once and its plan kept by the schema's address: the plan must
// answer as the plain check does, on every path, and a schema that took a gone one's address
// must never be judged by the gone one's plan.
TEST(ToolSchema, AListedSchemaIsCheckedAsThePlainCheckAndByItsOwnPlan) {
    struct Case {
        const char* what;
        json schema;
        json arguments;
    };
    const std::vector<Case> cases = {
        {"object only, not an object", {{"type", "object"}}, json::array()},
        {"a required member missing", {{"required", {"a"}}}, json::object()},
        {"a wrong type", {{"properties", {{"a", {{"type", "string"}}}}}}, {{"a", 1}}},
        {"valid", {{"properties", {{"a", {{"type", "string"}}}}}}, {{"a", "x"}}},
        {"arguments too deep", {{"required", {"a"}}}, nested(64)},
        {"too large with the schema", schema_of_values(2001), json(std::vector<int>(1000, 1))},
        {"a pattern, on a checker thread", {{"properties", {{"a", {{"pattern", "^x+$"}}}}}}, {{"a", "y"}}},
        {"a recursive schema, unenforced", {{"$ref", "#"}}, json::object()},
        {"null arguments", {{"required", {"a"}}}, nullptr},
    };
    for (const Case& c : cases) {
        auto listed = std::make_shared<const json>(c.schema);
        const auto plain = check_arguments("t", c.schema, c.arguments);
        EXPECT_EQ(check_listed_arguments("t", listed, c.arguments), plain) << c.what;
        EXPECT_EQ(check_listed_arguments("t", listed, c.arguments), plain) << c.what << ", from the kept plan";
    }
    EXPECT_EQ(check_listed_arguments("t", nullptr, json::array()), refused("`arguments` must be an object, not array")) << "no schema";

    // Each value in a block of its own, apart from its count, so that the value's block is
    // freed while the kept plan still watches the count.
    auto separate = [](json value) { return std::shared_ptr<const json>(new const json(std::move(value))); };
    auto first = separate({{"required", {"a"}}});
    const json* address = first.get();
    ASSERT_EQ(check_listed_arguments("t", first, json::object()), refused("`a` is required"));
    // The allocator hands a freed block back to the next allocation of its size: the values
    // are made beforehand, and the ones that landed elsewhere are held.
    std::vector<json> values(100, json{{"required", {"b"}}});
    first.reset();
    std::vector<std::shared_ptr<const json>> elsewhere;
    std::shared_ptr<const json> second;
    for (json& value : values) {
        if (second) break;
        auto made = separate(std::move(value));
        if (made.get() == address) second = std::move(made);
        else elsewhere.push_back(std::move(made));
    }
    ASSERT_TRUE(second) << "no schema was made at the gone one's address";
    EXPECT_EQ(check_listed_arguments("t", second, {{"a", 1}}), refused("`b` is required"));
}

TEST(ToolSchema, OwningServerAndLocalReferences) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> servers = {{"a", {"x"}}, {"b", {"x", "y"}}};
    EXPECT_EQ(schema_lookup::owning_server(servers, "", "x"), "a");
    EXPECT_EQ(schema_lookup::owning_server(servers, "b", "x"), "b");
    EXPECT_EQ(schema_lookup::owning_server(servers, "a", "y"), std::nullopt);
    EXPECT_EQ(local_ref_pointer("#"), "");
    EXPECT_EQ(local_ref_pointer("#/$defs/a"), "/$defs/a");
    EXPECT_EQ(local_ref_pointer("#a"), std::nullopt);
    EXPECT_EQ(local_ref_pointer("#/a%20b"), std::nullopt);
}

}  // namespace
}  // namespace qir::tool_schema
