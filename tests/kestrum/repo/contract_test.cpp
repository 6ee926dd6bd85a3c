#include "kestrum/repo/contract.hpp"

#include "kestrum/repo/contract_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qir::kestrum::repo {
namespace {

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
    auto sections = markdown_sections(
        "intro\r\n##\n###  Not a heading\n##\u00a0Goal\nA\n## Plan\nB\n##   Goal\nC\n## \nD\n## Plan\u2003\x1c\r\nE\n");
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].heading, "");
    EXPECT_EQ(sections[0].lines, (std::vector<std::string>{"intro", "##", "###  Not a heading", "##\u00a0Goal", "A", "D"}));
    EXPECT_EQ(sections[1].heading, "Plan");
    EXPECT_EQ(sections[1].lines, (std::vector<std::string>{"B", "E"})) << "a heading that comes again continues its first section";
    EXPECT_EQ(sections[2].heading, "Goal");
    ASSERT_NE(section_by_heading(sections, "Goal"), nullptr);
    EXPECT_EQ(*section_by_heading(sections, "Goal"), (std::vector<std::string>{"C"}));
    EXPECT_EQ(section_by_heading(sections, "goal"), nullptr);
}

}  // namespace
}  // namespace qir::kestrum::repo
