#include "integrations/retired_integrations.hpp"

#include "core/file_read.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "packs/skills.hpp"
#include "packs/skills_cdn.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_store.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace qir::retired_integrations {

namespace {

constexpr std::string_view LOG = "qir_desktop_lib::retired_integrations";
constexpr std::string_view KEYSTORE_LOG = "qir_desktop_lib::keystore";
constexpr std::string_view RESEEDED_PACK = "transaction-categoriser";
constexpr std::string_view RESEED_THRESHOLD = "1.1.0";

std::string service_name(std::string_view suffix) { return std::string(SERVICE_ID) + std::string(suffix); }

// The host of an absolute URL ("scheme://[userinfo@]host[:port]/..."), or nothing.
std::optional<std::string> url_host(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    if (url.substr(colon + 1, 2) != "//") return std::nullopt;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

// True to keep the entry; false (and its id recorded) when it belongs to the retired service.
bool is_retired_server_kept(std::vector<std::string>& removed, const nlohmann::json& entry) {
    if (!entry.is_object()) return true;
    bool retired = false;
    if (auto id = entry.find("id"); id != entry.end() && id->is_string() && id->get<std::string>() == SERVICE_ID) retired = true;
    if (auto url = entry.find("url"); !retired && url != entry.end() && url->is_string()) {
        if (auto host = url_host(url->get<std::string>())) {
            while (!host->empty() && host->back() == '.') host->pop_back();
            const std::string lower = text::ascii_lower(*host);
            const std::string dotted = "." + std::string(SERVICE_DOMAIN);
            retired = lower == SERVICE_DOMAIN || lower.ends_with(dotted);
        }
    }
    if (!retired) return true;
    removed.push_back(json_member::text(entry, "id").value_or(""));
    return false;
}

// Drops every vault entry "mcp.<id>.*" of a removed server, all in one rewrite: a failure
// keeps every one of them.
void remove_server_credentials(const std::string& id) {
    const std::string prefix = "mcp." + id + ".";
    auto removed = keystore::remove_prefixed(prefix);
    if (!removed) {
        log::error(KEYSTORE_LOG, "[keystore] could not remove '{}*': {}", prefix, removed.error());
        return;
    }
    if (*removed > 0) log::info(LOG, "[retired] removed {} vault credential(s) of MCP server '{}'", *removed, id);
}

void remove_vault_entries() {
    for (std::string_view suffix : {".access_token", ".refresh_token", ".email", ".pending_email"}) {
        const std::string name = service_name(suffix);
        auto held = keystore::lookup_secret(name);
        if (!held || !*held) continue;
        if (auto removed = keystore::remove_secret(name); !removed) {
            log::error(KEYSTORE_LOG, "[keystore] could not remove '{}': {}", name, removed.error());
            continue;
        }
        log::info(LOG, "[retired] removed vault entry '{}'", name);
    }
}

void remove_mcp_servers(shell::App& app, shell::Store& store) {
    auto stored = store.get("qir_settings");
    if (!stored || !stored->is_string()) return;
    auto document = json_depth::parse(stored->get<std::string>());
    if (!document.is_object() || !document.contains("mcpServers") || !document["mcpServers"].is_array()) return;

    std::vector<std::string> removed;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& entry : document["mcpServers"])
        if (is_retired_server_kept(removed, entry)) kept.push_back(entry);
    if (removed.empty()) return;
    document["mcpServers"] = std::move(kept);
    const std::string text = document.dump();

    for (const auto& id : removed)
        if (!id.empty()) remove_server_credentials(id);

    if (auto written = settings::set_string(app, "qir_settings", text); !written) {
        log::warn(LOG, "[retired] could not rewrite MCP servers: {}", written.error());
        return;
    }
    std::string list;
    for (const auto& id : removed) list += (list.empty() ? "\"" : ", \"") + id + "\"";
    log::info(LOG, "[retired] removed {} MCP server entr(ies): [{}]", removed.size(), list);
}

void remove_settings_key(shell::Store& store) {
    const std::string key = service_name("_api_base_url");
    if (!store.get(key)) return;
    store.remove(key);
    log::info(LOG, "[retired] removed setting '{}'", key);
    if (auto saved = store.save(); !saved) log::warn(LOG, "[retired] could not save settings: {}", saved.error());
}

void unpin_sponsor_pack(shell::App& app) {
    for (const char* key : {"pinned_skill_packs", "loaded_skill_packs"}) {
        auto stored = settings::get_string(app, key);
        if (!stored) continue;
        auto list = json_depth::parse(*stored);
        if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const auto& v) { return v.is_string(); })) continue;
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& id : list)
            if (id.template get<std::string>() != SPONSOR_PACK_ID) kept.push_back(id);
        if (kept.size() == list.size()) continue;
        if (auto written = settings::set_string(app, key, kept.dump()); !written)
            log::warn(LOG, "[retired] could not rewrite '{}': {}", key, written.error());
        else
            log::info(LOG, "[retired] unpinned retired packs from '{}'", key);
    }
}

