#include "protection/redaction.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "protection/security_settings.hpp"
#include "shell/ipc.hpp"
#include "storage/clients.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace qir::redaction {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::redaction";

// Vendor token forms, each behind its vendor's published prefix: OpenAI secret keys, GitHub
// classic, OAuth and fine-grained tokens, AWS access key ids (exactly 16 after the prefix, no
// boundary needed after them), Slack tokens, Google API keys and GitLab personal access tokens.
constexpr std::string_view P1 =
    R"((?i)\b(?:sk-[A-Za-z0-9_\-]{16,}|ghp_[A-Za-z0-9]{20,}|gho_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})"
    R"(|AKIA[A-Za-z0-9]{16}|xox[baprs]-[A-Za-z0-9\-]{10,}|AIza[A-Za-z0-9_\-]{20,}|glpat-[A-Za-z0-9_\-]{16,}))";

constexpr std::array<PatternEntry, PATTERN_COUNT> TABLE{{
    {"api_keys", "[REDACTED:key]", false, P1},
    {"api_keys", "[REDACTED:key]", true,
     R"((?i)\b(api[_\-]?key|apikey|secret[_\-]?key|access[_\-]?token|auth[_\-]?token|bearer|authorization|client[_\-]?secret|private[_\-]?key)\b(\s*[:=]\s*|\s+)["']?([A-Za-z0-9_\-\.\+/=]{8,})["']?)"},
    {"env_vars", "[REDACTED:env]", true, R"((?m)^\s*([A-Z][A-Z0-9_]{2,})=(.+)$)"},
    {"passwords", "[REDACTED:password]", true, R"((?i)\b(password|passwd|pwd|passphrase)\b\s*[:=]\s*["']?([^\s"',;]{3,})["']?)"},
    {"ssn", "[REDACTED:ssn]", false, R"(\b\d{3}-\d{2}-\d{4}\b)"},
    {"credit_cards", "[REDACTED:card]", false, R"(\b(?:\d{4}[\s\-]\d{4}[\s\-]\d{4}[\s\-]\d{1,4}|\d{15,16})\b)"},
    {"bank", "[REDACTED:bank]", false, R"(\b[A-Z]{2}\d{2}[A-Z0-9]{11,30}\b)"},
    {"emails", "[REDACTED:email]", false, R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,24}\b)"},
    {"phone", "[REDACTED:phone]", false, R"((?:\+\d{1,3}[\s.\-]?)?(?:\(\d{3}\)|\b\d{3})[\s.\-]\d{3}[\s.\-]\d{4}\b)"},
    {"ip_addresses", "[REDACTED:ip]", false, R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"},
    {"ip_addresses", "[REDACTED:mac]", false, R"(\b(?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}\b)"},
    {"addresses", "[REDACTED:address]", false,
     R"((?i)\b\d{1,6}\s+(?:[A-Za-z0-9.'\-]+\s+){0,4}(?:street|st|avenue|ave|road|rd|boulevard|blvd|drive|dr|lane|ln|way|court|ct|place|pl|terrace|ter)\b\.?)"},
    {"addresses", "[REDACTED:postal]", false, R"((?i)\b[A-Z]\d[A-Z][ \-]?\d[A-Z]\d\b|\b\d{5}(?:-\d{4})?\b)"},
    {"financial", "[REDACTED:amount]", false, R"([$£€]\s?\d[\d,]*(?:\.\d{2})?\b)"},
}};

// Credential forms of mask_credentials, applied in this order: every vendor form of the table
// (the hosted providers' and the connectors' keys and tokens), Google's OAuth tokens and client
// secrets, a bearer value whatever its form, a JSON Web Token wherever it stands, a long
// token-like word right after the word token, key, secret or password ("deploy token <t>
// rejected"), and the value of a field named like a credential. The named forms keep the name
// and its separator (\K starts the match at the value); a value already replaced by a
// placeholder begins with "[" and is not matched again.
constexpr std::array<std::string_view, 7> CREDENTIAL_PATTERNS{
    P1,
    R"((?<![A-Za-z0-9_\-])1//[A-Za-z0-9_\-]{16,})",
    R"(\b(?:ya29\.[A-Za-z0-9_\-.]{16,}|GOCSPX-[A-Za-z0-9_\-]{16,}))",
    R"((?i)\bbearer[ \t]+\K[A-Za-z0-9_\-.~+/]{8,}=*)",
    R"(\beyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{4,}(?:\.[A-Za-z0-9_\-]*)?)",
    R"((?i)\b(?:token|key|secret|password|passphrase)[ \t]+\K(?=[A-Za-z0-9_\-.]*[0-9])(?=[A-Za-z0-9_\-.]*[A-Za-z])[A-Za-z0-9_\-.]{16,})",
    R"((?i)\b[A-Za-z0-9_\-]*(?:token|secret|password|passwd|passphrase|api[_\-]?key|apikey)["']?[ \t]*[:=][ \t]*["']?\K[^\s"',;{}\[\]]{8,})",
};

