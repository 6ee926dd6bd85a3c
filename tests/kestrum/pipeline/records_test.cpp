// The pipeline's own files read as text: the project file's dialect, acceptance criteria,
// SUMMARY.md, results.json, ticket ids, and the records the Code view is answered with.
#include "kestrum/pipeline/pipeline_files.hpp"
#include "kestrum/pipeline/tickets.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "protection/fs_scope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::kestrum::pipeline {
namespace {

using repo::ReadErrorKind;

TEST(KestrumProjectYml, ValuesAndSections) {
    struct Case {
        const char* text;
        ProjectYml expected;
    };
    auto with = [](auto change) {
        ProjectYml p;
        change(p);
        return p;
    };
    const Case cases[] = {
        {"profile: full\n", with([](ProjectYml& p) { p.profile = "full"; })},
        {"gitlab:\n  path: team/app # the project\n", with([](ProjectYml& p) { p.gitlab_path = "team/app"; })},
        {"gitlab:\n      path: team/app\n", {}},                        // six spaces: not a direct child
        {"gitlab:\nprofile: full\n  path: team/app\n", with([](ProjectYml& p) { p.profile = "full"; })},  // section closed
        {"gitlab: # remote\n  path: a/b\n", with([](ProjectYml& p) { p.gitlab_path = "a/b"; })},
        {"name: \"My App\" trailing\n", with([](ProjectYml& p) { p.name = "My App"; })},
        {"name: ''\n", {}},
        {"name: \"open\n", with([](ProjectYml& p) { p.name = "\"open"; })},
        {"name: null\n", {}},
        {"name: ~\n", {}},
        {"name: Null\n", with([](ProjectYml& p) { p.name = "Null"; })},
        {"acceptance: docs/acc # where\n", with([](ProjectYml& p) { p.acceptance_dir = "docs/acc"; })},
        {"evidence: ev#1\n", with([](ProjectYml& p) { p.evidence_dir = "ev#1"; })},
        {"name:\n", {}},
        {"name: a\nname: b\n", with([](ProjectYml& p) { p.name = "b"; })},
        {"\xEF\xBB\xBFname: x\r\nstack: rust\r\n", with([](ProjectYml& p) { p.name = "x", p.stack = "rust"; })},
        {"- name: listed\n# name: remark\nno colon here\nurl: http://a:b\n", {}},
        {"stack: go\n  # nested remark\n", with([](ProjectYml& p) { p.stack = "go"; })},
    };
    for (const Case& c : cases) EXPECT_EQ(read_project_yml(c.text), c.expected) << c.text;
}

TEST(KestrumProjectYml, ValueForms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::nullopt},       {"   ", std::nullopt},      {"# only", std::nullopt}, {"'a # b'", "a # b"},
        {"a:b:c", "a:b:c"},       {" 'x' y", "x"},           {"\"\"", std::nullopt},   {"v #c", "v"},
        {"'unclosed", "'unclosed"}, {"~", std::nullopt},     {"null", std::nullopt},   {"NULL", "NULL"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(parse_yml_value(raw), expected) << raw;
}

TEST(KestrumAcceptance, CriteriaAndResults) {
    auto rows = parse_acceptance(
        "# Ticket 7\n"
        "- UAC-1: The user signs in\n"
        "- UAC-2: The user signs out\n"
        "\n"
        "UAC-1: PASS \u2014 checked by hand\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (UacRow{"UAC-1", 1, "PASS", "checked by hand", "The user signs in"}));
    EXPECT_EQ(rows[1], (UacRow{"UAC-2", 2, "PENDING", "", "The user signs out"}));
    EXPECT_EQ(count_uac(rows), (UacCounts{.pass = 1, .fail = 0, .blocked = 0, .pending = 1, .total = 2}));

    struct Case {
        const char* text;
        std::vector<UacRow> expected;
    };
    const Case cases[] = {
        // The later result wins, and the id carries no leading zeros.
        {"UAC-01: FAIL\nUAC-1: PASS\n", {{"UAC-1", 1, "PASS", "", ""}}},
        // No word boundary after PASS: a criterion.
        {"UAC-3: PASSED\n", {{"UAC-3", 3, "PENDING", "", "PASSED"}}},
        // Indented result: neither; as a list item: a criterion whose text is PASS.
        {"  UAC-4: PASS\n", {}},
        {"- UAC-4: PASS\n", {{"UAC-4", 4, "PENDING", "", "PASS"}}},
        // The first criterion wins; a number too large for 32 bits is skipped.
        {"* UAC-5: first\n* UAC-5: second\nUAC-99999999999: PASS\n", {{"UAC-5", 5, "PENDING", "", "first"}}},
        {"UAC-6: BLOCKED --\u2013\u2014 waiting\n", {{"UAC-6", 6, "BLOCKED", "waiting", ""}}},
        // Only the dashes that lead: one after a blank stays.
        {"UAC-7: FAIL - \u2013 x\n", {{"UAC-7", 7, "FAIL", "\u2013 x", ""}}},
        // Digits of another script are \d in Unicode mode but no number.
        {"UAC-\u0663: PASS\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_acceptance(c.text), c.expected) << c.text;
}

TEST(KestrumAcceptance, SummaryList) {
    auto rows = summary_uac_rows("- UAC-2: FAIL\n-UAC-1: PASS later\n  - UAC-3: PASS\n- UAC-2: BLOCKED\n- UAC-4: PASSED\n");
    EXPECT_EQ(rows, (std::vector<UacRow>{{"UAC-1", 1, "PASS", "", ""}, {"UAC-2", 2, "BLOCKED", "", ""}}));
}

TEST(KestrumTicketIds, RefsAndFolders) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;  // none: refused with `message`
        const char* message;
    };
    const Case refs[] = {
        {"7", "7", ""},
        {" #007 ", "7", ""},
        {"L-12", "L-12", ""},
        {"L-123456789012", "L-123456789012", ""},
        {"L-012", std::nullopt, "a Kestrum Lite ticket id is L-<n> with no leading zeros, got \"L-012\""},
        {"l-12", std::nullopt, "a Kestrum Lite ticket id is L-<n> with no leading zeros, got \"l-12\""},
        {"12a", std::nullopt, "ticket id must be a number, got \"12a\""},
        {"0", std::nullopt, "ticket id must be a positive number, got \"0\""},
        {"1234567890", std::nullopt, "ticket id must be a number, got \"1234567890\""},
        {"a\"b\\", std::nullopt, "ticket id must be a number, got \"a\\\"b\\\\\""},
    };
    for (const Case& c : refs) {
        auto got = parse_ticket_ref(c.text);
        if (c.expected) {
            EXPECT_EQ(got, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.message);
            EXPECT_EQ(got.error().kind, repo::ReadErrorKind::Invalid);
        }
    }
    // The untrimmed argument shows, with its control characters escaped.
    EXPECT_EQ(normalize_ticket_id(" x\t").error().message, "ticket id must be a number, got \" x\\t\"");

    for (const char* good : {"docs/acceptance", "a//b/", "a/./b", " docs "}) EXPECT_TRUE(plain_relative_dir(good)) << good;
    for (const char* bad : {"", "/abs", "../up", "a/../b", "./a", "."}) {
        auto got = plain_relative_dir(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().kind, repo::ReadErrorKind::Refused);
        EXPECT_EQ(got.error().message, "project.yml dir " + nlohmann::json(bad).dump() + " must be a plain relative path");
    }
}

TEST(KestrumResults, GateRecordChecks) {
    const std::pair<const char*, const char*> refused[] = {
        {"{", "results.json is not valid JSON: "},
        {"[]", "results.json is not a JSON object"},
        {R"({"schema":2,"results":[]})", "results.json schema 2 is not supported (results.schema.unsupported); this QIR reads schema 1"},
        {R"({"schema":1.0,"results":[]})", "results.json schema 1.0 is not supported"},
        {R"({"schema":"1","results":[]})", "results.json schema \"1\" is not supported"},
        {R"({"schema":1})", "results.json has no `results` array"},
        {R"({"results":[3]})", "results.json has a gate row that is not an object"},
        {R"({"results":[{"step":"a","status":null}]})", "results.json has a gate row without `step` or `status`"},
    };
    for (const auto& [text, message] : refused) {
        auto got = parse_results_json(text);
        ASSERT_FALSE(got) << text;
        EXPECT_TRUE(got.error().message.starts_with(message)) << got.error().message;
        EXPECT_EQ(got.error().kind, repo::ReadErrorKind::Malformed);
    }
    EXPECT_NE(parse_results_json("{").error().message.find("line 1"), std::string::npos);

    auto read = parse_results_json(R"({
        "ticket": 7, "branch": "feat/7", "when": null,
        "results": [
            {"step": 3, "status": "PASS", "seconds": 2, "exit": 1.5, "tail": ["a", 1, "b"]},
            {"step": "e2e", "status": "odd", "seconds": "x", "cmd": "npm test", "exit": -2},
            {"step": "big", "status": "FAIL", "exit": 9223372036854775808}
        ],
        "uac": [
            {"id": "UAC-7", "status": "PASS", "note": "ok"}, {"id": "UAC-+7", "status": "FAIL"}, {"id": "UAC-007", "status": "BLOCKED", "note": 3},
            {"id": "UAC-", "status": "PASS"}, {"id": "UAC--1", "status": "PASS"}, {"id": "UAC-7a", "status": "PASS"},
            {"id": "uac-7", "status": "PASS"}, {"id": "UAC-8", "status": "pass"}, "UAC-9"
        ]})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->ticket, "7");
    EXPECT_EQ(read->when, "");
    ASSERT_EQ(read->gates.size(), 3u);
    EXPECT_EQ(read->gates[0].step, "3");
    EXPECT_EQ(read->gates[0].seconds, 2.0);
    EXPECT_EQ(read->gates[0].exit, std::nullopt);
    EXPECT_EQ(read->gates[0].tail, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read->gates[1].seconds, std::nullopt);
    EXPECT_EQ(read->gates[1].exit, -2);
    EXPECT_EQ(read->gates[2].exit, std::nullopt);
    EXPECT_EQ(read->uac, (std::vector<UacRow>{{"UAC-7", 7, "PASS", "ok", ""}, {"UAC-+7", 7, "FAIL", "", ""}, {"UAC-007", 7, "BLOCKED", "", ""}}));
}

