// The preset record and its checks, the repository walk and pattern match, the project-file
// merge and the plan with its ledgers, on small fixture folders.
#include "kestrum/preset/checks.hpp"
#include "kestrum/preset/ledger.hpp"
#include "kestrum/preset/list.hpp"
#include "kestrum/preset/merge.hpp"
#include "kestrum/preset/plan.hpp"
#include "kestrum/preset/plan_item.hpp"
#include "kestrum/preset/preset.hpp"
#include "kestrum/preset/reader.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace qir::kestrum::preset {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// A preset that passes, changed by the case.
json valid_preset() { return {{"id", "shop"}, {"name", "Shop"}, {"version", "1.0.0"}, {"rules", "Keep it tidy."}}; }

std::string parse_error(const json& preset) {
    auto parsed = parse_preset(preset.dump());
    return parsed ? std::string("ok") : parsed.error();
}

TEST(KestrumPreset, RecordsAreReadStrictlyInBothForms) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"only id, name and version", R"({"id":"x","name":"X","version":"1"})", "kestrum_preset: writes nothing (no files, rules or project_yml commands)"},
        {"null ci, ci_template and rules", R"({"id":"x","name":"X","version":"1","ci":null,"ci_template":null,"rules":"r"})", "ok"},
        {"null detect", R"({"id":"x","name":"X","version":"1","detect":null,"rules":"r"})",
         "kestrum_preset: invalid type: null, expected struct PresetDetect"},
        {"null project_yml", R"({"id":"x","name":"X","version":"1","project_yml":null,"rules":"r"})",
         "kestrum_preset: invalid type: null, expected struct PresetProjectYml"},
        {"ci without gitlab", R"({"id":"x","name":"X","version":"1","rules":"r","ci":{"github":"x"}})", "kestrum_preset: missing field `gitlab`"},
        {"file instead of files", R"({"id":"x","name":"X","version":"1","file":[]})",
         "kestrum_preset: unknown field `file`, expected one of `id`, `name`, `version`, `description`, `detect`, `files`, `project_yml`, "
         "`ci_template`, `ci`, `rules`"},
        {"mode inside a file", R"({"id":"x","name":"X","version":"1","files":[{"path":"a.md","content":"a","mode":1}]})",
         "kestrum_preset: unknown field `mode`, expected one of `path`, `content`, `template`"},
        {"a repeated member", R"({"id":"x","id":"y","name":"X","version":"1","rules":"r"})", "kestrum_preset: duplicate field `id`"},
        {"a mistyped template", R"({"id":"x","name":"X","version":"1","files":[{"path":"a.md","content":"a","template":"yes"}]})",
         "kestrum_preset: invalid type: string \"yes\", expected a boolean"},
        {"a missing command", R"({"id":"x","name":"X","version":"1","project_yml":{"tests":[{"name":"unit"}]}})",
         "kestrum_preset: missing field `command`"},
        {"the positional form", R"(["x","X","1","",{},[["a.md","text",false]],[[["build","make"]],[]]])", "ok"},
        {"a positional file without content", R"(["x","X","1","",{},[["a.md"]]])",
         "kestrum_preset: invalid length 1, expected struct PresetFile with 3 elements"},
        {"a positional record too long", R"(["x","X","1","",null,[],null,null,null,"r","extra"])",
         "kestrum_preset: invalid length 11, expected fewer elements in array"},
        {"not a record", R"("shop")", "kestrum_preset: invalid type: string \"shop\", expected struct KestrumPreset"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_preset(c.text);
        EXPECT_EQ(parsed ? std::string("ok") : parsed.error(), c.error) << c.what;
    }
    auto positional = parse_preset(R"(["x","X","1","",{},[["a.md","text",false]],[[["build","make"]],[]]])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->files.at(0).content, "text");
    EXPECT_EQ(positional->project_yml.commands.at(0), (NamedCommand{"build", "make"}));
}