// Placeholders that later steps leave alone: the client pass never rewrites a placeholder,
// whatever the client is called.
constexpr std::array<std::string_view, 14> PLACEHOLDER_LABELS{"key",   "env",  "password", "ssn",     "card",   "bank",   "email",
                                                              "phone", "ip",   "mac",      "address", "postal", "amount", "client"};
constexpr std::string_view PLACEHOLDER_OPEN = "[REDACTED:";

constexpr std::size_t MIN_CLIENT_BYTES = 4;

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextFree>;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// The shared match settings: a context may be used by many threads while nobody changes it.
pcre2_match_context* match_context() {
    static MatchContext context = [] {
        MatchContext made(pcre2_match_context_create(nullptr));
        pcre2_set_match_limit(made.get(), MATCH_LIMIT);
        pcre2_set_depth_limit(made.get(), DEPTH_LIMIT);
        return made;
    }();
    return context.get();
}

Code compile(std::string_view pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr));
    if (!code) log::error(LOG, "[redaction] a pattern did not compile at offset {}: {}", offset, pcre2_message(error));
    return code;
}

// The fourteen patterns, compiled on first use and read-only afterwards.
const std::array<Code, PATTERN_COUNT>& table_codes() {
    static const std::array<Code, PATTERN_COUNT> codes = [] {
        std::array<Code, PATTERN_COUNT> made;
        bool jit_missing = false;
        for (std::size_t i = 0; i < PATTERN_COUNT; ++i) {
            made[i] = compile(TABLE[i].pattern, PCRE2_UTF | PCRE2_UCP);
            if (made[i] && pcre2_jit_compile(made[i].get(), PCRE2_JIT_COMPLETE) != 0) jit_missing = true;
        }
        // Without JIT the interpreter's limits apply per starting position, which bounds each
        // attempt but not a whole scan of a long text.
        if (jit_missing) log::warn(LOG, "[redaction] JIT is not available; patterns run in the interpreter");
        return made;
    }();
    return codes;
}

// ---- UTF-8 ----

std::size_t next_char(std::string_view s, std::size_t at) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    return at;
}

// ---- scanning ----

struct Match {
    std::size_t start, end;
    std::size_t label_start, label_end;  // capture group 1; empty when it did not take part
};

struct Matches {
    std::vector<Match> found;
    bool stopped = false;
    std::size_t stopped_at = 0;  // where the search that hit a limit began: nothing from here on was searched
};

// Successive non-overlapping leftmost matches from the start; an empty match directly after
// the previous match is skipped. `text` must be valid UTF-8.
Matches find_all(const pcre2_code* code, std::string_view text) {
    Matches out;
    if (!code) return out;
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) {
        out.stopped = true;  // from the start
        return out;
    }
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::optional<std::size_t> last_end;
    std::size_t at = 0;
    while (at <= text.size()) {
        int rc = pcre2_match(code, subject, text.size(), at, PCRE2_NO_UTF_CHECK, data.get(), match_context());
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            out.stopped = true;
            out.stopped_at = at;
            log::warn(LOG, "[redaction] a scan stopped at byte {} of {}: {}", at, text.size(), pcre2_message(rc));
            break;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        std::size_t start = ovector[0], end = ovector[1];
        if (start == end && last_end && start == *last_end) {
            at = next_char(text, start);
            continue;
        }
        Match match{start, end, start, start};
        if (rc > 1 && ovector[2] != PCRE2_UNSET) {
            match.label_start = ovector[2];
            match.label_end = ovector[3];
        }
        out.found.push_back(match);
        last_end = end;
        at = end > start ? end : next_char(text, end);
    }
    return out;
}

void add_hits(std::vector<RedactionHit>& hits, std::string_view rule, std::int64_t count) {
    auto it = std::find_if(hits.begin(), hits.end(), [&](const RedactionHit& hit) { return hit.rule == rule; });
    if (it == hits.end())
        hits.push_back({std::string(rule), count});
    else
        it->count += count;
}

