#include "kestrum/repo/contract.hpp"

#include "kestrum/lite/run.hpp"

#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace qir::lite_contract {
namespace {

using Kind = YamlValue::Kind;

std::string int_text(__int128 value) {
    if (value == 0) return "0";
    bool negative = value < 0;
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    while (magnitude > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    return negative ? "-" + digits : digits;
}

// The tree in the oracle's typed JSON form (tests/oracles/yaml/load_yaml.py).
nlohmann::json canon(const YamlValue& value) {
    switch (value.kind) {
        case Kind::Null: return nlohmann::json::array({"null"});
        case Kind::Bool: return nlohmann::json::array({"bool", value.boolean});
        case Kind::Int: return nlohmann::json::array({"int", int_text(value.integer)});
        case Kind::Float: return nlohmann::json::array({"float", std::isnan(value.number) ? std::string("nan") : fmt::format("{:.17g}", value.number)});
        case Kind::Str: return nlohmann::json::array({"str", value.text});
        case Kind::Timestamp: return nlohmann::json::array({"timestamp", value.text});
        case Kind::Seq: {
            nlohmann::json items = nlohmann::json::array();
            for (const YamlValue& item : value.items) items.push_back(canon(item));
            return nlohmann::json::array({"seq", items});
        }
        case Kind::Map: {
            nlohmann::json entries = nlohmann::json::array();
            for (const YamlEntry& entry : value.entries) entries.push_back(nlohmann::json::array({canon(entry.key), canon(entry.value)}));
            return nlohmann::json::array({"map", entries});
        }
        default: return nlohmann::json::array({"refused"});
    }
}

nlohmann::json parsed(std::string_view text) {
    auto tree = parse_yaml(text);
    if (!tree) return nlohmann::json::array({tree.error().duplicate_key ? "duplicate" : "failed"});
    return canon(*tree);
}

nlohmann::json pyyaml(const test::TempDir& dir, const std::string& text) {
    auto file = dir.path() / "doc.yml";
    test::write_file(file, text);
    auto run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests" / "oracles" / "yaml" / "load_yaml.py").string(), file.string()});
    EXPECT_EQ(run.status, 0) << run.errors;
    return nlohmann::json::parse(run.output, nullptr, false);
}

TEST(YamlReader, AgreesWithPyYamlOnTheAcceptedSubset) {
    test::TempDir dir;
    const std::vector<std::string> documents = {
        // Plain scalars typed by the YAML 1.1 rules.
        "a: yes\nb: On\nc: off\nd: NO\ne: y\nf: n\ng: ~\nh: null\ni:\nj: 017\nk: 0x1F\nl: 0b101\nm: 1_000\nn: 1:30\n"
        "o: 1.5\np: 1.0e+3\nq: .5\nr: 1e3\ns: 09\nt: 0o17\nu: -12\nv: +7\nw: 0\nx: 1.\ny: -1:30\nz: 2024-01-31x\n"
        "date: 2024-01-31\nbig: 170141183460469231731687303715884105727\nsmall: -170141183460469231731687303715884105727\n",
        // Quoted scalars and their escapes.
        "a: 'it''s'\nb: \"tab\\there\\x41\\u00e9\\U0001F600\"\nc: \"q\\\"\\\\/\"\nd: '1'\ne: \"\"\nf: 'a # not a comment'\n"
        "g: \"two\n  lines\"\nh: 'kept\n\n  blank'\n",
        // Block scalars with each chomping indicator, and an indentation indicator.
        "lit: |\n  a\n\n  b\nstrip: |-\n  a\n  b\n\nkeep: |+\n  a\n  b\n\n\nfold: >\n  a\n  b\nfold_strip: >-\n  a\n  b\n"
        "fold_keep: >+\n  a\n  b\n\nmore: >\n  a\n    b\n  c\nind: |2\n    two extra\n  base\nlast: x\n",
        // A flow sequence over three lines with comments, and flow mappings.
        "list: [a, b,  # first\n  'c d', \"e\",  # second\n  1, ~, {k: v, n: }]\nmap: {a: 1, b: [x, y], c: {d: e}}\nempty: []\nnone: {}\n",
        // Nesting: sequences at the key's indentation, mappings in sequences, plain continuations.
        "top:\n  list:\n  - name: a\n    cmd: b\n  - - nested\n    - deeper\n  - plain\n    continued\n  -\n    key: value\n"
        "  text: one\n    two\n\n    three\n",
        "- 1\n- two\n- [three, 3]\n",
        "just a scalar\n",
        "--- # a comment\nk: v\n...\n",
        "\xEF\xBB\xBFkey: value\r\nother: 2\r\n",
    };
    for (const std::string& doc : documents) EXPECT_EQ(parsed(doc), pyyaml(dir, doc)) << doc;

    // The named differences: timestamps stay text, integers reach 128 bits, .inf and .nan
    // are NaN, and a repeated key is refused where PyYAML keeps the last value.
    struct Difference {
        std::string doc;
        nlohmann::json ours;
    };
    const Difference differences[] = {
        {"t: 2001-12-14t21:59:43.10-05:00\n", nlohmann::json::parse(R"(["map",[[["str","t"],["timestamp","2001-12-14t21:59:43.10-05:00"]]]])")},
        {"i: 999999999999999999999999999999999999999999\n",
         nlohmann::json::parse(R"(["map",[[["str","i"],["int","170141183460469231731687303715884105727"]]]])")},
        {"a: .inf\nb: -.Inf\nc: .NaN\n",
         nlohmann::json::parse(R"(["map",[[["str","a"],["float","nan"]],[["str","b"],["float","nan"]],[["str","c"],["float","nan"]]]])")},
        {"a: 1\na: 2\n", nlohmann::json::array({"duplicate"})},
    };
    for (const Difference& d : differences) {
        EXPECT_EQ(parsed(d.doc), d.ours) << d.doc;
        EXPECT_NE(pyyaml(dir, d.doc), d.ours) << "not a difference after all: " << d.doc;
    }
}

TEST(YamlReader, RefusalsFailCleanly) {
    std::string deep;
    for (int i = 0; i <= MAX_DEPTH + 1; ++i) deep += std::string(static_cast<std::size_t>(2 * i), ' ') + "k" + std::to_string(i) + ":\n";
    deep += std::string(static_cast<std::size_t>(2 * (MAX_DEPTH + 2)), ' ') + "end: 1\n";
    std::string not_so_deep;
    for (int i = 0; i < MAX_DEPTH; ++i) not_so_deep += std::string(static_cast<std::size_t>(2 * i), ' ') + "k" + std::to_string(i) + ":\n";
    not_so_deep += std::string(static_cast<std::size_t>(2 * MAX_DEPTH), ' ') + "end: 1\n";
    std::string deep_flow = "k: " + std::string(MAX_DEPTH + 2, '[') + std::string(MAX_DEPTH + 2, ']') + "\n";

    struct Case {
        std::string doc;
        const char* outcome;  // "duplicate", "failed", or "ok"
    };
    const Case cases[] = {
        {"%YAML 1.1\n---\na: 1\n", "failed"},
        {"a: !!str 1\n", "failed"},
        {"a: !tag x\n", "failed"},
        {"a: &anchor 1\nb: *anchor\n", "failed"},
        {"a: *alias\n", "failed"},
        {"!key: 1\n", "failed"},
        {"<<: {a: 1}\n", "failed"},
        {"a: <<\n", "failed"},
        {"- =\n", "failed"},
        {"a: [=]\n", "failed"},
        {"? complex\n: key\n", "failed"},
        {"[a]: 1\n", "failed"},
        {"{a: 1}: 1\n", "failed"},
        {"a: {{b: 1}: 2}\n", "failed"},
        {"a: 1\n---\nb: 2\n", "failed"},
        {"--- a: 1\n", "failed"},
        {"a: 1\n...\nb: 2\n", "failed"},
        {"a: 1\n...\n", "ok"},
        {"a:\n\tb: 1\n", "failed"},
        {"a:\n  b: 1\n\tc: 2\n", "failed"},
        {"a: [1, 2\n", "failed"},
        {"a: 'open\n", "failed"},
        {"a: [x #y, z]\n", "failed"},
        {"a: [\"x #y\", z]\n", "failed"},
        {"a: [x, |]\n", "failed"},
        {"a: \"\\q\"\n", "failed"},
        {"a: \"\\ud800\"\n", "failed"},
        {"a: \"\\x+A\"\n", "ok"},
        {"a: b\n  c: d\n", "failed"},
        {"a: b: c\n", "failed"},
        {"a:\nb\n", "failed"},
        {"a:\n  b: 1\n c: 2\n", "failed"},
        {"- a\nb: 1\n", "failed"},
        {"a: |x\n  t\n", "failed"},
        {"a: |+ -\n  t\n", "failed"},
        {"a: 1\nb:\n  a: 1\n  b: 2\n", "ok"},
        {"a: 1\nb:\n  x: 1\n  x: 2\n", "duplicate"},
        {"1: a\n01: b\n", "duplicate"},
        {"1: a\n'1': b\n1.0: c\n", "ok"},
        {"~: a\nnull: b\n", "duplicate"},
        {"list: [{a: 1, a: 2}]\n", "duplicate"},
        // A block sequence item is tried as a mapping entry first, and a flow key is refused.
        {"- {a: 1}\n", "failed"},
        {"- [a, b]\n", "ok"},
        // The first problem in the check's order decides: this mapping's duplicate comes before
        // the merge key in a sequence below it.
        {"a: [<<]\nb: 1\nb: 2\n", "duplicate"},
        {"a: {<<: 1}\nb: 1\nb: 2\n", "duplicate"},
        {"<<: 1\nb: 1\nb: 2\n", "failed"},
        {"", "ok"},
        {"# only a comment\n", "ok"},
        {"---\n", "ok"},
        {deep, "failed"},
        {not_so_deep, "ok"},
        {deep_flow, "failed"},
        {"a: \xFF\n", "failed"},
    };
    for (const Case& c : cases) {
        auto result = parse_yaml(c.doc);
        std::string outcome = result ? "ok" : result.error().duplicate_key ? "duplicate" : "failed";
        EXPECT_EQ(outcome, c.outcome) << c.doc;
    }
}

TEST(YamlReader, EdgeCasesOfTheReader) {
    struct Case {
        std::string doc;
        std::string tree;  // the typed JSON form
    };
    const Case cases[] = {
        {"", R"(["null"])"},
        {"a:\n- x\n", R"(["map",[[["str","a"],["seq",[["str","x"]]]]]])"},
        {"- name: a\n  cmd: b\n", R"(["seq",[["map",[[["str","name"],["str","a"]],[["str","cmd"],["str","b"]]]]]])"},
        // Escapes are decoded after the lines are joined: the backslash escapes the joining space.
        {"a: \"x\\\n  y\"\n", R"(["map",[[["str","a"],["str","x y"]]]])"},
        // The comment cut does not look at commas either: the first line's "," goes with the comment.
        {"a: [x #y,\n  z]\n", R"(["map",[[["str","a"],["seq",[["str","x z"]]]]]])"},
        {"a: |\n  a\n\n  b\n", R"(["map",[[["str","a"],["str","a\n\nb\n"]]]])"},
        {"a: |-\n  a\n\n  b\n\n", R"(["map",[[["str","a"],["str","a\n\nb"]]]])"},
        {"a: >\n  a\n  b\n", R"(["map",[[["str","a"],["str","a b\n"]]]])"},
        {"a: >\n  a\n    b\n", R"(["map",[[["str","a"],["str","a\n  b\n"]]]])"},
        // A kept block at the very end of a text that ends with a line feed counts its last line.
        {"a: |+\n  x\n", R"(["map",[[["str","a"],["str","x\n\n"]]]])"},
        {"a: one\n  two\n\n  three # c\nb: 1\n", R"(["map",[[["str","a"],["str","one two\nthree"]],[["str","b"],["int","1"]]]])"},
        {"a: 1\n  2\n", R"(["map",[[["str","a"],["str","1 2"]]]])"},
        {"a: 1:2\n", R"(["map",[[["str","a"],["int","62"]]]])"},
        {"a: -0.0\n", R"(["map",[[["str","a"],["float","-0"]]]])"},
        {"0.0: a\n-0.0: b\n.nan: c\n", R"(["map",[[["float","0"],["str","a"]],[["float","-0"],["str","b"]],[["float","nan"],["str","c"]]]])"},
        {"a: -0b11\nb: 0x_ff\nc: 0b\n", R"(["map",[[["str","a"],["int","-3"]],[["str","b"],["int","255"]],[["str","c"],["str","0b"]]]])"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.doc), nlohmann::json::parse(c.tree)) << c.doc;
    EXPECT_FALSE(parse_yaml("a: one # c\n  two\n")) << "a commented line ends the scalar";
    EXPECT_FALSE(parse_yaml(".nan: a\n.NaN: b\n")) << "all NaN keys are one key";
}

// ---- The contract ----

const std::string VALID =
    "name: Demo\n"
    "profile: lite\n"
    "lite_contract: 1\n"
    "environment:\n"
    "  git:\n"
    "    hosting: github\n"
    "    remote: git@github.com:me/demo.git\n"
    "    default_branch: main\n"
    "    branch_policy: ticket-branch\n"
    "    push: ask\n"
    "    pull: ask\n"
    "    pr: ask\n"
    "  tests:\n"
    "    unit: npm test\n"
    "    lint: \" npm run lint \"\n"
    "  deploy:\n"
    "    method: ci\n"
    "  local_dev:\n"
    "    method: npm-dev\n"
    "    start_command: npm run dev\n"
    "    url: http://localhost:3000\n";

// VALID with lines replaced: each pair is a whole line (without its line feed) and what
// takes its place ("" removes the line).
std::string with(std::vector<std::pair<std::string, std::string>> changes) {
    std::string text = VALID;
    for (const auto& [line, replacement] : changes) {
        auto at = text.find(line + "\n");
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) continue;
        text.replace(at, line.size() + 1, replacement.empty() ? "" : replacement + "\n");
    }
    return text;
}

TEST(LiteContract, ValidationCodesInOrder) {
    struct Case {
        std::string text;
        Codes expected;
    };
    const std::string project_only = "name: Demo\nprofile: lite\nlite_contract: 1\n";
    const Case cases[] = {
        {VALID, {}},
        {"", {"project.not_mapping"}},
        {"# only comments\n", {"project.not_mapping"}},
        {"- a\n- b\n", {"project.not_mapping"}},
        {VALID + "name: Again\n", {"project.yaml.duplicate_key"}},
        {with({{"    push: ask", "    push: ask\n    push: auto"}}), {"project.yaml.duplicate_key"}},
        {with({{"    push: ask", "\tpush: ask"}}), {"project.yaml.invalid"}},
        {with({{"profile: lite", "profile: Lite"}}), {"project.profile.invalid"}},
        {with({{"profile: lite", ""}}), {"project.profile.invalid"}},
        {with({{"lite_contract: 1", "lite_contract: 0x1"}}), {}},
        {with({{"lite_contract: 1", "lite_contract: +1"}}), {}},
        {with({{"lite_contract: 1", "lite_contract: '1'"}}), {"project.lite_contract.unsupported"}},
        {with({{"lite_contract: 1", "lite_contract: 1.0"}}), {"project.lite_contract.unsupported"}},
        {with({{"lite_contract: 1", "lite_contract: 2"}}), {"project.lite_contract.unsupported"}},
        {with({{"lite_contract: 1", "lite_contract:"}}), {"project.lite_contract.missing"}},
        {with({{"name: Demo", "name: 123"}}), {"project.name.invalid"}},
        {with({{"name: Demo", "name: '  '"}}), {"project.name.missing"}},
        {with({{"name: Demo", "name: \"\\u2003\\x1c\""}}), {"project.name.missing"}},
        {with({{"name: Demo", ""}}), {"project.name.missing"}},
        {VALID + "acceptance: docs/../x\n", {"project.acceptance.invalid"}},
        {VALID + "acceptance: ./docs\n", {"project.acceptance.invalid"}},
        {VALID + "acceptance: /docs\n", {"project.acceptance.invalid"}},
        {VALID + "acceptance: docs/\n", {"project.acceptance.invalid"}},
        {VALID + "acceptance: C:\\docs\n", {"project.acceptance.invalid"}},
        {VALID + "acceptance:\n", {"project.acceptance.invalid"}},
        {VALID + "acceptance: my docs/accept ance\n", {}},
        {VALID + "evidence: |\n  docs/ev\n", {}},
        {VALID + "evidence: 12\n", {"project.evidence.invalid"}},
        {"profile: Lite\nname: 5\n", {"project.profile.invalid", "project.lite_contract.missing", "project.name.invalid", "environment.missing"}},
        {project_only + "environment: 5\n", {"environment.invalid"}},
        {project_only + "environment:\n  other: 1\n",
         {"environment.git.missing", "environment.local_dev.missing", "environment.tests.missing", "environment.deploy.missing"}},
        {project_only + "environment:\n  git: 1\n  local_dev: []\n  tests: [a]\n  deploy: x\n",
         {"environment.git.invalid", "environment.local_dev.invalid", "environment.tests.invalid", "environment.deploy.invalid"}},
        {with({{"    hosting: github", "    hosting: none"}}), {"environment.git.remote.unexpected", "environment.git.policy.needs_remote"}},
        {with({{"    hosting: github", "    hosting: none"}, {"    remote: git@github.com:me/demo.git", "    remote: 5"}, {"    push: ask", "    push: never"},
               {"    pull: ask", "    pull: never"}, {"    pr: ask", "    pr: never"}}),
         {"environment.git.remote.unexpected"}},
        {with({{"    hosting: github", "    hosting: none"}, {"    remote: git@github.com:me/demo.git", "    remote: ' '"}, {"    push: ask", "    push: never"},
               {"    pull: ask", "    pull: never"}}),
         {"environment.git.policy.needs_remote"}},
        {with({{"    hosting: github", "    hosting: none"}, {"    remote: git@github.com:me/demo.git", ""}, {"    push: ask", "    push: never"},
               {"    pull: ask", "    pull: never"}, {"    pr: ask", "    pr: auto"}}),
         {"environment.git.policy.needs_remote"}},
        {with({{"    hosting: github", "    hosting: other"}, {"    push: ask", "    push: never"}, {"    branch_policy: ticket-branch", "    branch_policy: default-branch"}}),
         {"environment.git.pr.needs_forge", "environment.git.pr.needs_ticket_branch", "environment.git.pr.needs_push"}},
        {with({{"    pull: ask", ""}}), {"environment.git.pull.invalid"}},
        {with({{"    push: ask", "    push: sometimes"}, {"    pr: ask", "    pr: Ask"}}), {"environment.git.push.invalid", "environment.git.pr.invalid"}},
        {with({{"    hosting: github", "    hosting: bitbucket"}, {"    remote: git@github.com:me/demo.git", ""}}), {"environment.git.hosting.invalid"}},
        {with({{"    remote: git@github.com:me/demo.git", ""}}), {"environment.git.remote.missing"}},
        {with({{"    remote: git@github.com:me/demo.git", "    remote: [a]"}}), {"environment.git.remote.invalid"}},
        {with({{"    remote: git@github.com:me/demo.git", "    remote: https://me:tok@github.com/me/demo.git"}}), {"environment.git.remote.credentials"}},
        {with({{"    default_branch: main", "    default_branch: feature//x"}}), {"environment.git.default_branch.invalid"}},
        {with({{"    default_branch: main", "    default_branch: main/"}}), {"environment.git.default_branch.invalid"}},
        {with({{"    default_branch: main", "    default_branch: release..1"}}), {"environment.git.default_branch.invalid"}},
        {with({{"    default_branch: main", "    default_branch: 'main '"}}), {"environment.git.default_branch.invalid"}},
        {with({{"    default_branch: main", "    default_branch: release/1.0_rc-2"}}), {}},
        {with({{"    default_branch: main", "    default_branch: 2"}}), {"environment.git.default_branch.invalid"}},
        {with({{"    default_branch: main", ""}}), {"environment.git.default_branch.missing"}},
        {with({{"    branch_policy: ticket-branch", ""}}), {"environment.git.branch_policy.invalid"}},
        {with({{"  tests:", "  tests: {}"}, {"    unit: npm test", ""}, {"    lint: \" npm run lint \"", ""}}), {}},
        {with({{"    unit: npm test", "    Unit: npm test"}}), {"environment.tests.invalid"}},
        {with({{"    unit: npm test", "    unit: ''"}}), {"environment.tests.invalid"}},
        {with({{"    unit: npm test", "    unit: 5"}}), {"environment.tests.invalid"}},
        {with({{"  tests:", "  tests:\n    - npm test"}, {"    unit: npm test", ""}, {"    lint: \" npm run lint \"", ""}}), {"environment.tests.invalid"}},
        {with({{"  tests:", ""}, {"    unit: npm test", ""}, {"    lint: \" npm run lint \"", ""}}), {"environment.tests.missing"}},
        {with({{"    method: npm-dev", "    method: other"}, {"    start_command: npm run dev", ""}, {"    url: http://localhost:3000", ""}}),
         {"environment.local_dev.notes.missing"}},
        {with({{"    method: npm-dev", "    method: other\n    notes: run it by hand"}, {"    start_command: npm run dev", ""}, {"    url: http://localhost:3000", ""}}), {}},
        {with({{"    start_command: npm run dev", ""}, {"    url: http://localhost:3000", ""}}),
         {"environment.local_dev.start_command.missing", "environment.local_dev.url.missing"}},
        {with({{"    start_command: npm run dev", "    start_command: [npm]"}, {"    url: http://localhost:3000", "    url: 8080"}}),
         {"environment.local_dev.start_command.invalid", "environment.local_dev.url.invalid"}},
        {with({{"    method: npm-dev", "    method: vagrant"}}), {"environment.local_dev.method.invalid"}},
        {with({{"    url: http://localhost:3000", "    url: http://[::1]:8080/app"}}), {}},
        {with({{"    url: http://localhost:3000", "    url: http://dev@localhost:3000"}}), {"environment.local_dev.url.invalid"}},
        {with({{"    url: http://localhost:3000", "    url: localhost:3000"}}), {"environment.local_dev.url.invalid"}},
        {with({{"    url: http://localhost:3000", "    url: ftp://localhost"}}), {"environment.local_dev.url.invalid"}},
        {with({{"    method: ci", "    method: manual"}}), {"environment.deploy.notes.missing"}},
        {with({{"    method: ci", "    method: manual\n    notes: 7"}}), {"environment.deploy.notes.invalid"}},
        {with({{"    method: ci", "    method: rsync"}}), {"environment.deploy.method.invalid"}},
        // One file can speak of every block; a code found twice keeps its first place.
        {with({{"    hosting: github", "    hosting: nope"}, {"    default_branch: main", "    default_branch: 5"}, {"    method: npm-dev", "    method: x"},
               {"    unit: npm test", "    Unit: x"}, {"    method: ci", "    method: y"}}),
         {"environment.git.hosting.invalid", "environment.git.default_branch.invalid", "environment.local_dev.method.invalid",
          "environment.tests.invalid", "environment.deploy.method.invalid"}},
    };
    for (const Case& c : cases) EXPECT_EQ(validate(c.text), c.expected) << c.text;
}

TEST(LiteContract, ReadContract) {
    auto contract = read_contract(VALID);
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->name, "Demo");
    EXPECT_EQ(contract->acceptance_dir, "docs/acceptance");
    EXPECT_EQ(contract->evidence_dir, "docs/evidence");
    EXPECT_EQ(contract->default_branch, "main");
    EXPECT_EQ(contract->branch_policy, "ticket-branch");
    EXPECT_EQ(contract->tests, (std::vector<Gate>{{"unit", "npm test"}, {"lint", "npm run lint"}}));
    EXPECT_EQ(contract->hosting, "github");
    EXPECT_EQ(contract->remote, "git@github.com:me/demo.git");
    EXPECT_EQ(contract->push, "ask");
    auto placed = read_contract(VALID + "acceptance: qa/accept\nevidence: qa/evidence\n");
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->acceptance_dir, "qa/accept");
    EXPECT_EQ(placed->evidence_dir, "qa/evidence");
    EXPECT_EQ(read_contract("name: x\n").error(), (Codes{"project.profile.invalid", "project.lite_contract.missing", "environment.missing"}));
}