TEST(KestrumPreset, ValidationRefusesTheFirstProblemInOrder) {
    auto with = [](std::function<void(json&)> change) {
        json p = valid_preset();
        change(p);
        return p;
    };
    auto file = [](std::string path, std::string content = "x", bool templated = false) {
        return json{{"path", path}, {"content", content}, {"template", templated}};
    };
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "\u00e9";
    struct Case {
        const char* what;
        json preset;
        std::string expected;  // "ok" or the reason after "kestrum_preset: "
    };
    const Case cases[] = {
        {"upper-case id", with([](json& p) { p["id"] = "My-Preset"; }), "id \"My-Preset\" must be 1-64 characters of a-z, 0-9 and '-'"},
        {"id with a leading dash", with([](json& p) { p["id"] = "-x"; }), "id \"-x\" must be 1-64 characters of a-z, 0-9 and '-'"},
        {"id with a trailing dash", with([](json& p) { p["id"] = "x-"; }), "ok"},
        {"a build version", with([](json& p) { p["version"] = "V1.2.3+build"; }), "ok"},
        {"a version with a blank", with([](json& p) { p["version"] = "1.2 beta"; }),
         "version \"1.2 beta\" must be 1-32 characters of letters, digits, '.', '+' and '-'"},
        {"100 accented letters", with([&](json& p) { p["name"] = accented; }), "ok"},
        {"101 characters", with([&](json& p) { p["name"] = accented + "e"; }), "name must be 1-100 characters of plain text"},
        {"a name of spaces", with([](json& p) { p["name"] = "   "; }), "name must be 1-100 characters of plain text"},
        {"a name with a tab", with([](json& p) { p["name"] = "a\tb"; }), "name must be 1-100 characters of plain text"},
        {"a description of lines and tabs", with([](json& p) { p["description"] = "one\n\ttwo\r\nthree"; }), "ok"},
        {"a description with a no-break space", with([](json& p) { p["description"] = "a\u00a0b"; }),
         "description must be at most 500 characters of plain text"},
        {"a description with a zero-width space", with([](json& p) { p["description"] = "a\u200bb"; }),
         "description must be at most 500 characters of plain text"},
        {"33 detect files", with([](json& p) { p["detect"]["files"] = json(std::vector<std::string>(33, "a")); }),
         "detect.files has more than 32 entries"},
        {"a whole-segment pattern", with([](json& p) { p["detect"]["patterns"] = {"src/**/*.ts"}; }), "ok"},
        {"** inside a segment", with([](json& p) { p["detect"]["patterns"] = {"src/a**/x"}; }),
         "detect.patterns entry \"src/a**/x\" uses ** inside a segment; ** must be a whole segment"},
        {"a glob in a detect file", with([](json& p) { p["detect"]["files"] = {"src/*.ts"}; }),
         "detect.files entry \"src/*.ts\" may use only ASCII letters, digits and . _ - @ + = ( ) [ ] (no ~, spaces, ',', ';', ':' or backslash)"},
        {"npm names that pass", with([](json& p) { p["detect"]["package_json_deps"] = {"@types/node", "lodash.merge"}; }), "ok"},
        {"a scope alone", with([](json& p) { p["detect"]["package_json_deps"] = {"@types"}; }),
         "detect.package_json_deps entry \"@types\" is not an npm package name"},
        {"an upper-case npm name", with([](json& p) { p["detect"]["package_json_deps"] = {"Lodash"}; }),
         "detect.package_json_deps entry \"Lodash\" is not an npm package name"},
        {"a composer name", with([](json& p) { p["detect"]["composer_packages"] = {"laravel/framework"}; }), "ok"},
        {"a composer name without vendor", with([](json& p) { p["detect"]["composer_packages"] = {"laravel"}; }),
         "detect.composer_packages entry \"laravel\" is not a composer package name (vendor/name)"},
        {"docs/Guide.md", with([&](json& p) { p["files"] = {file("docs/Guide.md")}; }), "ok"},
        {"an empty segment", with([&](json& p) { p["files"] = {file("docs//x.md")}; }), "file path \"docs//x.md\" has an empty, '.' or '..' segment"},
        {"a dot segment", with([&](json& p) { p["files"] = {file("./x")}; }), "file path \"./x\" has an empty, '.' or '..' segment"},
        {"a climbing segment", with([&](json& p) { p["files"] = {file("a/../b")}; }), "file path \"a/../b\" has an empty, '.' or '..' segment"},
        {"a trailing dot", with([&](json& p) { p["files"] = {file("notes.")}; }), "file path \"notes.\" has a segment that ends with a dot"},
        {"con.txt", with([&](json& p) { p["files"] = {file("con.txt")}; }), "file path \"con.txt\" uses a reserved device name"},
        {"src/LPT1", with([&](json& p) { p["files"] = {file("src/LPT1")}; }), "file path \"src/LPT1\" uses a reserved device name"},
        {"inside .Git", with([&](json& p) { p["files"] = {file("src/.Git/x")}; }),
         "file path \"src/.Git/x\" is inside .git; presets never write into git's own folder"},
        {"a workflow", with([&](json& p) { p["files"] = {file(".github/workflows/ci.yml")}; }),
         "file path \".github/workflows/ci.yml\" is inside .github; presets never write agent, editor, hook, CI, git or QIR configuration"},
        {"sub/.npmrc", with([&](json& p) { p["files"] = {file("sub/.npmrc")}; }),
         "file path \"sub/.npmrc\" is a configuration, instruction or env file that presets never write"},
        {"CLAUDE.md", with([&](json& p) { p["files"] = {file("CLAUDE.md")}; }),
         "file path \"CLAUDE.md\" is a configuration, instruction or env file that presets never write"},
        {".env.local", with([&](json& p) { p["files"] = {file(".env.local")}; }),
         "file path \".env.local\" is a configuration, instruction or env file that presets never write"},
        {".environment", with([&](json& p) { p["files"] = {file(".environment")}; }), "ok"},
        {"README.md and readme.md", with([&](json& p) { p["files"] = {file("README.md"), file("readme.md")}; }),
         "file \"readme.md\" is listed twice (paths are compared without letter case)"},
        {"a file and a folder", with([&](json& p) { p["files"] = {file("docs"), file("docs/a.md")}; }),
         "file \"docs/a.md\" and another file need the same path as a file and a folder"},
        {"docs and docs2", with([&](json& p) { p["files"] = {file("docs"), file("docs2/a.md")}; }), "ok"},
        {"a known placeholder", with([&](json& p) { p["files"] = {file("a.md", "{{ project_name }} and {{preset_id}}", true)}; }), "ok"},
        {"camel case in braces", with([&](json& p) { p["files"] = {file("a.md", "{{projectName}}", true)}; }), "ok"},
        {"an unknown placeholder", with([&](json& p) { p["files"] = {file("a.md", "{{project_title}}", true)}; }),
         "files[a.md] uses the unknown template variable {{project_title}} (known: project_name, preset_id, preset_version)"},
        {"a control character", with([&](json& p) { p["files"] = {file("a.md", "a\x1b[31m")}; }),
         "file \"a.md\" contains a control or invisible character (only text the preview can show is written)"},
        {"a file of 200001 bytes", with([&](json& p) { p["files"] = {file("a.md", std::string(200001, 'a'))}; }),
         "file \"a.md\" is 200001 bytes (max 200000)"},
        {"more than a megabyte in all",
         with([&](json& p) {
             p["files"] = json::array();
             for (int i = 0; i < 50; ++i) p["files"].push_back(file("f" + std::to_string(i) + ".md", std::string(20000, 'a')));
             p["rules"] = std::string(50000, 'r');
         }),
         "files and rules total 1050000 bytes (max 1000000)"},
        {"ci_template", with([](json& p) { p["ci_template"] = "gitlab/playwright-smoke"; }), "ok"},
        {"three segments", with([](json& p) { p["ci_template"] = "a/b/c"; }), "ci_template \"a/b/c\" must be a template id like `gitlab/playwright-smoke`"},
        {"capitals", with([](json& p) { p["ci_template"] = "GitLab/x"; }), "ci_template \"GitLab/x\" must be a template id like `gitlab/playwright-smoke`"},
        {"a leading slash", with([](json& p) { p["ci_template"] = "/x"; }), "ci_template \"/x\" must be a template id like `gitlab/playwright-smoke`"},
        {"a trailing slash", with([](json& p) { p["ci_template"] = "x/"; }), "ci_template \"x/\" must be a template id like `gitlab/playwright-smoke`"},
        {"the name on", with([](json& p) { p["project_yml"]["commands"] = {{{"name", "on"}, {"command", "make"}}}; }),
         "project_yml.commands name \"on\" reads as a boolean or null in YAML 1.1; pick another name"},
        {"the name yes", with([](json& p) { p["project_yml"]["tests"] = {{{"name", "yes"}, {"command", "make"}}}; }),
         "project_yml.tests name \"yes\" reads as a boolean or null in YAML 1.1; pick another name"},
        {"the name Test", with([](json& p) { p["project_yml"]["tests"] = {{{"name", "Test"}, {"command", "make"}}}; }),
         "project_yml.tests name \"Test\" must match ^[a-z][a-z0-9_]*$ (at most 64 characters)"},
        {"one name in both lists",
         with([](json& p) {
             p["project_yml"]["commands"] = {{{"name", "test_api"}, {"command", "make"}}};
             p["project_yml"]["tests"] = {{{"name", "test_api"}, {"command", "make"}}};
         }),
         "ok"},
        {"twice in tests",
         with([](json& p) { p["project_yml"]["tests"] = {{{"name", "unit"}, {"command", "a"}}, {{"name", "unit"}, {"command", "b"}}}; }),
         "project_yml.tests.unit is listed twice"},
        {"a leading space", with([](json& p) { p["project_yml"]["tests"] = {{{"name", "unit"}, {"command", " npm test"}}}; }),
         "project_yml.tests.unit must be a non-empty command without leading or trailing spaces"},
        {"a line feed", with([](json& p) { p["project_yml"]["tests"] = {{{"name", "unit"}, {"command", "npm\ntest"}}}; }),
         "project_yml.tests.unit must be one line of plain text (no tabs, newlines or invisible characters)"},
        {"1001 characters", with([](json& p) { p["project_yml"]["tests"] = {{{"name", "unit"}, {"command", std::string(1001, 'a')}}}; }),
         "project_yml.tests.unit is longer than 1000 characters"},
        {"a database drop", with([](json& p) { p["project_yml"]["commands"] = {{{"name", "reset"}, {"command", "dropdb shop"}}}; }),
         "project_yml.commands.reset looks like dropdb; presets never carry destructive database commands"},
        {"only a ci block",
         json{{"id", "x"}, {"name", "X"}, {"version", "1"},
              {"ci", {{"github", "\"on\": push\njobs:\n  a:\n    runs-on: ubuntu-latest\n    steps:\n      - run: make\n"},
                      {"gitlab", "a:\n  script:\n    - make\n"}}}},
         "writes nothing (no files, rules or project_yml commands)"},
    };
    for (const Case& c : cases) {
        std::string got = parse_error(c.preset);
        EXPECT_EQ(got, c.expected == "ok" ? c.expected : "kestrum_preset: " + c.expected) << c.what;
    }
}

