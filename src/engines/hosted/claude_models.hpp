#pragma once
// The Claude models the application offers, from one reviewed document compiled into the
// program ("claude-models.json"): the aliases that Claude Code resolves itself (the ordinary
// choices of the command-line engine), exact pinned ids (its advanced choices), and the
// Anthropic API engine's offline list and default. Parsed once, on first use; every reader
// shares that copy. The live list of the models the saved Anthropic API key may use is in
// anthropic_models; the catalogue's API list is its offline fallback.
#include "core/result.hpp"


#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qir::claude_models
