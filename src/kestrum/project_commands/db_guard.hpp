#pragma once
// The guard that refuses project commands which look like they would drop, empty, reset,
// overwrite or delete a database, its data folder or its container, approved or not. It is a
// pattern screen over the command text, made robust against the usual ways of hiding a word
// (quotes, line continuations, empty expansions, $IFS, SQL comments, cmd.exe carets and
// variable editing), and it follows the command into the package.json scripts it runs.
// What it cannot judge it refuses: a script it cannot tell, a word the shell builds from an
// expansion or a command's output, decoded text fed to a database client, and a screen that
// ran into the pattern engine's limits (command texts come from repositories).
#include "kestrum/project_commands/scripts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::project_commands {

// A hit: the rule's id and label, and the refusal to show.
struct DbGuardMatch {
    std::string id;
    std::string label;
    std::string message;
    bool operator==(const DbGuardMatch&) const = default;
};

// The refusal for the command run in `folder`, or none when it may run.
std::optional<std::string> check_command(std::string_view command, const std::filesystem::path& folder);

// Screens one text as it is (no script following, no caret removal). A screen that could not
// finish is a hit with the id "unfinished_check".
std::optional<DbGuardMatch> match_rules(std::string_view text);

// The refusal of a text that edits a cmd.exe variable ("%NAME:~0,5%", "%NAME:a=b%").
std::optional<std::string> cmd_var_edit_refusal(std::string_view text);

// The refusal of a text whose words the shell builds from expansions or command output
// ("DR${X}OP", "DR$(true)OP", backticks), or that feeds decoded text to a database client
// ("echo … | base64 -d | sqlite3 …"): no spelling of such a text shows what runs.
std::optional<std::string> hidden_text_refusal(std::string_view text);

// The package.json scripts the command runs from `folder`, or the phrase that says what
// cannot be told.
Result<std::vector<ResolvedScript>> script_commands(std::string_view command, const std::filesystem::path& folder);

DbGuardMatch make_refusal(std::string_view id, std::string_view label);

// One row of the built-in rule table; the pattern is matched case-insensitively.
struct DbGuardRule {
    std::string_view id;
    std::string_view label;
    std::string_view pattern;
};
// The 26 rows, in the order they are tried.
std::vector<DbGuardRule> rules();

// Whether the (lower-cased) condition opens with a comparison of a token with itself.
bool is_tautology(std::string_view condition);

}  // namespace qir::kestrum::project_commands