const std::vector<NamedCommand> GATES{{"unit", "npm test"}, {"e2e", "npm run e2e"}};

std::string workflow(const std::string& steps, const std::string& on = "\"on\": push") {
    return on + "\njobs:\n  check:\n    runs-on: ubuntu-latest\n    steps:\n" + steps;
}

TEST(KestrumPreset, CiTemplatesArePlainAndRunTheGatesInOrder) {
    const std::string both = "      - run: npm test\n      - run: echo between\n      - run: npm run e2e\n";
    struct Case {
        const char* what;
        std::string host, text;
        std::vector<NamedCommand> gates;
        std::string expected;
    };
    const Case cases[] = {
        {"the gates in order", "github", workflow(both), GATES, "ok"},
        {"an unquoted on", "github", workflow(both, "on: push"), GATES, "the github CI template has no \"on\" trigger (quote the key)"},
        {"the workspace expression", "github", workflow("      - run: cd ${{ github.workspace }}\n" + both), GATES, "ok"},
        {"the commit expression", "github", workflow("      - run: echo ${{ github.sha }}\n" + both), GATES,
         "the github CI template refers to secrets, tokens or the job's environment (${{ \u2026 }}); preset CI templates need none"},
        {"a secrets expression", "github", workflow("      - run: echo ${{ secrets.X }}\n" + both), GATES,
         "the github CI template refers to secrets, tokens or the job's environment (secret); preset CI templates need none"},
        {"a comment about secrets", "github", "# never uses secrets\n" + workflow(both), GATES, "ok"},
        {"a gate holding _token", "github", workflow("      - run: ./check_token.sh\n"), {{"tok", "./check_token.sh"}}, "ok"},
        {"_token elsewhere", "github", workflow("      - run: ./check_token.sh\n      - run: echo my_token\n"), {{"tok", "./check_token.sh"}},
         "the github CI template refers to secrets, tokens or the job's environment (_token); preset CI templates need none"},
        {"a token name with a Kelvin sign for its k", "github", workflow("      - run: echo $MY_TO\u212AEN\n"), {},
         "the github CI template refers to secrets, tokens or the job's environment (_token); preset CI templates need none"},
        {"a gate running printenv", "github", workflow("      - run: printenv\n"), {{"env", "printenv"}},
         "the github CI template refers to secrets, tokens or the job's environment (printenv); preset CI templates need none"},
        {"the gates swapped", "github", workflow("      - run: npm run e2e\n      - run: npm test\n"), GATES,
         "the github CI template does not run the `e2e` gate (`npm run e2e`) in the preset's order"},
        {"a gate with more arguments", "github", workflow("      - run: npm test -- --ci\n"), {{"unit", "npm test"}},
         "the github CI template does not run the `unit` gate (`npm test`) in the preset's order"},
        {"a multi-line block equal to the gate", "github", workflow("      - run: |\n          npm test\n"), {{"unit", "npm test"}}, "ok"},
        {"runs-on as a list", "github", "\"on\": push\njobs:\n  a:\n    runs-on: [ubuntu-latest]\n    steps:\n      - run: make\n", {},
         "a github job has no runs-on"},
        {"a job without steps", "github", "\"on\": push\njobs:\n  a:\n    runs-on: x\n", {}, "a github job has no steps"},
        {"no jobs", "github", "\"on\": push\n", {}, "the github CI template has no jobs"},
        {"a gitlab script as text", "gitlab", "test:\n  script: npm test\n", {}, "the gitlab job test has no script"},
        {"only hidden jobs", "gitlab", "stages: [test]\n.base:\n  script:\n    - make\n", {}, "the gitlab CI template has no job"},
        {"a gitlab pipeline", "gitlab", "stages: [test]\nunit:\n  stage: test\n  script:\n    - npm test\n    - npm run e2e\n", GATES, "ok"},
        {"a \\u escape in a comment", "gitlab", "# caf\\u00e9\na:\n  script:\n    - make\n", {},
         "the gitlab CI template uses a YAML escape sequence; preset CI templates are plain text"},
        {"a line ending in a backslash", "gitlab", "a:\n  script:\n    - make \\\n      all\n", {},
         "the gitlab CI template uses a YAML escape sequence; preset CI templates are plain text"},
        {"20001 bytes", "gitlab", "a:\n  script:\n    - make\n#" + std::string(19976, 'x'), {}, "the gitlab CI template must be 1-20000 bytes"},
        {"only white space", "gitlab", "  \n ", {}, "the gitlab CI template must be 1-20000 bytes"},
        {"not YAML", "gitlab", "a: [\n", {}, "the gitlab CI template is not valid YAML"},
        {"not a mapping", "gitlab", "- a\n", {}, "the gitlab CI template is not a mapping"},
    };
    for (const Case& c : cases) {
        auto checked = check_ci_template(c.host, c.text, c.gates);
        EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.expected) << c.what;
    }
    EXPECT_EQ(("a:\n  script:\n    - make\n#" + std::string(19976, 'x')).size(), 20001u);
}