void remove_sponsor_pack(shell::App& app) {
    const auto folder = skills::packs_dir(app) / std::string(SPONSOR_PACK_ID);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return;
    // remove_all removes a symbolic link itself and never what it points to.
    std::filesystem::remove_all(folder, ec);
    if (ec)
        log::warn(LOG, "[retired] could not remove pack '{}': {}", SPONSOR_PACK_ID, ec.message());
    else
        log::info(LOG, "[retired] removed installed pack '{}'", SPONSOR_PACK_ID);
}

void remove_from_pack_index(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    // Runs one statement with the sponsor pack id as ?1; answers the number of changed rows.
    auto run = [&](std::string_view sql) -> Result<int> {
        auto statement = TRY(db::Statement::prepare(conn, sql));
        TRY_VOID(statement.bind_text(1, SPONSOR_PACK_ID));
        while (TRY(statement.step())) {
        }
        return db::changed_rows(conn);
    };
    // The full-text table keeps external content: its words go with a 'delete' row first.
    if (auto words = run(skills::INDEX_WORDS_DELETE); !words)
        log::warn(LOG, "[retired] search index cleanup for '{}' failed: {}", SPONSOR_PACK_ID, words.error());
    auto rows = run(skills::INDEX_ROW_DELETE);
    if (!rows)
        log::warn(LOG, "[retired] pack index cleanup for '{}' failed: {}", SPONSOR_PACK_ID, rows.error());
    else if (*rows > 0)
        log::info(LOG, "[retired] removed '{}' from the pack index", SPONSOR_PACK_ID);
}

// An installed copy older than the threshold is removed so that seeding installs the shipped
// copy again; any problem leaves the installed copy as it is.
void remove_stale_reseeded_pack(shell::App& app, const std::vector<std::filesystem::path>& shipped_pack_dirs) {
    const auto installed_dir = skills::packs_dir(app) / std::string(RESEEDED_PACK);
    auto manifest_text = file_read::read_own(installed_dir / "manifest.json");
    if (!manifest_text) return;
    auto manifest = json_depth::parse(*manifest_text);
    if (manifest.is_discarded()) return;
    std::string installed_version = "0";
    std::optional<std::string> installed_updated;
    if (manifest.is_object()) {
        if (auto v = manifest.find("version"); v != manifest.end() && v->is_string()) installed_version = v->get<std::string>();
        if (auto u = manifest.find("updated_at"); u != manifest.end() && u->is_string()) installed_updated = u->get<std::string>();
    }

    std::optional<std::filesystem::path> shipped_dir;
    for (const auto& candidate : shipped_pack_dirs) {
        std::error_code ec;
        if (std::filesystem::is_directory(candidate, ec)) {
            shipped_dir = candidate;
            break;
        }
    }
    if (!shipped_dir) return;
    auto shipped_text = file_read::read_own(*shipped_dir / (std::string(RESEEDED_PACK) + ".qirpack"));
    if (!shipped_text) return;
    auto shipped = skills::parse_pack_content(*shipped_text);
    if (!shipped) return;

    if (skills::version_lt(shipped->manifest.version, RESEED_THRESHOLD) || !skills::version_lt(installed_version, RESEED_THRESHOLD)) return;
    const std::string& shipped_updated = shipped->manifest.updated_at;
    if (installed_updated && !installed_updated->empty() && !shipped_updated.empty() && *installed_updated > shipped_updated)
        return;

    std::error_code ec;
    std::filesystem::remove_all(installed_dir, ec);
    if (!ec) log::info(LOG, "[retired] removed stale '{}' v{} for reseed", RESEEDED_PACK, installed_version);
}

}  // namespace

void run_cleanup_from(shell::App& app, const std::vector<std::filesystem::path>& shipped_pack_dirs) {
    auto store = app.stores().open(settings::SETTINGS_FILE);
    if (!store) return;
    remove_vault_entries();
    remove_mcp_servers(app, **store);
    remove_settings_key(**store);
    unpin_sponsor_pack(app);
    remove_sponsor_pack(app);
    remove_from_pack_index(app);
    remove_stale_reseeded_pack(app, shipped_pack_dirs);
}

}  // namespace qir::retired_integrations
