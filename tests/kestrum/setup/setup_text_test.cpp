// The set-up wizard's text: the answers checks, the new file against a golden copy and
// PyYAML, the line-keeping rewrite and its refusals, and the eligibility readers.

#include "core/yaml_subset.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/setup/answers.hpp"
#include "kestrum/setup/checks.hpp"
#include "kestrum/setup/rewrite.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::kestrum::setup::text_tests {
namespace {

using nlohmann::json;
using repo::Gate;

Answers shop_answers() {
    Answers a;
    a.name = "Shop \"Nord\"";
    a.git = {"github", "git@github.com:acme/shop.git", "main", "ticket-branch", "ask", "ask", "ask"};
    a.local_dev = {"npm-dev", "pnpm dev", "http://localhost:3000", ""};
    a.tests = {{"lint", "pnpm lint"}, {"e2e", "npx playwright test --grep \"checkout\\b\""}};
    a.deploy = {"ci", "Merges to main deploy through CI."};
    return a;
}

std::string fresh(const Answers& raw, const std::filesystem::path& root = "/work/shop") {
    Answers a = normalize_answers(raw);
    return fresh_file_text(managed_lines(setup_name(a.name, root)), environment_block(a, {}));
}

// PyYAML's reading of the text, in the typed form of the YAML oracle.
json pyyaml(const std::string& text) {
    test::TempDir dir;
    test::write_file(dir / "doc.yml", text);
    auto run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/oracles/yaml/load_yaml.py").string(), (dir / "doc.yml").string()});
    EXPECT_EQ(run.status, 0) << run.errors;
    return json::parse(run.output, nullptr, false);
}

// The typed map's members whose key is not one of `managed`.
json without_keys(const json& map, std::initializer_list<const char*> managed) {
    json kept = json::array();
    for (const auto& pair : map[1]) {
        bool drop = false;
        for (const char* key : managed) drop = drop || pair[0] == json::array({"str", key});
        if (!drop) kept.push_back(pair);
    }
    return kept;
}

json member(const json& map, const char* key) {
    for (const auto& pair : map[1])
        if (pair[0] == json::array({"str", key})) return pair[1];
    return nullptr;
}

TEST(SetupText, TheNewFileIsTheGoldenFileAndPyYamlReadsIt) {
    const std::string text = fresh(shop_answers());
    EXPECT_EQ(text, test::read_file(test::source_dir() / "tests/kestrum/setup/fixtures/project_setup_fresh.yml"));
    EXPECT_EQ(fresh(shop_answers()), text) << "the same answers give the same bytes";
    EXPECT_TRUE(repo::validate(text).empty());

    const json doc = pyyaml(text);
    EXPECT_EQ(member(doc, "name"), json::array({"str", "Shop \"Nord\""}));
    EXPECT_EQ(member(doc, "profile"), json::array({"str", "lite"}));
    EXPECT_EQ(member(doc, "lite_contract"), json::array({"int", "1"}));
    const json environment = member(doc, "environment");
    EXPECT_EQ(member(member(environment, "git"), "remote"), json::array({"str", "git@github.com:acme/shop.git"}));
    EXPECT_EQ(member(member(environment, "tests"), "e2e"), json::array({"str", "npx playwright test --grep \"checkout\\b\""}));
    EXPECT_EQ(member(member(environment, "deploy"), "notes"), json::array({"str", "Merges to main deploy through CI."}));
}

TEST(SetupText, NormalisingTrimsAndHostingNoneNeverActs) {
    Answers a = shop_answers();
    a.git.hosting = "  none ";
    a.git.push = "auto";
    a.git.branch_policy = "\tticket-branch  ";
    a.git.remote = "";
    a.tests.clear();
    a.local_dev = {"other", "", "", ""};
    a.deploy = {"manual", ""};
    a.name = "";
    const std::string text = fresh(a, "/work/shop");
    EXPECT_NE(text.find("name: \"shop\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    hosting: none\n    default_branch: \"main\"\n    branch_policy: ticket-branch\n    push: never\n    pull: never\n    pr: never\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("  tests: {}\n  deploy:\n    method: manual\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("remote:"), std::string::npos);
    EXPECT_EQ(setup_name("", "/work/bad\x01name"), "project");
    EXPECT_EQ(setup_name("", "/"), "project");
    // A word outside its choices is written quoted, and the contract then refuses it.
    a.git.hosting = "GitHub";
    const std::string quoted = fresh(a);
    EXPECT_NE(quoted.find("    hosting: \"GitHub\"\n"), std::string::npos);
    EXPECT_FALSE(repo::validate(quoted).empty());
}

TEST(SetupText, AnswerChecksStopAtTheFirstProblem) {
    auto gates = [](std::size_t count) {
        std::vector<Gate> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back({"g" + std::to_string(i), "make test"});
        return list;
    };
    std::string two_byte;
    for (int i = 0; i < 500; ++i) two_byte += "é";
    struct Case {
        const char* what;
        std::function<void(Answers&)> change;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {"500 characters", [](Answers& a) { a.name = std::string(500, 'n'); }, std::nullopt},
        {"501 characters", [](Answers& a) { a.name = std::string(501, 'n'); }, "The project name is longer than 500 characters."},
        {"500 two-byte letters", [&](Answers& a) { a.name = two_byte; }, std::nullopt},
        {"tab in start command", [](Answers& a) { a.local_dev.start_command = "npm\trun dev"; }, "The start command has a line break or a hidden character in it."},
        {"zero-width space in branch", [](Answers& a) { a.git.default_branch = "ma\u200Bin"; }, "The default branch has a line break or a hidden character in it."},
        {"line feed in notes", [](Answers& a) { a.local_dev.notes = "one\ntwo"; },
         "The local dev notes have a line break or a hidden character in them. Keep them on one line."},
        {"deploy notes too long", [](Answers& a) { a.deploy.notes = std::string(2001, 'x'); }, "The deploy notes are longer than 2000 characters."},
        {"remote with a query", [](Answers& a) { a.git.remote = "https://github.com/acme/shop.git?token=1"; },
         "The remote can't have a ? or # part (that is where tokens hide). Use the plain clone address."},
        {"scp remote with a question mark", [](Answers& a) { a.git.remote = "git@github.com:acme/sh?p.git"; }, std::nullopt},
        {"16 gates", [&](Answers& a) { a.tests = gates(16); }, std::nullopt},
        {"17 gates", [&](Answers& a) {
             a.tests = gates(17);
             a.tests[0].name = "Bad";
         },
         "At most 16 test commands."},
        {"yes", [](Answers& a) { a.tests = {{"yes", "x"}}; },
         "\"yes\" can't be a test name: use lower-case letters, digits and _ (starting with a letter), and not a YAML word such as yes, no, on or off."},
        {"Build", [](Answers& a) { a.tests = {{"Build", "x"}}; }, "\"Build\" can't be a test name: use lower-case letters, digits and _ (starting with a letter), and not a YAML word such as yes, no, on or off."},
        {"2fast", [](Answers& a) { a.tests = {{"2fast", "x"}}; }, "\"2fast\" can't be a test name: use lower-case letters, digits and _ (starting with a letter), and not a YAML word such as yes, no, on or off."},
        {"a-b", [](Answers& a) { a.tests = {{"a-b", "x"}}; }, "\"a-b\" can't be a test name: use lower-case letters, digits and _ (starting with a letter), and not a YAML word such as yes, no, on or off."},
        {"41 letters", [](Answers& a) { a.tests = {{std::string(41, 'a'), "x"}}; },
         "\"" + std::string(41, 'a') + "\" can't be a test name: use lower-case letters, digits and _ (starting with a letter), and not a YAML word such as yes, no, on or off."},
        {"40 letters", [](Answers& a) { a.tests = {{std::string(40, 'a'), "x"}}; }, std::nullopt},
        {"quoted literal escapes", [](Answers& a) { a.tests = {{"a\"b\\c\u200Bd", "x"}}; },
         "\"a\\\"b\\\\c\\u{200b}d\" can't be a test name: use lower-case letters, digits and _ (starting with a letter), and not a YAML word such as yes, no, on or off."},
        {"repeated name", [](Answers& a) { a.tests = {{"unit", "a"}, {"unit", "b"}}; }, "Two test commands are called unit."},
        {"no command", [](Answers& a) { a.tests = {{"unit", "   "}}; }, "The test unit has no command."},
        {"command too long", [](Answers& a) { a.tests = {{"unit", std::string(1001, 'x')}}; },
         "The command for unit must be one plain line of at most 1000 characters."},
        {"padded branch policy", [](Answers& a) { a.git.branch_policy = "  ticket-branch  "; }, std::nullopt},
    };
    for (const auto& c : cases) {
        Answers a = shop_answers();
        c.change(a);
        EXPECT_EQ(check_answers(normalize_answers(a)), c.problem) << c.what;
    }
}

TEST(SetupText, AnswersAreReadStrictly) {
    json good = {{"name", "shop"},
                 {"git", {{"hosting", "none"}, {"default_branch", "main"}, {"branch_policy", "ticket-branch"}, {"push", "never"}, {"pull", "never"}, {"pr", "never"}}},
                 {"local_dev", {{"method", "other"}}},
                 {"deploy", {{"method", "manual"}}}};
    auto read = read_answers(good);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->tests.empty());
    EXPECT_EQ(read->git.remote, "");
    struct Case {
        json::json_pointer at;
        json value;
        bool remove;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {json::json_pointer("/extra"), 1, false, "unknown field `extra`"},
        {json::json_pointer("/git/token"), "x", false, "unknown field `git.token`"},
        {json::json_pointer("/name"), nullptr, true, "missing field `name`"},
        {json::json_pointer("/git/hosting"), nullptr, true, "missing field `git.hosting`"},
        {json::json_pointer("/git/remote"), nullptr, false, "invalid type: null, expected a string for `git.remote`"},
        {json::json_pointer("/local_dev/url"), 5, false, "invalid type: number, expected a string for `local_dev.url`"},
        {json::json_pointer("/tests"), json::array({{{"name", "unit"}}}), false, "missing field `tests[0].command`"},
        {json::json_pointer("/tests"), json::array({{{"name", "unit"}, {"command", "x"}, {"cwd", "/"}}}), false, "unknown field `tests[0].cwd`"},
        {json::json_pointer("/deploy"), "manual", false, "invalid type: string, expected an object for `deploy`"},
    };
    for (const auto& c : cases) {
        json changed = good;
        if (c.remove) changed[c.at.parent_pointer()].erase(c.at.back());
        else changed[c.at] = c.value;
        auto answer = read_answers(changed);
        ASSERT_FALSE(answer) << c.reason;
        EXPECT_TRUE(answer.error().starts_with(c.reason)) << answer.error();
    }
}

const std::string KEPT_FILE =
    "\xEF\xBB\xBF# Our project file\r\n"
    "---\r\n"
    "acceptance:\r\n"
    "  dir: docs/acceptance  # where criteria live\r\n"
    "\r\n"
    "# evidence goes here\r\n"
    "evidence:\r\n"
    "  dir: docs/evidence\r\n"
    "profile: lite\r\n"
    "name: old name\r\n"
    "commands:\r\n"
    "  test: npm test\r\n"
    "environment:\r\n"
    "  git:\r\n"
    "    hosting: none\r\n"
    "  staging:\r\n"
    "    url: https://staging.example.com\r\n"
    "    branches:\r\n"
    "    - main\r\n"
    "  deploy:\r\n"
    "    method: manual\r\n"
    "lite_contract: 1\r\n"
    "\r\n"
    "\r\n";

TEST(SetupRewrite, KeepsEveryOtherLineCommentMarkAndLineEnding) {
    const Answers a = normalize_answers(shop_answers());
    auto rewritten = rewrite_project_file(KEPT_FILE, managed_lines(a.name), a);
    ASSERT_TRUE(rewritten) << rewritten.error();
    std::string expected =
        "\xEF\xBB\xBF# Our project file\r\n---\r\nacceptance:\r\n  dir: docs/acceptance  # where criteria live\r\n\r\n# evidence goes here\r\n"
        "evidence:\r\n  dir: docs/evidence\r\nname: \"Shop \\\"Nord\\\"\"\r\nprofile: lite\r\nlite_contract: 1\r\ncommands:\r\n  test: npm test\r\n";
    for (const auto& line : environment_block(a, {"  staging:", "    url: https://staging.example.com", "    branches:", "    - main"}))
        expected += line + "\r\n";
    EXPECT_EQ(*rewritten, expected);

    // PyYAML reads every setting outside the wizard's keys the same before and after.
    const json before = pyyaml(KEPT_FILE), after = pyyaml(*rewritten);
    EXPECT_EQ(without_keys(after, {"name", "profile", "lite_contract", "environment"}),
              without_keys(before, {"name", "profile", "lite_contract", "environment"}));
    EXPECT_EQ(without_keys(member(after, "environment"), {"git", "local_dev", "tests", "deploy"}),
              without_keys(member(before, "environment"), {"git", "local_dev", "tests", "deploy"}));
    EXPECT_EQ(member(member(member(after, "environment"), "git"), "hosting"), json::array({"str", "github"}));

    auto again = rewrite_project_file(*rewritten, managed_lines(a.name), a);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *rewritten) << "rewriting with the same answers changes nothing";
    const std::string produced = fresh(shop_answers());
    EXPECT_EQ(rewrite_project_file(produced, managed_lines(a.name), a).value_or(""), produced);
}