// ---- the preset's parts as their hosts' own tools judge them ----

struct OracleAnswer {
    std::vector<bool> npm;                      // validForNewPackages
    std::vector<std::vector<std::string>> github;  // the workflow parser's errors
    std::vector<json> gitlab;                   // {"jobs": [...]} or {"error": text}
};

// Runs tests/oracles/presets/oracle.mjs: validate-npm-package-name, @actions/workflow-parser
// and gitlab-ci-local --list-json, all from npm.
Result<OracleAnswer> ask_host_tools(const std::vector<std::string>& npm, const std::vector<std::string>& github, const std::vector<std::string>& gitlab) {
    const fs::path folder = test::source_dir() / "tests" / "oracles" / "presets";
    if (!fs::exists(folder / "node_modules" / "gitlab-ci-local" / "package.json"))
        return fail("the preset oracles are not installed: run `npm ci` in tests/oracles/presets (scripts/setup.sh does)");
    test::TempDir dir;
    test::write_file(dir.path() / "input.json", json{{"npm", npm}, {"github", github}, {"gitlab", gitlab}}.dump());
    auto run = test::run_program({"node", "--import", (folder / "json-modules.mjs").string(), (folder / "oracle.mjs").string(),
                                  (dir.path() / "input.json").string()});
    if (run.status != 0) return fail("node failed (" + std::to_string(run.status) + "): " + run.errors);
    json answer = json::parse(run.output, nullptr, false);
    if (answer.is_discarded()) return fail("node printed no JSON: " + run.output);
    OracleAnswer out{answer["npm"].get<std::vector<bool>>(), answer["github"].get<std::vector<std::vector<std::string>>>(),
                     answer["gitlab"].get<std::vector<json>>()};
    if (out.npm.size() != npm.size() || out.github.size() != github.size() || out.gitlab.size() != gitlab.size())
        return fail("node answered a different number of cases");
    return out;
}