TEST(KestrumRecords, ReportJsonAndCuts) {
    EvidenceReport report{.iid = "7", .dir = "/r/docs/evidence/7", .uac_source = "none"};
    report.gates.push_back({"unit", "PASS", 2.0, "make", std::nullopt, {"ok"}});
    report.gates.push_back({"e2e", "FAIL", std::numeric_limits<double>::infinity(), "", 1, {}});
    EXPECT_EQ(report_json_text(report),
              R"({"iid":"7","dir":"/r/docs/evidence/7","ticket":"","branch":"","when":"","gates":[)"
              R"({"step":"unit","status":"PASS","seconds":2.0,"cmd":"make","exit":null,"tail":["ok"]},)"
              R"({"step":"e2e","status":"FAIL","seconds":null,"cmd":"","exit":1,"tail":[]}],)"
              R"("uac":[],"uac_source":"none","summary":null,"has_playwright_report":false})");
    EXPECT_EQ(error_json({"gone", repo::ReadErrorKind::NotFound}).dump(), R"({"kind":"not_found","message":"gone"})");

    std::string exact(7999, 'a');
    exact += "\u00e9";  // one character of two bytes: 8000 characters
    EXPECT_EQ(cut_summary(exact), exact);
    std::string cut = *cut_summary(exact + "b");
    EXPECT_EQ(cut, exact + "\n\u2026[truncated]");
    EXPECT_EQ(cut.size() - exact.size(), 15u);
    EXPECT_EQ(cut_summary(std::nullopt), std::nullopt);
}

TEST(KestrumRecords, ContainingRoot) {
    const std::vector<std::string> folders{"", "/srv/a/", "/srv", "/srv/a/b"};
    EXPECT_EQ(fs_scope::containing_root(folders, "/srv/a/x"), "/srv/a/");
    EXPECT_EQ(fs_scope::containing_root(folders, "/srv/ab"), "/srv");
    EXPECT_EQ(fs_scope::containing_root(folders, "/srv/a/../c"), "/srv");
    EXPECT_EQ(fs_scope::containing_root(folders, "\\srv\\a"), "/srv/a/");
    EXPECT_EQ(fs_scope::containing_root(folders, "/other"), std::nullopt);
    EXPECT_EQ(fs_scope::containing_root({"/"}, "/x"), std::nullopt);
    EXPECT_EQ(fs_scope::containing_root({"/"}, "/"), "/");
}

}  // namespace
}  // namespace qir::kestrum::pipeline
