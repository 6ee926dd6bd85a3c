#pragma once
// A repository's project file ".torvan/project.yml" (the lite contract v1) and the acceptance
// files of its runs. The project file is read by the YAML-subset reader (core/yaml_subset);
// validation turns a file into ordered dotted codes, and an empty list means valid.
// Everything here is a pure function of its input.
#include "core/pattern.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/repo/contract_text.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::repo {

// ---- The contract ----

struct Gate {
    std::string name;
    std::string command;
    bool operator==(const Gate&) const = default;
};

// A valid project file, typed.
struct LiteContract {
    std::string name;
    std::string acceptance_dir = "docs/acceptance";
    std::string evidence_dir = "docs/evidence";
    std::string default_branch = "main";
    std::string branch_policy = "ticket-branch";
    std::vector<Gate> tests;
    std::string hosting = "none";
    std::string remote;
    std::string push = "never";
    std::string pull = "never";
    std::string pr = "never";
};

using Codes = std::vector<std::string>;

// The codes of a project file's text, in order, without repeats; empty when it is valid.
Codes validate(std::string_view text);
// The typed contract, or the codes when there are any.
std::expected<LiteContract, Codes> read_contract(std::string_view text);

// The codes about one git remote: none, or exactly one.
Codes check_remote(std::string_view remote);
// True when the remote carries credentials, a query or a fragment.
bool remote_has_secret(std::string_view remote);
// True when the text is a URL with one of the schemes and a well-formed host.
bool check_url(std::string_view text, const std::vector<std::string_view>& schemes);
// The text after the first "://" up to the first "/", "?" or "#"; empty without "://".
std::string_view url_authority(std::string_view text);

// A text field of a mapping: its value (untrimmed) when it is text that is not blank, and the
// codes "<prefix>.missing" (absent, null or blank, when required) or "<prefix>.invalid" (any
// other kind of value).
struct TextField {
    std::optional<std::string> value;
    Codes codes;
};
TextField text_field(const yaml_subset::YamlValue& mapping, std::string_view key, std::string_view prefix, bool required);
// The value when the key holds text equal to one of `allowed`; nothing otherwise.
std::optional<std::string> choice_field(const yaml_subset::YamlValue& mapping, std::string_view key, const std::vector<std::string_view>& allowed);
// Whether `pattern` matches the text with one trailing line feed dropped (the patterns here
// are anchored with \A and \z, so this is a whole-text test).
bool full_match(const pattern::Pattern& pattern, std::string_view text);

// ---- Acceptance files ----

// The codes of one acceptance file (its name without folders, and its text), in order,
// without repeats; empty when it is well formed.
Codes validate_acceptance(std::string_view file_name, std::string_view text);

}  // namespace qir::kestrum::repo