TEST(KestrumPresetOracles, NamesAndTemplatesAreJudgedAsTheirHostsJudgeThem) {
    // Dependency names, judged as npm judges a new package's name.
    const std::vector<std::string> same = {
        "@types/node", "lodash.merge", "@types", "Lodash", "@Types/node", "a", "0", "a.", "a..b", "a_b", "a-b", "left-pad",
        "_private", ".hidden", " lead", "a b", "a~b", "a'b", "a!b", "a(b)", "a*b", "a/b", "@a/b/c", "@a/", "@/b", "@scope/.x",
        "caf\u00e9", "a%20b", "a:b", "", std::string(214, 'a'), std::string(215, 'a'), "@" + std::string(100, 's') + "/" + std::string(112, 'p'),
    };
    // Where the preset rule and npm part, and why the rule stands as it is.
    const struct {
        std::string name;
        bool ours, npms;
        const char* why;
    } differences[] = {
        {"events", true, false, "a core module name: npm refuses it only for new packages; the package exists and projects depend on it"},
        {"buffer", true, false, "a core module name, likewise"},
        {"node_modules", true, false, "npm's exclusion list; detecting it in package.json is harmless"},
        {"@-a/b", false, true, "the rule wants every part to begin with a letter or digit; npm checks only the whole name's start"},
        {"@a/_b", false, true, "likewise for the package part"},
    };
    std::vector<std::string> npm_names = same;
    for (const auto& d : differences) npm_names.push_back(d.name);

    // Templates the check accepts, and the jobs each GitLab pipeline holds.
    const std::vector<NamedCommand> unit{{"unit", "npm test"}};
    const std::vector<std::pair<std::string, std::vector<NamedCommand>>> github = {
        {workflow("      - run: npm test\n      - run: echo between\n      - run: npm run e2e\n"), GATES},
        {workflow("      - run: cd ${{ github.workspace }}\n      - run: npm test\n"), unit},
        {"# never uses secrets\n" + workflow("      - run: |\n          npm test\n"), unit},
        {"name: QIR Lite\n\"on\":\n  push:\n    branches: [main]\n  pull_request:\npermissions:\n  contents: read\njobs:\n  unit:\n"
         "    runs-on: ubuntu-latest\n    timeout-minutes: 15\n    steps:\n      - uses: actions/checkout@v4\n      - uses: actions/setup-node@v4\n"
         "        with:\n          node-version: 20\n      - run: npm ci\n      - run: npm test\n  e2e:\n    needs: unit\n    runs-on: ubuntu-latest\n"
         "    steps:\n      - uses: actions/checkout@v4\n      - run: npm run e2e\n",
         GATES},
    };
    const std::vector<std::pair<std::string, std::set<std::string>>> gitlab = {
        {"stages: [test]\nunit:\n  stage: test\n  script:\n    - npm test\n    - npm run e2e\n", {"unit"}},
        {"a:\n  script:\n    - make\n", {"a"}},
        {"image: node:20\nstages:\n  - build\n  - test\nvariables:\n  NODE_ENV: test\ndefault:\n  interruptible: true\ncache:\n  paths: [node_modules/]\n"
         "before_script:\n  - npm ci\nworkflow:\n  rules:\n    - when: always\n.base:\n  stage: test\n  script:\n    - echo hidden\n"
         "build:\n  stage: build\n  script:\n    - npm run build\nunit:\n  extends: .base\n  script:\n    - npm test\ne2e:\n  stage: test\n"
         "  services:\n    - postgres:16\n  script:\n    - npm run e2e\n  after_script:\n    - echo done\n",
         {"build", "unit", "e2e"}},
    };
    std::vector<std::string> github_texts, gitlab_texts;
    for (const auto& [text, gates] : github) {
        ASSERT_TRUE(check_ci_template("github", text, gates)) << text;
        github_texts.push_back(text);
    }
    for (const auto& [text, jobs] : gitlab) {
        ASSERT_TRUE(check_ci_template("gitlab", text, {})) << text;
        gitlab_texts.push_back(text);
    }

    auto answer = ask_host_tools(npm_names, github_texts, gitlab_texts);
    ASSERT_TRUE(answer) << answer.error();
    for (std::size_t i = 0; i < same.size(); ++i)
        EXPECT_EQ(!first_bad_npm_name({same[i]}).has_value(), answer->npm[i]) << "\"" << same[i] << "\"";
    for (std::size_t i = 0; i < std::size(differences); ++i) {
        const auto& d = differences[i];
        EXPECT_EQ(!first_bad_npm_name({d.name}).has_value(), d.ours) << d.name;
        EXPECT_EQ(answer->npm[same.size() + i], d.npms) << d.name << ": " << d.why;
    }
    for (std::size_t i = 0; i < github.size(); ++i) EXPECT_EQ(answer->github[i], std::vector<std::string>{}) << github_texts[i];
    for (std::size_t i = 0; i < gitlab.size(); ++i) {
        ASSERT_TRUE(answer->gitlab[i].contains("jobs")) << answer->gitlab[i].dump();
        EXPECT_EQ(answer->gitlab[i]["jobs"].get<std::set<std::string>>(), gitlab[i].second) << gitlab[i].first;
    }
}

