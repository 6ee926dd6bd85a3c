// The definition hash against Python's json.dumps(sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) and hashlib.
#include "workflows/automation_consent.hpp"

#include "support/run_program.hpp"
#include "workflows/automations.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace qir::automation_consent {
namespace {

constexpr const char* PYTHON_HASHES = R"(
import hashlib, json, sys
for line in sys.stdin.read().split("\n"):
    if line:
        text = json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)";

std::vector<std::string> python_hashes(const std::vector<std::string>& documents) {
    std::string input;
    for (const auto& d : documents) input += d + "\n";
    auto script = std::string("import sys, io; sys.stdin = io.StringIO(") + nlohmann::json(input).dump() + ")\n" + PYTHON_HASHES;
    auto run = test::run_program({"/usr/bin/python3", "-c", script});
    EXPECT_EQ(run.status, 0) << run.errors;
    std::vector<std::string> out;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

TEST(ConsentHashes, CanonicalHashesEqualPythons) {
    const std::vector<std::string> documents = {
        R"({"b":1,"a":{"z":[3,2,1],"y":null},"A":true})",
        R"({"name":"Grüße aus 東京 🎌","path":"a/b\\c","quote":"say \"hi\""})",
        R"({"control":"\u0001\u0008\u000c\n\r\t\u001f\u007f","é":"key order by bytes","e":0})",
        R"({"floats":[0.1,1e-5,1.5e16,1e16,123456789.123,-0.0,2.0,1e300,3.14159],"ints":[2,-7,18446744073709551615]})",
        R"([2])",
        R"([2.0])",
    };
    auto expected = python_hashes(documents);
    ASSERT_EQ(expected.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(documents[i]);
        EXPECT_EQ(canonical_sha256(nlohmann::json::parse(documents[i])), expected[i]) << canonical_json(nlohmann::json::parse(documents[i]));
    }
    EXPECT_NE(expected[4], expected[5]) << "2 and 2.0 are different definitions";
    EXPECT_EQ(canonical_sha256(nlohmann::json::parse("[2]")).size(), 64u);
}

TEST(ConsentHashes, TheDefinitionHashIgnoresSwitchingAndRunning) {
    automations::Automation a;
    a.id = "id-1";
    a.name = "Weekly";
    a.trigger = {"schedule", {{"interval", "1"}, {"unit", "weeks"}}};
    a.actions = {{"mcp_tool", {{"server_id", "memory"}, {"tool", "create_entities"}}}};
    auto before = definition_hash(a);
    a.enabled = !a.enabled;
    a.run_count = 9;
    a.last_run = "2026-01-01 00:00:00";
    a.created_at = "later";
    EXPECT_EQ(definition_hash(a), before);
    EXPECT_EQ(canonical_json(definition_value(a)),
              R"({"actions":[{"config":{"server_id":"memory","tool":"create_entities"},"type":"mcp_tool"}],"description":"",)"
              R"("id":"id-1","name":"Weekly","site":"","trigger":{"config":{"interval":"1","unit":"weeks"},"type":"schedule"}})");
    a.actions[0].config["tool"] = "delete_entities";
    EXPECT_NE(definition_hash(a), before);
}

}  // namespace
}  // namespace qir::automation_consent
