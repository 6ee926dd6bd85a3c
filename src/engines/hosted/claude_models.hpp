#pragma once
// The Claude models the application offers, from one reviewed document compiled into the
// program ("claude-models.json"): the aliases that Claude Code resolves itself (the ordinary
// choices of the command-line engine), exact pinned ids (its advanced choices), and the
// Anthropic API engine's offline list and default. Parsed once, on first use; every reader
// shares that copy.
//
// Also the live list of the models that the saved Anthropic API key may use
// (anthropic_list_models), of which the catalogue's API list is the offline fallback.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::claude_models {

// The document's text, compiled in.
extern const std::string_view CATALOG_JSON;

// One model choice of the command-line engine.
struct CatalogEntry {
    std::string id;           // handed to Claude Code as its model; the lookup key
    std::string label;
    std::string description;  // empty when the document gives none
    std::string efforts;      // "five", "four", or anything else for no effort control
    std::optional<std::string> default_effort;
    std::optional<std::string> min_cli_version;  // dotted version; none: no floor
};

struct ApiModel {
    std::string id;
    std::string label;
};

struct ApiCatalog {
    std::string default_model;  // "default"
    std::vector<ApiModel> models;
};

struct ClaudeModelCatalog {
    std::vector<CatalogEntry> cli_aliases;
    std::vector<CatalogEntry> cli_pinned;
    ApiCatalog api;
};

// Reads a copy of the document: keys it does not define are skipped with their value; a
// defined key given twice, or a required one missing or of the wrong type, is refused.
Result<ClaudeModelCatalog> parse_catalog(std::string_view text);

// The compiled-in catalogue. Its document is part of the build: one that breaks the rules
// stops the process at the first use instead of running on with a partial list.
const ClaudeModelCatalog& catalog();

// The entry whose id equals `id` byte for byte: the aliases first, then the pinned ids.
const CatalogEntry* find_entry(std::string_view id);

// The command-line choices in the order they are offered: every alias (ordinary), then every
// pinned id (advanced).
struct CliChoice {
    const CatalogEntry* entry;
    bool advanced = false;
};
std::vector<CliChoice> cli_choices();

// The effort levels an entry accepts, in order: "five" low, medium, high, xhigh, max; "four"
// low, medium, high, max; anything else none.
std::vector<std::string_view> effort_levels(const CatalogEntry& entry);

// The model the API engine uses when none is chosen.
const std::string& api_default();

// ---- the live model list of the saved Anthropic key ----

inline constexpr std::string_view NO_KEY = "No Anthropic API key saved.";
inline constexpr std::string_view CLIENT_FAILED = "Could not set up the model request: {}";
inline constexpr std::string_view UNREACHABLE = "Could not reach Anthropic: {}";
inline constexpr std::string_view UNREADABLE_BODY = "Could not read the model list: {}";
inline constexpr std::string_view KEY_REJECTED = "Anthropic rejected the saved API key.";
inline constexpr std::string_view HTTP_STATUS = "Anthropic returned HTTP {} for the model list.";
inline constexpr std::string_view UNEXPECTED_PAGE = "unexpected models response: {}";
inline constexpr std::size_t MAX_PAGES = 5;
inline constexpr std::chrono::seconds PAGE_LIMIT{15};

struct AnthropicModelEntry {
    std::string id;
    std::string display_name;
    std::string created_at;
};

struct AnthropicModelList {
    std::optional<std::string> key_fingerprint;
    std::vector<AnthropicModelEntry> models;  // empty whenever error is set
    std::optional<std::string> error;
};
// {keyFingerprint, models [{id, displayName, createdAt}], error}, in that order.
nlohmann::ordered_json to_json(const AnthropicModelList& list);

// The first 8 bytes of the key's SHA-256, as 16 lower-case hexadecimal digits.
std::string key_fingerprint(std::string_view key);

// Pages through "{models_url}?limit=1000[&after_id=…]" (at most MAX_PAGES) with the key.
// No key, or an empty one: no request.
AnthropicModelList list_models_at(const std::string& models_url, const std::optional<std::string>& key);
// The same for the key saved for "anthropic", at the Anthropic provider's address (its
// "cloud_anthropic_base_url" when one is set: https, or plain http to this computer).
AnthropicModelList list_anthropic_models(shell::App& app);

// Front-end command anthropic_list_models: always an AnthropicModelList; failures in its error.
Result<nlohmann::ordered_json> anthropic_list_models(shell::App& app, const shell::Args& args);

}  // namespace qir::claude_models