TEST(KestrumPreset, PatternsMatchWholeSegmentsAndTheWalkSkipsWhatItMust) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"**/*.tsx", "a.tsx", true},       {"**/*.tsx", "src/ui/a.tsx", true}, {"*.json", "package.json", true},
        {"*.json", "config/app.json", false}, {"src/?.ts", "src/a.ts", true},     {"src/?.ts", "src/ab.ts", false},
        {"src/**", "src", true},           {"a*b*c", "aXbYc", true},            {"a*b*c", "aXbY", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;

    test::TempDir dir;
    const fs::path repo = dir.folder("repo");
    test::write_file(repo / "src/app.ts", "");
    test::write_file(repo / "node_modules/left/index.js", "");
    test::write_file(repo / "a/b/c/d/e/f/g/h/deep.txt", "");
    fs::create_symlink(repo / "src", repo / "linked");
    auto paths = walk_repository(repo);
    auto has = [&](const std::string& p) { return std::ranges::find(paths, p) != paths.end(); };
    EXPECT_TRUE(has("src/app.ts"));
    EXPECT_TRUE(has("node_modules"));
    EXPECT_FALSE(has("node_modules/left"));
    EXPECT_TRUE(has("a/b/c/d/e/f/g/h"));
    EXPECT_FALSE(has("a/b/c/d/e/f/g/h/deep.txt"));
    EXPECT_FALSE(has("linked"));
}

// ---- the project-file merge ----

KestrumPreset commands_preset(std::vector<NamedCommand> commands, std::vector<NamedCommand> tests) {
    KestrumPreset p;
    p.id = "shop";
    p.name = "Shop";
    p.version = "1";
    p.project_yml = {std::move(commands), std::move(tests)};
    return p;
}

struct MergeCase : testing::Test {
    test::TempDir dir;
    fs::path repo = dir.folder("shop");
    void project_file(const std::string& text) { test::write_file(repo / ".torvan/project.yml", text); }
    std::pair<PlanItem, CommandsMerge> merge(std::vector<NamedCommand> commands, std::vector<NamedCommand> tests, std::string name = "shop") {
        return merge_project_yml(repo, commands_preset(std::move(commands), std::move(tests)), name);
    }
};

TEST_F(MergeCase, ANewFileHoldsTheCommentTheNameAndBothBlocks) {
    auto [item, merged] = merge({{"build", "make"}}, {{"unit", "npm \"test\""}});
    EXPECT_EQ(item.status, PlanStatus::New);
    EXPECT_FALSE(item.needs_consent);
    EXPECT_EQ(item.content,
              "# Written by QIR from an QIR Pack preset. QIR runs these commands only after you approve them.\n"
              "name: \"shop\"\ncommands:\n  build: \"make\"\nenvironment:\n  tests:\n    unit: \"npm \\\"test\\\"\"\n");
    EXPECT_EQ(merged.added, (std::vector<std::pair<std::string, std::string>>{{"commands.build", "make"}, {"environment.tests.unit", "npm \"test\""}}));
    EXPECT_FALSE(item.old_sha256);
}

TEST_F(MergeCase, AFolderNameThatIsNoVisibleTextIsNotWrittenIntoTheNameLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"shop\nprofile: full", "project"},
        {std::string("a\x01" "b"), "project"},
        {"tab\there", "project"},
        {std::string(501, 'x'), "project"},
        {std::string(500, 'x'), std::string(500, 'x')},
        {"Caf\u00e9 \"shop\"", "Caf\u00e9 \\\"shop\\\""},
    };
    for (const auto& [folder, written] : cases) {
        auto [item, merged] = merge({{"build", "make"}}, {}, folder);
        EXPECT_EQ(item.status, PlanStatus::New) << folder;
        EXPECT_THAT(item.content, HasSubstr("\nname: \"" + written + "\"\n")) << folder;
        auto read = project_commands::parse_commands(item.content);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, (std::vector<project_commands::CommandEntry>{{"commands.build", "make"}})) << folder;
    }
}

