#include "kestrum/project_commands/command_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qir::kestrum::project_commands {
namespace {

using Entries = std::vector<CommandEntry>;

TEST(ProjectCommands, ReadsTheCommandsInFileOrder) {
    const std::string text =
        "\xEF\xBB\xBF# a project file\r\n"
        "name: demo\r\n"
        "other:\n"
        "  commands: not these\n"
        "- a top-level item\n"
        "commands:\n"
        "  build: make all   # the remark goes\n"
        "  quoted: \"echo 'a: b' \\\"x\\\" \\\\ \\/\\ \"\n"
        "  single: 'it''s: fine'\n"
        "  empty:\n"
        "  nothing: ~\n"
        "  spread: one\n"
        "    two\n"
        "\n"
        "    three\n"
        "  lit: |+\n"
        "    line 1\n"
        "      line 2\n"
        "\n"
        "  folded: >-\n"
        "    a\n"
        "    b\n"
        "\n"
        "\n"
        "    c\n"
        "  joined: \"a\\\n"
        "     b\"\n"
        "  wrapped: \"first\n"
        "\n"
        "    second\"\n"
        "environment:\n"
        "  git:\n"
        "    remote: x\n"
        "  tests:\n"
        "    unit: npm test\n"
        "  test_commands:\n"
        "    - make check\n"
        "    - ~\n"
        "    - \"make e2e\"\n"
        "  local_dev:\n"
        "    url: http://localhost\n"
        "    start_command: npm run dev\n"
        "    notes:\n"
        "      anything: here\n"
        "...\n"
        "commands:\n"
        "  ignored: after the end\n";
    auto commands = parse_commands(text);
    ASSERT_TRUE(commands) << commands.error();
    EXPECT_EQ(*commands, (Entries{
                             {"commands.build", "make all"},
                             {"commands.quoted", "echo 'a: b' \"x\" \\ / "},
                             {"commands.single", "it's: fine"},
                             {"commands.spread", "one two\nthree"},
                             {"commands.lit", "line 1\n  line 2"},
                             {"commands.folded", "a b\n\nc"},
                             {"commands.joined", "ab"},
                             {"commands.wrapped", "first\nsecond"},
                             {"environment.tests.unit", "npm test"},
                             {"environment.test_commands[0]", "make check"},
                             {"environment.test_commands[2]", "make e2e"},
                             {"environment.local_dev.start_command", "npm run dev"},
                         }));
}

TEST(ProjectCommands, FilesWithoutCommands) {
    for (const std::string text : {"", "name: x\nprofile: lite\n", "commands: ~\n", "commands: {}\n", "commands: null  # none\n",
                                   "environment:\n  tests: ~\n  git:\n    x: 1\n", "environment:\nname: x\n", "commands:\nname: x\n"}) {
        auto commands = parse_commands(text);
        ASSERT_TRUE(commands) << text << ": " << commands.error();
        EXPECT_TRUE(commands->empty()) << text;
    }
    auto map_form = parse_commands("environment:\n  test_commands:\n    unit: make\n");
    ASSERT_TRUE(map_form);
    EXPECT_EQ(*map_form, (Entries{{"environment.test_commands.unit", "make"}}));
    auto chomped = parse_commands("commands:\n  a: |+\n    x\n    y\n\n\n");
    ASSERT_TRUE(chomped);
    EXPECT_EQ(*chomped, (Entries{{"commands.a", "x\ny"}}));
}

TEST(ProjectCommands, EveryMessageWithItsLine) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"commands:\n  a: x\ncommands:\n", "line 3: `commands:` appears twice"},
        {"environment:\nenvironment:\n  tests: ~\n", "line 2: `environment:` appears twice"},
        {"commands: []\n", "line 1: `commands:` must be a block of `name: value` lines"},
        {"environment: yes\n", "line 1: `environment:` must be a block of `name: value` lines"},
        {"commands:\n  a: x\n\tb: y\n", "line 3: tabs are not allowed in indentation"},
        {"environment:\n  tests:\n    a: x\n   git: 1\n", "line 4: inconsistent indentation"},
        {"commands:\n  a: x\n    b: y\n", "line 3: a ':' or ' #' inside an unquoted command is ambiguous YAML; quote the command"},
        {"commands:\n  a: x\n   b: y\n", "line 3: a ':' or ' #' inside an unquoted command is ambiguous YAML; quote the command"},
        {"commands:\n  a: x\n b: y\n", "line 3: inconsistent indentation"},
        {"environment:\n  just text\n", "line 2: expected `key: value`"},
        {"commands:\n  my cmd: x\n", "line 2: expected `name: command`"},
        {"commands:\n  a: x\n  a: y\n", "line 3: `a` is listed twice"},
        {"commands:\n  a:\n  a: y\n", "line 3: `a` is listed twice"},
        {"environment:\n  git:\n  git:\n", "line 3: `git` is listed twice"},
        {"environment:\n  tests: [a]\n", "line 2: `tests:` must be a block map of `name: command`"},
        {"environment:\n  test_commands: ~\n", "line 2: `test_commands:` must be a block list or map"},
        {"environment:\n  local_dev: x\n", "line 2: `local_dev:` must be a block"},
        {"environment:\n  local_dev:\n    start_command: a\n      url: b\n", "line 4: a ':' or ' #' inside an unquoted command is ambiguous YAML; quote the command"},
        {"environment:\n  local_dev:\n    url: b\n      more: c\n   notes: x\n", "line 5: inconsistent indentation"},
        {"environment:\n  local_dev:\n    start_command: a\n    start_command: b\n", "line 4: `start_command` is listed twice"},
        {"environment:\n  local_dev:\n    just words\n", "line 3: expected `key: value`"},
        {"environment:\n  local_dev:\n    \tstart_command: a\n", "line 3: tabs are not allowed in indentation"},
        {"environment:\n  test_commands:\n    - a\n    -b\n", "line 4: inconsistent indentation"},
        {"environment:\n  test_commands:\n    - 'a'\n      - b\n", "line 4: inconsistent list indentation"},
        {"environment:\n  test_commands:\n    - a\n  \t- b\n", "line 4: tabs are not allowed in indentation"},
        {"commands:\n  a:\n    b: c\n", "line 2: expected a command (text), found a nested block"},
        {"commands:\n  a: # later\n    b\n", "line 2: expected a command (text), found a nested block"},
        {"commands:\n  a: &x make\n", "line 2: this YAML form (flow collection, anchor, alias or tag) is not supported for commands"},
        {"commands:\n  a: [make]\n", "line 2: this YAML form (flow collection, anchor, alias or tag) is not supported for commands"},
        {"commands:\n  a: {x: 1}\n", "line 2: this YAML form (flow collection, anchor, alias or tag) is not supported for commands"},
        {"commands:\n  a: !!str make\n", "line 2: this YAML form (flow collection, anchor, alias or tag) is not supported for commands"},
        {"commands:\n  a: `x`\n", "line 2: this YAML form (flow collection, anchor, alias or tag) is not supported for commands"},
        {"commands:\n  a: echo a: b\n", "line 2: a ':' or ' #' inside an unquoted command is ambiguous YAML; quote the command"},
        {"commands:\n  a: echo:\n", "line 2: a ':' or ' #' inside an unquoted command is ambiguous YAML; quote the command"},
        {"commands:\n  a: one\n    # two\n", "line 3: a comment inside a multi-line command is ambiguous YAML"},
        {"commands:\n  a: one\n  \t  two\n", "line 3: tabs are not allowed in indentation"},
        {"commands:\n  a: |2\n    x\n", "line 2: only |, |-, |+, >, >- and >+ block headers are supported"},
        {"commands:\n  a: |\n      x\n    y\n", "line 4: a block command line is indented less than its first line"},
        {"commands:\n  a: >\n    x\n      y\n", "line 4: more-indented lines in a folded (>) command are not supported; use |"},
        {"commands:\n  a: |\n    x\n   \ty\n", "line 4: tabs are not allowed in indentation"},
        {"commands:\n  a: \"x\\q\"\n", "line 2: the escape \\q is not supported in a command"},
        {"commands:\n  a: \"x\n    \\u00e9\"\n", "line 3: the escape \\u is not supported in a command"},
        {"commands:\n  a: \"x\" y\n", "line 2: unexpected text after a quoted command"},
        {"commands:\n  a: 'x'y\n", "line 2: unexpected text after a quoted command"},
        {"commands:\n  a: \"x\n  y\"\n", "line 3: a quoted command continues at the wrong indentation"},
        {"commands:\n  a: \"x\n   \ty\"\n", "line 3: a quoted command continues at the wrong indentation"},
        {"commands:\n  a: \"x\n\n    y\n", "line 2: a quoted command is never closed"},
    };
    for (const Case& c : cases) {
        auto commands = parse_commands(c.text);
        ASSERT_FALSE(commands) << c.text;
        EXPECT_EQ(commands.error(), c.message) << c.text;
    }
}