TEST(LiteContract, Remotes) {
    struct Case {
        std::string remote;
        Codes codes;
        bool secret;
    };
    const Case cases[] = {
        {"git@github.com:me/demo.git", {}, false},
        {"https://github.com/me/demo.git", {}, false},
        {"http://git.example.com/demo", {}, false},
        {"HTTPS://GitHub.COM/me/demo.git", {}, false},
        {"https://me@github.com/me/demo.git", {"environment.git.remote.credentials"}, true},
        {"https://me:tok@github.com/me/demo.git", {"environment.git.remote.credentials"}, true},
        {"ssh://git@github.com/me/demo.git", {}, false},
        {"ssh://git:pw@github.com/me/demo.git", {"environment.git.remote.credentials"}, true},
        {"git://host.example/x", {}, false},
        {"file:///srv/demo.git", {"environment.git.remote.invalid"}, false},
        {"ftp://host/demo.git", {"environment.git.remote.invalid"}, false},
        {"https://github.com:0/me/demo.git", {"environment.git.remote.invalid"}, false},
        {"https://github.com:65536/x", {"environment.git.remote.invalid"}, false},
        {"https://github.com:443/x", {}, false},
        {"https://git hub.com/x", {"environment.git.remote.invalid"}, false},
        {"https://github.com/x\n", {"environment.git.remote.invalid"}, false},
        {"https://github.com/me/demo.git?token=1", {}, true},
        {"https://github.com/me/demo.git#frag", {}, true},
        {"https://[::1]:8443/x", {}, false},
        {"https://[::1/x", {"environment.git.remote.invalid"}, false},
        {"https://ex_ample.com./x", {}, false},
        {"https://exa..mple.com/x", {"environment.git.remote.invalid"}, false},
        {"/srv/demo.git", {"environment.git.remote.invalid"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_remote(c.remote), c.codes) << c.remote;
        EXPECT_EQ(remote_has_secret(c.remote), c.secret) << c.remote;
    }
    EXPECT_TRUE(remote_has_secret("  https://me@github.com/x  ")) << "trimmed before the check";
    // Hosts are lower-cased with the full Unicode mapping before the host pattern.
    EXPECT_FALSE(check_url("https://ÉXAMPLE.com/", {"https"}));
    EXPECT_TRUE(check_url(" \t https://EXAMPLE.com/", {"https"}));
    EXPECT_TRUE(check_url("ht\ntps://example.com", {"https"}));
    EXPECT_EQ(url_authority("https://u@h:1/p?q#f"), "u@h:1");
    EXPECT_EQ(url_authority("no scheme"), "");
}

// ---- Acceptance files ----

const std::string ACCEPTANCE =
    "# L-12 Add login\n"
    "\n"
    "Summary.\n"
    "\n"
    "## Goal\n"
    "Log in.\n"
    "\n"
    "## User acceptance criteria\n"
    "<!-- one line per criterion -->\n"
    "- UAC-1: the form shows\n"
    "- UAC-2: a wrong password is refused\n"
    "\n"
    "## Status\n"
    "UAC-1: PASS — verified by the gate report\n"
    "UAC-2: PENDING\n";

std::string acceptance_with(std::vector<std::pair<std::string, std::string>> changes) {
    std::string text = ACCEPTANCE;
    for (const auto& [line, replacement] : changes) {
        auto at = text.find(line + "\n");
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) text.replace(at, line.size() + 1, replacement.empty() ? "" : replacement + "\n");
    }
    return text;
}