TEST(SetupRewrite, RefusesWhatItCannotRewriteLineByLine) {
    const Answers a = normalize_answers(shop_answers());
    const std::string markers = "project.yml uses YAML document markers QIR can't rewrite safely; edit it by hand.";
    const std::string flow = "`environment:` is written in flow style; QIR can't rewrite it safely. Edit it by hand.";
    const std::string indent = "`environment:` is indented in a way QIR can't rewrite safely. Edit it by hand.";
    const std::string not_yaml = "QIR could not rewrite project.yml safely (the result is not YAML); edit it by hand.";
    const std::string differently = "QIR could not rewrite project.yml safely (other settings would read differently); edit it by hand.";
    struct Case {
        const char* text;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"name: x\n...\n", markers},
        {"# head\nname: x\n---\nother: 1\n", markers},
        {"# head\n---  \nname: x\n", std::nullopt},
        {"name: x\nenvironment: {git: {hosting: none}}\n", flow},
        {"name: x\nenvironment: {}  # nothing yet\n", std::nullopt},
        {"name: x\nenvironment: ~\n", std::nullopt},
        {"name: x\nenvironment:\n    staging: yes\n    git:\n      hosting: none\n", indent},
        {"name: x\nenvironment:\n    git:\n      hosting: none\n    deploy:\n      method: manual\n", std::nullopt},
        {"name: x\n\"environment\":\n  git:\n    hosting: none\n", not_yaml},
        {"name: x\nenvironment:\n  \"staging\": yes\n  git:\n    hosting: none\n", differently},
    };
    for (const auto& c : cases) {
        auto result = rewrite_project_file(c.text, managed_lines(a.name), a);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error(), *c.refusal) << c.text;
        } else {
            EXPECT_TRUE(result) << c.text << (result ? "" : result.error());
        }
    }
}

