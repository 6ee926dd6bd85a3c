#include "engines/hosted/claude_models.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>

namespace qir::claude_models {
namespace {

using json_member::Record;
using nlohmann::json;

constexpr std::array<std::string_view, 5> FIVE_EFFORTS{"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 4> FOUR_EFFORTS{"low", "medium", "high", "max"};

// Every object of the document is a record: a key given twice is refused wherever it is.
bool every_object(std::span<const json_strict::Level>) { return true; }

Result<CatalogEntry> read_entry(const json& value, const std::string& path) {
    Record record = TRY(Record::of(value, path));
    CatalogEntry entry;
    entry.id = TRY(record.text("id"));
    entry.label = TRY(record.text("label"));
    entry.description = TRY(record.optional_text("description")).value_or("");
    entry.efforts = TRY(record.text("efforts"));
    entry.default_effort = TRY(record.optional_text("defaultEffort"));
    entry.min_cli_version = TRY(record.optional_text("minCliVersion"));
    return entry;
}

Result<std::vector<CatalogEntry>> read_entries(const Record& top, std::string_view key) {
    const json* list = TRY(top.array(key));
    std::vector<CatalogEntry> out;
    for (std::size_t i = 0; i < list->size(); ++i) out.push_back(TRY(read_entry((*list)[i], fmt::format("{}[{}]", key, i))));
    return out;
}

}  // namespace

Result<ClaudeModelCatalog> parse_catalog(std::string_view text) {
    json value = TRY(json_member::parse_strict(text, every_object));
    Record top = TRY(Record::of(value));
    ClaudeModelCatalog out;
    out.cli_aliases = TRY(read_entries(top, "cliAliases"));
    out.cli_pinned = TRY(read_entries(top, "cliPinned"));
    Record api = TRY(Record::of(*TRY(top.required("api")), "api"));
    out.api.default_model = TRY(api.text("default"));
    const json* models = TRY(api.array("models"));
    for (std::size_t i = 0; i < models->size(); ++i) {
        Record model = TRY(Record::of((*models)[i], fmt::format("api.models[{}]", i)));
        out.api.models.push_back(ApiModel{TRY(model.text("id")), TRY(model.text("label"))});
    }
    return out;
}

const ClaudeModelCatalog& catalog() {
    // A function-local static: the first reader parses, readers arriving meanwhile wait.
    static const ClaudeModelCatalog parsed = [] {
        auto read = parse_catalog(CATALOG_JSON);
        if (!read) log::stop_process("[claude-models] the compiled-in claude-models.json is unreadable: " + read.error());
        return std::move(*read);
    }();
    return parsed;
}

const CatalogEntry* find_entry(std::string_view id) {
    const ClaudeModelCatalog& models = catalog();
    for (const auto* list : {&models.cli_aliases, &models.cli_pinned})
        for (const CatalogEntry& entry : *list)
            if (entry.id == id) return &entry;
    return nullptr;
}

std::vector<CliChoice> cli_choices() {
    const ClaudeModelCatalog& models = catalog();
    std::vector<CliChoice> out;
    for (const CatalogEntry& entry : models.cli_aliases) out.push_back(CliChoice{&entry, false});
    for (const CatalogEntry& entry : models.cli_pinned) out.push_back(CliChoice{&entry, true});
    return out;
}

std::vector<std::string_view> effort_levels(const CatalogEntry& entry) {
    if (entry.efforts == "five") return {FIVE_EFFORTS.begin(), FIVE_EFFORTS.end()};
    if (entry.efforts == "four") return {FOUR_EFFORTS.begin(), FOUR_EFFORTS.end()};
    return {};
}

const std::string& api_default() { return catalog().api.default_model; }

}  // namespace qir::claude_models
