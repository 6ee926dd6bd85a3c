#pragma once
// Redaction: replaces keys and tokens, passwords, e-mail addresses, phone, identity, card and
// bank numbers, addresses, network addresses, environment assignments, money amounts and the
// names of the user's clients by fixed placeholders before a text leaves the computer.
//
// The patterns run on PCRE2 in UTF and Unicode-property mode (\d, \s and \b are Unicode-aware),
// compiled once per process (JIT where the platform has it). Every match runs under a match
// limit and a depth limit, so a hostile text cannot make one scan run away: a scan that hits
// a limit stops there, the rest of the text (which that pattern could not search) becomes
// the pattern's placeholder, counted as one replacement, and the rule is reported in
// `Redacted::stopped_rules`.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::redaction {

// The privacy rule ids, in the order of the enforceable-rules list.
inline constexpr std::array<std::string_view, 12> RULE_IDS{"api_keys",  "passwords",    "emails",   "phone",
                                                          "ssn",       "credit_cards", "bank",     "financial",
                                                          "addresses", "ip_addresses", "env_vars", "client_names"};
inline constexpr std::string_view CLIENT_PLACEHOLDER = "[REDACTED:client]";

// The pattern table's size; entries are applied in table order.
inline constexpr std::size_t PATTERN_COUNT = 14;

// Per match attempt: backtracking steps, and nesting depth of backtracking (the interpreter's).
inline constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
inline constexpr std::uint32_t DEPTH_LIMIT = 5'000;

struct RedactionHit {
    std::string rule;
    std::int64_t count = 0;
    bool operator==(const RedactionHit&) const = default;
};

struct Redacted {
    std::string text;
    std::vector<RedactionHit> hits;  // one per rule that replaced something, in first-replacement order
    // Rules whose scan stopped at a match limit: text from that point on was not searched by
    // that pattern and was replaced by its placeholder. Empty for every ordinary text.
    std::vector<std::string> stopped_rules;
};

// One table entry as written: its rule, its placeholder and its pattern text.
struct PatternEntry {
    std::string_view rule;
    std::string_view placeholder;
    bool labelled;  // the match becomes capture 1, "=", the placeholder
    std::string_view pattern;
};
const PatternEntry& pattern_entry(std::size_t index);

// The non-overlapping matches of one table entry in `text`, scanning from the start, as
// byte offsets [start, end); `stopped` when a limit ended the scan early. Invalid UTF-8 is
// read as U+FFFD (see redact), so offsets are those of `text` only for valid UTF-8.
struct Scan {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    bool stopped = false;
};
Scan scan_pattern(std::size_t index, std::string_view text);

// Redacts with the enabled rules (unknown ids ignored, order irrelevant); client names come
// from the database's client list. Never fails. Bytes that are not UTF-8 are replaced by
// U+FFFD first: a text for a hosted model has to be UTF-8 anyway.
Redacted redact(shell::App& app, std::string_view text, const std::vector<std::string>& enabled);
// The same with the clients given as (name, domain) pairs in list order.
Redacted redact_text(std::string_view text, const std::vector<std::string>& enabled,
                     const std::vector<std::pair<std::string, std::string>>& clients);

// Credentials in the forms that logs and stored documents carry them, beyond the table: the
// vendor key and token forms of the "api_keys" rule (OpenAI's and Anthropic's "sk-", GitHub's,
// Slack's, Google's "AIza", AWS, GitLab), Google OAuth refresh tokens ("1//..."), access tokens
// ("ya29....") and client secrets ("GOCSPX-..."), the value after "Bearer", JSON Web Tokens
// ("eyJ...") wherever they stand, a long word of letters and digits right after the word
// token, key, secret, password or passphrase, and the value of a field whose name ends in
// token, secret, password, passwd, passphrase or API key, written JSON-style
// ("refresh_token":"...") or as "name: value" / "name=value". Each becomes
// CREDENTIAL_PLACEHOLDER; a scan stopped by a limit masks the rest of the text. Never fails;
// invalid UTF-8 is read as U+FFFD.
inline constexpr std::string_view CREDENTIAL_PLACEHOLDER = "[REDACTED:key]";
std::string mask_credentials(std::string_view text);

// The hits as the interface reads them: [{"rule", "count"}, ...] in first-replacement order,
// each a fixed record with its members in that order.
nlohmann::ordered_json hits_json(const std::vector<RedactionHit>& hits);
// Inline front-end command: argument `text`; the rules are the user's enabled privacy rules.
// {"enabledRules", "enforceableRules", "hits", "redacted"}; each hit {"rule", "count"}.
Result<nlohmann::ordered_json> redaction_preview(shell::App& app, const shell::Args& args);

}  // namespace qir::redaction