TEST(ProjectCommands, LimitsAndVisibility) {
    std::string many = "commands:\n";
    for (int i = 0; i < 65; ++i) many += "  c" + std::to_string(i) + ": make\n";
    EXPECT_EQ(parse_commands(many).error(), "65 commands; at most 64 are supported");
    std::string sixty_four = "commands:\n";
    for (int i = 0; i < 64; ++i) sixty_four += "  c" + std::to_string(i) + ": make\n";
    EXPECT_TRUE(parse_commands(sixty_four));

    // Characters, not bytes: "é" is two bytes and one character.
    std::string at_limit(3999, 'x');
    EXPECT_TRUE(parse_commands("commands:\n  a: " + at_limit + "é\n"));
    EXPECT_EQ(parse_commands("commands:\n  a: " + at_limit + "éx\n").error(), "`commands.a` is longer than 4000 characters");

    struct Case {
        std::string value;
        bool visible;
    };
    const Case cases[] = {
        {"\"a\\tb\"", false},                 // the tab passes the reader and fails here
        {"\"a\\nb\"", true},                  // line feeds separate the lines that are checked
        {"\"zero\u200bwidth\"", false},
        {"'bidi\u202eoverride'", false},
        {"no\u00a0break", false},
        {"'soft\u00adhyphen'", false},
        {"'tag\U000E0041'", false},
        {"'visible é ü 中文'", true},
    };
    for (const Case& c : cases) {
        auto commands = parse_commands("commands:\n  ok: make\n  a: " + c.value + "\n");
        if (c.visible)
            EXPECT_TRUE(commands) << c.value;
        else
            EXPECT_EQ(commands.error(), "`commands.a` contains a control or invisible character, so it can't be shown for approval") << c.value;
    }
    EXPECT_TRUE(is_visible_text(""));
    EXPECT_FALSE(is_visible_text("a\tb"));
}

}  // namespace
}  // namespace qir::kestrum::project_commands