TEST(AcceptanceFile, CodesInOrder) {
    struct Case {
        std::string name;
        std::string text;
        Codes expected;
    };
    const std::string name = "L-12-add-login.md";
    const Case cases[] = {
        {name, ACCEPTANCE, {}},
        {"L-12-add-login.md\n", ACCEPTANCE, {}},
        {"L-012-x.md", ACCEPTANCE, {"acceptance.filename.invalid"}},
        {"L-3-Add.md", ACCEPTANCE, {"acceptance.filename.invalid"}},
        {"L-3-add--login.md", ACCEPTANCE, {"acceptance.filename.invalid"}},
        {"L-3.md", ACCEPTANCE, {"acceptance.filename.invalid"}},
        {"L-3-add.txt", ACCEPTANCE, {"acceptance.filename.invalid"}},
        {name, acceptance_with({{"# L-12 Add login", "# L-13 Add login"}}), {"acceptance.title.mismatch"}},
        {"bad.md", acceptance_with({{"# L-12 Add login", "# L-13 Add login"}}), {"acceptance.filename.invalid"}},
        {name, acceptance_with({{"# L-12 Add login", "#L-12 Add login"}}), {"acceptance.title.invalid"}},
        {name, acceptance_with({{"# L-12 Add login", "# L-12  Add login"}}), {"acceptance.title.invalid"}},
        {name, "\n" + ACCEPTANCE, {"acceptance.title.invalid"}},
        {"x", "", {"acceptance.filename.invalid", "acceptance.title.invalid", "acceptance.criteria.missing", "acceptance.status_section.missing"}},
        {name, ACCEPTANCE + "## Notes\n", {"acceptance.status_section.not_last"}},
        {name, acceptance_with({{"## Status", "## Status\nUAC-1: PASS\n## Notes\n## Status"}, {"UAC-1: PASS — verified by the gate report", ""}}), {}},
        {name, ACCEPTANCE + "## Status \n", {}},
        {name, acceptance_with({{"- UAC-2: a wrong password is refused", "- UAC-1: again"}, {"UAC-2: PENDING", ""}}), {"acceptance.criteria.duplicate"}},
        {name, acceptance_with({{"- UAC-1: the form shows", "- UAC-01: the form shows"}, {"- UAC-2: a wrong password is refused", ""}, {"UAC-1: PASS — verified by the gate report", ""}, {"UAC-2: PENDING", ""}}),
         {"acceptance.uac.bad_number"}},
        {name, acceptance_with({{"- UAC-1: the form shows", "Just prose."}, {"- UAC-2: a wrong password is refused", ""}, {"UAC-1: PASS — verified by the gate report", ""}, {"UAC-2: PENDING", ""}}),
         {"acceptance.criteria.missing"}},
        {name, acceptance_with({{"Log in.", "UAC-1: PASS"}}), {"acceptance.uac.status_outside_section"}},
        {name, acceptance_with({{"Summary.", "UAC-1: PASS"}, {"Log in.", "UAC-2: FAIL"}}), {"acceptance.uac.status_outside_section"}},
        {name, acceptance_with({{"UAC-2: PENDING", "UAC-2: PASSED"}}), {"acceptance.uac.bad_status"}},
        {name, acceptance_with({{"UAC-2: PENDING", "UAC-2 PASS"}}), {"acceptance.uac.bad_status", "acceptance.uac.status_missing"}},
        {name, acceptance_with({{"UAC-2: PENDING", "UAC-x: PASS"}}), {"acceptance.uac.bad_number", "acceptance.uac.status_missing"}},
        {name, acceptance_with({{"UAC-2: PENDING", "UAC-2: pass"}}), {"acceptance.uac.bad_status"}},
        {name, acceptance_with({{"UAC-2: PENDING", "UAC-2: PENDING\nUAC-2: FAIL"}}), {"acceptance.uac.duplicate_status"}},
        {name, acceptance_with({{"UAC-2: PENDING", "UAC-2: PENDING\nUAC-4: PASS"}}), {"acceptance.uac.unknown_criterion"}},
        {name, acceptance_with({{"- UAC-2: a wrong password is refused", "- UAC-2: b\n- UAC-3: c"}, {"UAC-2: PENDING", ""}}), {"acceptance.uac.status_missing"}},
        // Non-ASCII digits match \d in the status pattern, then fail the ASCII number pattern.
        {name, acceptance_with({{"UAC-2: PENDING", "UAC-2: PENDING\nUAC-\u0663: PASS"}}), {"acceptance.uac.bad_number"}},
        {name, acceptance_with({{"## Status", "## Outcome"}}), {"acceptance.status_section.missing", "acceptance.uac.status_outside_section"}},
        {name, "# L-12 Add login\r\n## User acceptance criteria\r\n- UAC-1: x\r\n## Status\r\nUAC-1: FAIL\r\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(validate_acceptance(c.name, c.text), c.expected) << c.name << "\n" << c.text;
}

TEST(AcceptanceFile, MarkdownSections) {
    auto sections = kestrum_lite::markdown_sections(
        "intro\r\n##\n###  Not a heading\n##\u00a0Goal\nA\n## Plan\nB\n##   Goal\nC\n## \nD\n## Plan\u2003\x1c\r\nE\n");
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].heading, "");
    EXPECT_EQ(sections[0].lines, (std::vector<std::string>{"intro", "##", "###  Not a heading", "##\u00a0Goal", "A", "D"}));
    EXPECT_EQ(sections[1].heading, "Plan");
    EXPECT_EQ(sections[1].lines, (std::vector<std::string>{"B", "E"})) << "a heading that comes again continues its first section";
    EXPECT_EQ(sections[2].heading, "Goal");
    ASSERT_NE(kestrum_lite::section_by_heading(sections, "Goal"), nullptr);
    EXPECT_EQ(*kestrum_lite::section_by_heading(sections, "Goal"), (std::vector<std::string>{"C"}));
    EXPECT_EQ(kestrum_lite::section_by_heading(sections, "goal"), nullptr);
}

}  // namespace
}  // namespace qir::lite_contract
