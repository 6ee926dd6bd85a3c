#pragma once
// A repository's project file ".torvan/project.yml" (the lite contract v1) and the acceptance
// files of its runs. The project file is read by a YAML reader of our own that accepts a
// small subset: one document of block and flow collections and plain, quoted and block
// scalars, with plain scalars typed by the YAML 1.1 rules. Everything that would let a file
// say more than its plain text shows (tags, anchors, aliases, complex and merge keys,
// directives, further documents) is refused, and a key repeated in one mapping is a failure
// of its own kind. Validation turns a file into ordered dotted codes; an empty list means
// valid. Everything here is a pure function of its input.
#include "core/pattern.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::lite_contract {

struct YamlEntry;

// One node of the value tree.
struct YamlValue {
    enum class Kind {
        Null, Bool, Int, Float, Str, Timestamp, Seq, Map,
        // Plain "<<" and "=": kept only until the key check refuses them; never in a parsed tree.
        MergeKey, ValueKey,
    };
    Kind kind = Kind::Null;
    bool boolean = false;
    __int128 integer = 0;
    double number = 0;
    std::string text = {};              // Str, and Timestamp as written
    std::vector<YamlValue> items = {};  // Seq
    std::vector<YamlEntry> entries = {};  // Map, in document order

    // The value of the first entry whose key is the text `key`; null when there is none.
    const YamlValue* get(std::string_view key) const;
};

struct YamlEntry {
    YamlValue key;
    YamlValue value;
};

// Every failure is the same failure, except for a key repeated within one mapping.
struct YamlError {
    bool duplicate_key = false;
};

// Nesting of block and flow collections deeper than this fails the parse: each level
// recurses, and project files come from repositories.
inline constexpr int MAX_DEPTH = 64;

std::expected<YamlValue, YamlError> parse_yaml(std::string_view text);

// The typing of one plain scalar by the YAML 1.1 implicit rules.
YamlValue resolve_scalar(std::string_view text);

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
TextField text_field(const YamlValue& mapping, std::string_view key, std::string_view prefix, bool required);
// The value when the key holds text equal to one of `allowed`; nothing otherwise.
std::optional<std::string> choice_field(const YamlValue& mapping, std::string_view key, const std::vector<std::string_view>& allowed);
// Whether `pattern` matches the text with one trailing line feed dropped (the patterns here
// are anchored with \A and \z, so this is a whole-text test).
bool full_match(const pattern::Pattern& pattern, std::string_view text);

// The contract's white space: U+0009 to U+000D, U+001C to U+001F, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_contract_space(char32_t c);
std::string_view trim_contract_space(std::string_view text);

// ---- Acceptance files ----

// The codes of one acceptance file (its name without folders, and its text), in order,
// without repeats; empty when it is well formed.
Codes validate_acceptance(std::string_view file_name, std::string_view text);

}  // namespace qir::lite_contract