TEST_F(MergeCase, EntriesGoAfterTheBlockWithItsIndentAndCommentsStayAfterThem) {
    project_file("name: shop\ncommands:\n    lint: \"eslint\"\n\n# the tests follow\nenvironment: {}\n");
    auto [item, merged] = merge({{"build", "make"}}, {{"unit", "npm test"}});
    ASSERT_EQ(item.status, PlanStatus::Merge) << item.reason.value_or("");
    EXPECT_TRUE(item.needs_consent);
    EXPECT_EQ(item.content,
              "name: shop\ncommands:\n    lint: \"eslint\"\n    build: \"make\"\n\n# the tests follow\nenvironment:\n  tests:\n    unit: \"npm test\"\n");
}

TEST_F(MergeCase, ByteOrderMarkAndCarriageReturnsAreKept) {
    project_file("\xEF\xBB\xBFname: shop\r\ncommands: # ours\r\n  lint: eslint\r\n");
    auto [item, merged] = merge({{"build", "make"}}, {});
    ASSERT_EQ(item.status, PlanStatus::Merge) << item.reason.value_or("");
    EXPECT_EQ(item.content, "\xEF\xBB\xBFname: shop\r\ncommands: # ours\r\n  lint: eslint\r\n  build: \"make\"\r\n");
    // The project file's own reader sees the old command and the added one.
    auto read = project_commands::parse_commands(std::string_view(item.content).substr(3));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::vector<project_commands::CommandEntry>{{"commands.lint", "eslint"}, {"commands.build", "make"}}));
}

TEST_F(MergeCase, WhatCannotBeMergedSafelyIsBlocked) {
    struct Case {
        const char* what;
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {"an environment value", "environment: prod\n",
         "QIR can't read the commands in project.yml (line 1: `environment:` must be a block of `name: value` lines), so it adds none"},
        // The command reader refuses a value that is no block itself, so the merge never reaches the line edit.
        {"a flow map of commands", "commands: {lint: eslint}\nenvironment:\n",
         "QIR can't read the commands in project.yml (line 1: `commands:` must be a block of `name: value` lines), so it adds none"},
        {"not UTF-8", "name: caf\xe9\n", ".torvan/project.yml is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        project_file(c.file);
        auto [item, merged] = merge({{"build", "make"}}, {{"unit", "npm test"}});
        EXPECT_EQ(item.status, PlanStatus::Blocked) << c.what;
        EXPECT_EQ(item.reason.value_or(""), c.reason) << c.what;
        EXPECT_TRUE(merged.added.empty()) << c.what;
        EXPECT_EQ(item.new_sha256, "") << c.what;
    }
}

TEST_F(MergeCase, KnownCommandsAreSameOrSkippedAndNeverChanged) {
    project_file("commands:\n  build: make\n  lint: eslint .\n");
    auto [item, merged] = merge({{"build", "make"}, {"lint", "eslint"}}, {});
    EXPECT_EQ(item.status, PlanStatus::Same);
    EXPECT_EQ(item.content, "commands:\n  build: make\n  lint: eslint .\n");
    EXPECT_EQ(merged.same, std::vector<std::string>{"commands.build"});
    ASSERT_EQ(merged.skipped.size(), 1u);
    EXPECT_EQ(merged.skipped[0].key, "commands.lint");
    EXPECT_EQ(merged.skipped[0].existing, "eslint .");
}

// ---- plan, outcome and ledgers ----

struct PlanCase : testing::Test {
    test::TempDir dir;
    fs::path repo = dir.folder("shop");
    KestrumPreset preset = [] {
        KestrumPreset p;
        p.id = "shop";
        p.name = "Shop";
        p.version = "1";
        p.files = {{"README.md", "# {{project_name}} by {{ preset_id }}\n", true}, {"scripts/setup.sh", "echo hi\n", false}};
        p.rules = "Be kind.";
        p.ci = PresetCi{"\"on\": push\njobs:\n  a:\n    runs-on: x\n    steps:\n      - run: make\n", "a:\n  script:\n    - make\n"};
        p.project_yml.commands = {{"build", "make"}};
        return p;
    }();
    Result<PresetPlan> plan(const FileMap& device = {}) { return build_plan(repo, "pack", "Pack", preset, device); }
    const PlanItem& item(const PresetPlan& p, std::string_view path) {
        return *std::ranges::find_if(p.items, [&](const PlanItem& i) { return i.path == path; });
    }
};

TEST_F(PlanCase, AFirstPlanIsNewWithConsentWhereBuildToolsAndCiAreConcerned) {
    test::write_file(repo / ".torvan/project.yml", "environment:\n  git:\n    hosting: gitlab\n");
    auto p = plan();
    ASSERT_TRUE(p) << p.error();
    std::vector<std::string> paths;
    for (const auto& i : p->items) paths.push_back(i.path + " " + std::string(status_word(i.status)) + (i.needs_consent ? " tick" : ""));
    EXPECT_EQ(paths, (std::vector<std::string>{"README.md new", "scripts/setup.sh new tick", ".torvan/rules/preset-shop.md new", ".gitlab-ci.yml new tick",
                                               ".torvan/project.yml merge tick"}));
    EXPECT_EQ(item(*p, "README.md").content, "# shop by shop\n");
    EXPECT_FALSE(p->nothing_to_do);
    auto again = plan();
    EXPECT_EQ(again->sha256, p->sha256);
    test::write_file(repo / "README.md", "mine\n");
    auto changed = plan();
    EXPECT_NE(changed->sha256, p->sha256);
    EXPECT_EQ(item(*changed, "README.md").status, PlanStatus::Conflict);
}

TEST_F(PlanCase, ACiFolderInAnotherLetterCaseBlocksTheExport) {
    test::write_file(repo / ".torvan/project.yml", "environment:\n  git:\n    hosting: github\n");
    fs::create_directories(repo / ".github/Workflows");
    auto p = plan();
    ASSERT_TRUE(p) << p.error();
    const PlanItem& ci = item(*p, ".github/workflows/qir-lite.yml");
    EXPECT_EQ(ci.status, PlanStatus::Blocked);
    EXPECT_EQ(ci.reason.value_or(""),
              "This project has the folder .github/Workflows where your git host expects another letter case; QIR does not export CI into it.");
}

TEST_F(PlanCase, BothLedgersMustNameAFileForItToCountAsAnUpdate) {
    preset.files = {{"docs/guide.md", "v1\n", false}};
    preset.rules.reset();
    preset.ci.reset();
    preset.project_yml = {};
    auto first = plan();
    ASSERT_TRUE(first) << first.error();
    PlanOutcome outcome = plan_outcome(*first, "pack", preset, {});
    ASSERT_TRUE(outcome.record_text);
    for (const PlanWrite& w : outcome.writes) ASSERT_TRUE(repo::write_file(repo, w.path, w.content, repo::WriteExpectation{w.expected_sha256}));
    ASSERT_TRUE(repo::write_file(repo, RECORD_PATH, *outcome.record_text, std::nullopt));
    auto record = read_record(repo);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->presets.at("pack/shop").files.at("docs/guide.md"), outcome.device_map.at("docs/guide.md"));

    // The same preset again: every file Same and nothing to do.
    auto same = plan(outcome.device_map);
    EXPECT_TRUE(same->nothing_to_do);

    preset.version = "2";
    preset.files[0].content = "v2\n";
    EXPECT_EQ(item(*plan(outcome.device_map), "docs/guide.md").status, PlanStatus::Update);
    // The record alone (say, copied from another clone) does not make the file ours.
    EXPECT_EQ(item(*plan({}), "docs/guide.md").status, PlanStatus::Conflict);

    const fs::path ledger = dir.path() / "data" / std::string(DEVICE_LEDGER_FILE);
    ASSERT_TRUE(write_device_ledger(ledger, "/r", "pack/shop", outcome.device_map));
    ASSERT_TRUE(write_device_ledger(ledger, "/other", "p/x", {{"a", "b"}}));
    EXPECT_EQ(device_ledger_files(ledger, "/r", "pack/shop"), outcome.device_map);
    test::write_file(ledger, "{broken");
    EXPECT_TRUE(device_ledger_files(ledger, "/r", "pack/shop").empty());
}

