// The schema check against the JSON-Schema test suite (Debian's json-schema-test-suite,
// draft 7): every case of the keywords the validator covers must come out as the suite says,
// directly and, for object instances, through the whole argument check with its refusal text.
#include "core/json_schema.hpp"

#include "mcp/tool_schema.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace qir {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path SUITE = "/usr/share/json-schema-test-suite/tests/draft7";

// Keyword files the validator covers. The rest (refRemote, format, and the optional folder)
// are outside its subset: formats are annotations and other documents are never loaded.
const char* COVERED[] = {"additionalItems", "additionalProperties", "allOf", "anyOf", "boolean_schema", "const", "contains", "default",
                         "definitions", "dependencies", "enum", "exclusiveMaximum", "exclusiveMinimum", "if-then-else", "items", "maxItems",
                         "maxLength", "maxProperties", "maximum", "minItems", "minLength", "minProperties", "minimum", "multipleOf", "not",
                         "oneOf", "pattern", "patternProperties", "properties", "propertyNames", "ref", "required", "type", "uniqueItems"};

// Groups whose schemas lie outside the subset, by (file, description): references to other
// documents (the metaschema) and base-URI changes through "$id". Each must be refused at
// build time, so that the check leaves such a schema unenforced rather than enforcing it wrongly.
const std::set<std::pair<std::string, std::string>> OUTSIDE_SUBSET = {
    {"definitions", "valid definition"},
    {"definitions", "invalid definition"},
    {"ref", "remote ref, containing refs itself"},
    {"ref", "Recursive references between schemas"},
};

json load(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// The suite's schemas are draft 7 without saying so; a tool schema says which draft it is.
json draft7(json schema) {
    if (schema.is_object() && !schema.contains("$schema")) schema["$schema"] = "http://json-schema.org/draft-07/schema#";
    return schema;
}

Result<json> refuse(const std::string& uri) { return fail("external schema references are not loaded (" + uri + ")"); }

TEST(JsonSchemaSuite, CoveredKeywordsValidateAsTheSuiteSays) {
    if (!fs::exists(SUITE)) GTEST_FAIL() << "json-schema-test-suite is not installed (scripts/setup.sh installs it)";
    std::set<std::pair<std::string, std::string>> outside_seen;
    for (const char* keyword : COVERED) {
        fs::path file = SUITE / (std::string(keyword) + ".json");
        ASSERT_TRUE(fs::exists(file)) << file;
        std::size_t cases_run = 0;
        for (const json& group : load(file)) {
            std::string description = group["description"];
            auto validator = json_schema::Validator::build(draft7(group["schema"]), tool_schema::DOCUMENT_ID, refuse);
            if (OUTSIDE_SUBSET.contains({keyword, description})) {
                outside_seen.insert({keyword, description});
                EXPECT_FALSE(validator.has_value()) << keyword << ": " << description << " is refused whole";
                continue;
            }
            ASSERT_TRUE(validator.has_value()) << keyword << ": " << description << ": " << validator.error();
            for (const json& test : group["tests"]) {
                bool valid = validator->validate(test["data"]).empty();
                EXPECT_EQ(valid, test["valid"].get<bool>()) << keyword << " / " << description << " / " << test["description"].get<std::string>();
                ++cases_run;
            }
        }
        // The definitions file checks only against the metaschema, another document: its groups
        // are all outside the subset, and are visited so that they are seen refused.
        if (std::string(keyword) != "definitions") {
            EXPECT_GT(cases_run, 0u) << keyword << " ran no case";
        }
    }
    // The list names only groups that exist, so it cannot hide a covered one by a typo.
    for (const auto& entry : OUTSIDE_SUBSET) EXPECT_TRUE(outside_seen.contains(entry)) << entry.first << " / " << entry.second;
}

TEST(JsonSchemaSuite, ObjectCasesGoThroughTheArgumentCheck) {
    if (!fs::exists(SUITE)) GTEST_FAIL() << "json-schema-test-suite is not installed";
    const std::string prefix = "`suite_tool` was not run and no approval was asked: its arguments do not match the tool's input schema (";
    for (const char* keyword : {"properties", "required", "additionalProperties", "type", "dependencies", "propertyNames", "minProperties",
                                "maxProperties", "patternProperties", "allOf", "anyOf", "oneOf", "ref", "if-then-else", "enum", "const"}) {
        for (const json& group : load(SUITE / (std::string(keyword) + ".json"))) {
            if (OUTSIDE_SUBSET.contains({keyword, group["description"].get<std::string>()})) continue;
            for (const json& test : group["tests"]) {
                if (!test["data"].is_object()) continue;
                auto refusal = tool_schema::check_arguments("suite_tool", draft7(group["schema"]), test["data"]);
                std::string where = std::string(keyword) + " / " + group["description"].get<std::string>() + " / " + test["description"].get<std::string>();
                if (test["valid"]) {
                    EXPECT_FALSE(refusal.has_value()) << where << ": " << refusal.value_or("");
                } else if (refusal) {
                    EXPECT_EQ(refusal->rfind(prefix, 0), 0u) << where << ": " << *refusal;
                    EXPECT_TRUE(refusal->ends_with("). Call it again with arguments that match the schema.")) << where;
                } else {
                    // Only a schema the check leaves unenforced (a recursive one) may let an invalid object through.
                    EXPECT_TRUE(tool_schema::unenforced_reason(draft7(group["schema"])).has_value()) << where << ": invalid arguments were let through";
                }
            }
        }
    }
}

}  // namespace
}  // namespace qir
