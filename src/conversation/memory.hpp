#pragma once
// Long-term memory: the facts kept in the table `memory_facts` and shown to every chat model,
// the portable bundle ("qir.memory-portability/v1") they are exported to, and the import of
// memories written by another assistant. What is stored here reaches hosted models in every
// later prompt, so nothing that looks like a credential is ever kept.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::memory {

inline constexpr std::string_view BUNDLE_SCHEMA = "qir.memory-portability/v1";
// A file offered for import must be smaller than this.
inline constexpr std::uintmax_t MAX_IMPORT_FILE_BYTES = 5'000'000;
inline constexpr std::size_t DEFAULT_LIST_LIMIT = 100;

struct Fact {
    std::string id;
    std::string kind;
    std::string content;
    std::string source;
    std::string created_at;
    std::string updated_at;
};

// "fact", "preference" or "business"; any other kind is kept as "fact".
std::string normalize_kind(std::string_view kind);

// The interface's credential test, letter case ignored: the opening line of a PEM private key;
// password, passwd, api key, access token, refresh token or private key (the two-word forms
// also joined by "_", "-" or nothing) followed by optional blanks and ":" or "="; or a token
// that begins with the published prefix of an OpenAI-style secret key, a GitHub token or a
// Google API key and goes on with at least 12 letters, digits, "_" or "-".
bool looks_like_credential(std::string_view text);

// The form two memories are compared in: lower-cased, white-space runs made one space, trimmed.
std::string duplicate_key(std::string_view text);

// Stores one fact (content trimmed). Refuses empty text and anything that looks like a
// credential; this is the one road every single memory write takes.
Result<Fact> remember(shell::App& app, std::string_view content, std::string_view kind, std::string_view source);

std::vector<Fact> list(shell::App& app, std::size_t limit);
// The same on a connection the caller holds.
std::vector<Fact> list_in(sqlite3* conn, std::size_t limit);
// The newest facts whose content holds every word of the query (letter case of ASCII letters
// ignored), at most `limit`; an empty query matches every fact.
std::vector<Fact> search(shell::App& app, std::string_view query, std::size_t limit);

struct ImportItem {
    std::string kind;
    std::string content;
};
struct ImportOutcome {
    std::size_t added = 0;
    std::size_t skipped = 0;
};
// Stores each item with the source "import:{source}", skipping empty ones, ones that look like
// credentials and duplicates of stored facts or of earlier items.
Result<ImportOutcome> import_items(shell::App& app, std::string_view source, const std::vector<ImportItem>& items);

// Writes the bundle {schema, exported_at, source "qir", profile, memories} to `path` (atomically)
// and answers how many memories it holds.
Result<std::size_t> export_to_path(shell::App& app, const std::filesystem::path& path, const nlohmann::json& profile);

// The UTF-8 text of a file chosen for import (a JSON bundle, Markdown or text summary).
Result<std::string> read_import_file(const std::filesystem::path& path);

// Front-end commands.
Result<nlohmann::ordered_json> memory_add(shell::App& app, const shell::Args& args);
Result<nlohmann::json> memory_delete(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> memory_list(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> memory_import(shell::App& app, const shell::Args& args);
Result<nlohmann::json> memory_export_to_path(shell::App& app, const shell::Args& args);
Result<nlohmann::json> memory_read_import_file(shell::App& app, const shell::Args& args);

}  // namespace qir::memory