TEST(SetupRewrite, PlacesManagedLinesAtNameOrAfterTheHeader) {
    const Answers a = normalize_answers(shop_answers());
    const auto managed = managed_lines("n");
    auto block = [&] {
        std::string text;
        for (const auto& line : environment_block(a, {})) text += line + "\n";
        return text;
    }();
    auto at_header = rewrite_project_file("# lead\n\nacceptance:\n  dir: a\nevidence:\n- one\n- two\n", managed, a);
    ASSERT_TRUE(at_header) << at_header.error();
    EXPECT_EQ(*at_header, "# lead\n\nname: \"n\"\nprofile: lite\nlite_contract: 1\nacceptance:\n  dir: a\nevidence:\n- one\n- two\n" + block);
    auto at_name = rewrite_project_file("lite_contract: 1\nother: 1\n# about the name\nname: old\nprofile: lite\nlast: 2\n", managed, a);
    ASSERT_TRUE(at_name) << at_name.error();
    EXPECT_EQ(*at_name, "other: 1\n# about the name\nname: \"n\"\nprofile: lite\nlite_contract: 1\nlast: 2\n" + block);
}

TEST(SetupChecks, FullKestrumAndProfilesAreRecognised) {
    struct Case {
        const char* text;
        bool full;
    };
    const std::vector<Case> texts = {
        {"profile: \"full\"\n", true},          {"profile: 'full'\n", true},
        {"profile: lite\nstack: node\n", false}, {"profile: ~\ngitlab:\n  group: x\n", true},
        {"profile: null\nname: x\n", false},     {"name: [unclosed\nstack: node\n", true},
        {"  stack: node\n", false},              {"stack:node\n", false},
        {"profile: full # was lite\n", true},   {"\xEF\xBB\xBFprofile: full\r\n", true},
    };
    for (const auto& c : texts) EXPECT_EQ(names_full_kestrum(c.text), c.full) << c.text;

    const std::string unknown = "project.yml has a `profile:` QIR does not know; fix it by hand first.";
    struct Profile {
        const char* text;
        std::optional<std::string> message;
    };
    const std::vector<Profile> profiles = {
        {"profile: lite\n", std::nullopt},
        {"profile: Lite\n", unknown},
        {"profile: 1\n", unknown},
        {"profile: [lite]\n", unknown},
        {"profile: full\n", "This project uses the full Torvan Kestrum (`profile: full`). Kestrum Lite set-up is for client projects."},
        {"gitlab: {}\n", "This project uses the full Torvan Kestrum (its project.yml has `stack:` / `gitlab:`). Kestrum Lite set-up is for client projects."},
        {"- a\n", "project.yml is not a YAML mapping; fix it by hand first."},
        {"name: x\n", std::nullopt},
    };
    for (const auto& c : profiles) {
        auto document = yaml_subset::parse_yaml(c.text);
        ASSERT_TRUE(document) << c.text;
        EXPECT_EQ(check_profile(*document), c.message) << c.text;
    }
    EXPECT_EQ(top_level_entry("profile: lite # note", 0), (TopLevelEntry{"profile", "lite"}));
    EXPECT_EQ(top_level_entry("  git:", 2), (TopLevelEntry{"git", ""}));
    EXPECT_EQ(top_level_entry("   git:", 2), std::nullopt);
    EXPECT_EQ(top_level_entry("- a: b", 0), std::nullopt);
    EXPECT_EQ(top_level_entry("a b: c", 0), std::nullopt);
}

}  // namespace
}  // namespace qir::kestrum::setup::text_tests