bool is_enabled(const std::vector<std::string>& enabled, std::string_view rule) {
    return std::find(enabled.begin(), enabled.end(), rule) != enabled.end();
}

// ---- client names ----

struct Piece {
    std::string text;
    bool placeholder;
};

std::vector<Piece> split_placeholders(const std::string& text) {
    std::vector<Piece> pieces;
    std::size_t plain_from = 0, at = 0;
    while ((at = text.find(PLACEHOLDER_OPEN, at)) != std::string::npos) {
        std::size_t close = text.find(']', at);
        std::string_view label;
        if (close != std::string::npos) label = std::string_view(text).substr(at + PLACEHOLDER_OPEN.size(), close - at - PLACEHOLDER_OPEN.size());
        if (close == std::string::npos || std::find(PLACEHOLDER_LABELS.begin(), PLACEHOLDER_LABELS.end(), label) == PLACEHOLDER_LABELS.end()) {
            at += PLACEHOLDER_OPEN.size();
            continue;
        }
        if (at > plain_from) pieces.push_back({text.substr(plain_from, at - plain_from), false});
        pieces.push_back({text.substr(at, close + 1 - at), true});
        plain_from = at = close + 1;
    }
    if (plain_from < text.size()) pieces.push_back({text.substr(plain_from), false});
    return pieces;
}

std::vector<std::string> client_candidates(const std::vector<std::pair<std::string, std::string>>& clients) {
    std::vector<std::string> candidates;
    auto take = [&](const std::string& raw) {
        std::string text = unicode::lossy_utf8(raw);
        std::string trimmed(unicode::trim_white_space(text));
        if (trimmed.size() < MIN_CLIENT_BYTES) return;
        if (std::find(candidates.begin(), candidates.end(), trimmed) != candidates.end()) return;
        candidates.push_back(std::move(trimmed));
    };
    for (const auto& [name, domain] : clients) {
        take(name);
        take(domain);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return candidates;
}

// Every occurrence of each candidate, longest first and ignoring case, becomes the client
// placeholder; text already replaced is never searched again.
std::int64_t redact_client_names(std::string& text, const std::vector<std::pair<std::string, std::string>>& clients) {
    auto candidates = client_candidates(clients);
    if (candidates.empty()) return 0;
    std::vector<Piece> pieces = split_placeholders(text);
    std::int64_t count = 0;
    for (const std::string& candidate : candidates) {
        Code code = compile(candidate, PCRE2_LITERAL | PCRE2_CASELESS | PCRE2_UTF);
        if (!code) continue;
        std::vector<Piece> next;
        for (Piece& piece : pieces) {
            if (piece.placeholder) {
                next.push_back(std::move(piece));
                continue;
            }
            Matches matches = find_all(code.get(), piece.text);
            std::size_t from = 0;
            for (const Match& match : matches.found) {
                if (match.start > from) next.push_back({piece.text.substr(from, match.start - from), false});
                next.push_back({std::string(CLIENT_PLACEHOLDER), true});
                from = match.end;
                ++count;
            }
            if (from < piece.text.size()) next.push_back({piece.text.substr(from), false});
        }
        pieces = std::move(next);
    }
    text.clear();
    for (const Piece& piece : pieces) text += piece.text;
    return count;
}

std::vector<std::pair<std::string, std::string>> database_clients(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return {};
    auto conn = state->lock();
    if (!conn.get()) return {};
    auto clients = clients::list_clients(conn.get());
    if (!clients) return {};
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(clients->size());
    for (const auto& client : *clients) out.emplace_back(client.name, client.domain);
    return out;
}

Redacted redact_impl(std::string_view input, const std::vector<std::string>& enabled,
                     const std::optional<std::vector<std::pair<std::string, std::string>>>& given_clients, shell::App* app) {
    Redacted out;
    out.text = unicode::lossy_utf8(input);
    if (out.text.empty() || enabled.empty()) return out;
    const auto& codes = table_codes();
    for (std::size_t i = 0; i < PATTERN_COUNT; ++i) {
        const PatternEntry& entry = TABLE[i];
        if (!is_enabled(enabled, entry.rule)) continue;
        Matches matches = find_all(codes[i].get(), out.text);
        if (matches.stopped && std::find(out.stopped_rules.begin(), out.stopped_rules.end(), entry.rule) == out.stopped_rules.end())
            out.stopped_rules.emplace_back(entry.rule);
        // Text this pattern could not search may hold what it looks for, and it is about to
        // leave the computer: it goes out as the placeholder, never as it stands.
        const bool masked = matches.stopped && matches.stopped_at < out.text.size();
        if (matches.found.empty() && !masked) continue;
        std::string replaced;
        replaced.reserve(out.text.size());
        std::size_t from = 0;
        for (const Match& match : matches.found) {
            replaced.append(out.text, from, match.start - from);
            if (entry.labelled) {
                replaced.append(out.text, match.label_start, match.label_end - match.label_start);
                replaced += '=';
            }
            replaced += entry.placeholder;
            from = match.end;
        }
        if (masked) {
            replaced.append(out.text, from, matches.stopped_at - from);
            replaced += entry.placeholder;
        } else {
            replaced.append(out.text, from, std::string::npos);
        }
        out.text = std::move(replaced);
        add_hits(out.hits, entry.rule, static_cast<std::int64_t>(matches.found.size()) + (masked ? 1 : 0));
    }
    if (is_enabled(enabled, "client_names")) {
        auto clients = given_clients ? *given_clients : database_clients(*app);
        if (std::int64_t count = redact_client_names(out.text, clients); count > 0) add_hits(out.hits, "client_names", count);
    }
    return out;
}

const std::array<Code, CREDENTIAL_PATTERNS.size()>& credential_codes() {
    static const std::array<Code, CREDENTIAL_PATTERNS.size()> codes = [] {
        std::array<Code, CREDENTIAL_PATTERNS.size()> made;
        for (std::size_t i = 0; i < CREDENTIAL_PATTERNS.size(); ++i) {
            made[i] = compile(CREDENTIAL_PATTERNS[i], PCRE2_UTF | PCRE2_UCP);
            if (made[i]) (void)pcre2_jit_compile(made[i].get(), PCRE2_JIT_COMPLETE);  // the interpreter is the fallback
        }
        return made;
    }();
    return codes;
}

}  // namespace