TEST_F(PlanCase, AForeignRecordStopsThePlan) {
    test::write_file(repo / ".torvan/presets.json", R"({"schema": 2, "presets": {}})");
    EXPECT_EQ(plan().error(), ".torvan/presets.json has schema 2; this QIR reads schema 1");
    test::write_file(repo / ".torvan/presets.json", R"({"schema": 1, "schema": 1, "presets": {}})");
    EXPECT_EQ(plan().error(), ".torvan/presets.json can't be read (duplicate field `schema`); fix or remove it before applying a preset");
}

// ---- loading a pack's preset ----

TEST(KestrumPreset, APackPresetIsLoadedOnlyFromAPlainManifest) {
    test::TempDir dir;
    const fs::path packs = dir.folder("packs");
    test::write_file(packs / "good/manifest.json", json{{"id", "good"}, {"name", "Good"}, {"description", "d"}, {"kestrum_preset", valid_preset()}}.dump());
    test::write_file(packs / "none/manifest.json", json{{"id", "none"}, {"name", "None"}, {"description", "d"}}.dump());
    test::write_file(packs / "bad/manifest.json", json{{"id", "bad"}}.dump());
    fs::create_directories(packs / "folder/manifest.json");
    fs::create_directories(packs / "link");
    fs::create_symlink(packs / "good/manifest.json", packs / "link/manifest.json");
    struct Case {
        std::string id, expected;
    };
    const Case cases[] = {
        {"good", "Good"},
        {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\" is not an QIR Pack id"},
        {"", "\"\" is not an QIR Pack id"},
        {"../x", "\"../x\" is not an QIR Pack id"},
        {"missing", "The QIR Pack missing is not installed"},
        {"folder", "The QIR Pack folder has an unreadable manifest"},
        {"link", "The QIR Pack link has an unreadable manifest"},
        {"none", "The QIR Pack none has no project preset"},
        {"bad", "The QIR Pack bad has an invalid manifest: missing field `name` at line 1 column 12"},
    };
    for (const Case& c : cases) {
        auto loaded = load_pack_preset(packs, c.id);
        EXPECT_EQ(loaded ? loaded->pack_name : loaded.error(), c.expected) << c.id;
    }
}

}  // namespace
}  // namespace qir::kestrum::preset