std::string mask_credentials(std::string_view input) {
    std::string text = unicode::lossy_utf8(input);
    for (const Code& code : credential_codes()) {
        Matches matches = find_all(code.get(), text);
        // What the scan could not search may hold a credential: it is masked as one.
        const bool masked = matches.stopped && matches.stopped_at < text.size();
        if (matches.found.empty() && !masked) continue;
        std::string replaced;
        replaced.reserve(text.size());
        std::size_t from = 0;
        for (const Match& match : matches.found) {
            replaced.append(text, from, match.start - from);
            replaced += CREDENTIAL_PLACEHOLDER;
            from = match.end;
        }
        if (masked) {
            replaced.append(text, from, matches.stopped_at - from);
            replaced += CREDENTIAL_PLACEHOLDER;
        } else {
            replaced.append(text, from, std::string::npos);
        }
        text = std::move(replaced);
    }
    return text;
}

const PatternEntry& pattern_entry(std::size_t index) { return TABLE.at(index); }

Scan scan_pattern(std::size_t index, std::string_view text) {
    Scan scan;
    if (index >= PATTERN_COUNT) return scan;
    std::string subject = unicode::lossy_utf8(text);
    Matches matches = find_all(table_codes()[index].get(), subject);
    scan.stopped = matches.stopped;
    for (const Match& match : matches.found) scan.matches.emplace_back(match.start, match.end);
    return scan;
}

Redacted redact(shell::App& app, std::string_view text, const std::vector<std::string>& enabled) {
    return redact_impl(text, enabled, std::nullopt, &app);
}

Redacted redact_text(std::string_view text, const std::vector<std::string>& enabled,
                     const std::vector<std::pair<std::string, std::string>>& clients) {
    return redact_impl(text, enabled, clients, nullptr);
}

nlohmann::ordered_json hits_json(const std::vector<RedactionHit>& hits) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const RedactionHit& hit : hits) out.push_back({{"rule", hit.rule}, {"count", hit.count}});
    return out;
}

Result<nlohmann::ordered_json> redaction_preview(shell::App& app, const shell::Args& args) {
    auto text = TRY(args.text("text"));
    std::vector<std::string> enabled = security_settings::enabled_privacy_rules(settings::read_qir_settings(app));
    Redacted result = redact(app, text, enabled);
    // Assembled here, so its members go in key order; the hits inside are fixed records
    // that keep theirs, which a sorted document would undo.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["enabledRules"] = enabled;
    reply["enforceableRules"] = std::vector<std::string>(RULE_IDS.begin(), RULE_IDS.end());
    reply["hits"] = hits_json(result.hits);
    reply["redacted"] = result.text;
    return reply;
}

}  // namespace qir::redaction
