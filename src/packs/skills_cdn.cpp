#include "packs/skills_cdn.hpp"

#include "content_server.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "mcp/mcp_bundled.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_text.hpp"
#include "packs/skills_store.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/db.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace qir::skills {
namespace {

constexpr const char* LOG = "qir_desktop_lib::skills";
constexpr auto REQUEST_LIMIT = std::chrono::seconds(10);
constexpr std::size_t BODY_PREVIEW_CHARS = 300;
constexpr std::string_view NO_HOOK_NOTE = "no on_install hook";

std::mutex g_retired_lock;
std::vector<std::string> g_retired;

bool is_retired(std::string_view id) {
    std::lock_guard guard(g_retired_lock);
    return std::find(g_retired.begin(), g_retired.end(), id) != g_retired.end();
}

struct CatalogEntry {
    std::string id;
    std::string version;
    std::optional<std::string> sha256;
    std::string updated_at;
};

// The catalogue's "packs"; any member of the wrong kind fails the whole catalogue.
Result<std::vector<CatalogEntry>> parse_catalog(const std::string& body) {
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) return fail("not JSON");
    if (!document.is_object()) return fail("the catalogue is not an object");
    auto packs = document.find("packs");
    if (packs == document.end() || !packs->is_array()) return fail("missing field `packs`");
    std::vector<CatalogEntry> entries;
    for (const nlohmann::json& item : *packs) {
        if (!item.is_object()) return fail("a pack entry is not an object");
        auto text = [&](const char* key) -> Result<std::string> {
            auto member = item.find(key);
            if (member == item.end() || !member->is_string()) return fail(fmt::format("missing or invalid field `{}`", key));
            return member->get<std::string>();
        };
        CatalogEntry entry{TRY(text("id")), TRY(text("version")), std::nullopt, TRY(text("updated_at"))};
        if (auto digest = item.find("sha256"); digest != item.end() && !digest->is_null()) {
            if (!digest->is_string()) return fail("invalid field `sha256`");
            entry.sha256 = digest->get<std::string>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool same_digest(std::string_view expected, std::string_view computed) {
    std::string_view trimmed = unicode::trim_white_space(expected);
    if (trimmed.size() != computed.size()) return false;
    for (std::size_t i = 0; i < trimmed.size(); ++i)
        if (qir::text::ascii_lower(trimmed[i]) != qir::text::ascii_lower(computed[i])) return false;
    return true;
}

Result<shell::http_exchange::Response> get(const std::string& url) {
    shell::http_exchange::Request request;
    request.url = url;
    request.time_limit = REQUEST_LIMIT;
    // The largest reply is a pack file, which is read no larger than this from disk either.
    request.body_limit = text::MAX_FILE_BYTES;
    auto reply = shell::http_exchange::send(request);
    if (reply && reply->cut) return fail(fmt::format("the reply was larger than {} bytes, so it was not read", text::MAX_FILE_BYTES));
    return reply;
}

// Whether the catalogue's copy should replace the installed one.
bool wants_download(shell::App& app, const std::string& id, const CatalogEntry& entry) {
    auto local = read_manifest(app, id);
    if (!local) return true;
    if (!local->updated_at.empty() && !entry.updated_at.empty() && local->updated_at > entry.updated_at) {
        log::info(LOG, "CDN sync: skipping '{}' — local copy is newer", id);
        return false;
    }
    return version_lt(local->version, entry.version);
}

// True when the pack was installed.
bool sync_one(shell::App& app, const std::string& base, const CatalogEntry& entry) {
    auto clean = sanitize_id(entry.id);
    if (!clean) return false;
    const std::string& id = *clean;
    if (is_retired(id)) return false;  // the start-up clean-up removes it for good
    if (!wants_download(app, id, entry)) return false;

    log::info(LOG, "CDN sync: downloading '{}' v{}", id, entry.version);
    auto reply = get(fmt::format("{}/skill-packs/{}.qirpack", base, id));
    if (!reply) {
        log::warn(LOG, "CDN sync: failed to download '{}': {}", id, reply.error());
        return false;
    }
    if (!reply->success()) {
        log::warn(LOG, "CDN sync: '{}' returned status {}", id, reply->status);
        return false;
    }
    if (entry.sha256) {
        std::string computed = util::sha256_hex(reply->body);
        if (!same_digest(*entry.sha256, computed)) {
            log::error(LOG, "CDN sync: integrity check failed for '{}': expected {}, got {}", id, *entry.sha256, computed);
            return false;
        }
        log::info(LOG, "CDN sync: '{}' passed SHA-256 integrity check", id);
    }
    auto content = parse_pack_content(reply->body);
    if (!content) {
        log::warn(LOG, "CDN sync: invalid pack content for '{}': {}", id, content.error());
        return false;
    }
    if (auto valid = validate_pack_content(*content); !valid) {
        log::warn(LOG, "CDN sync: validation failed for '{}': {}", id, valid.error());
        return false;
    }
    // Built beside the store and exchanged with the installed folder only when complete.
    if (auto written = write_pack_folder(app, *content, id, true); !written) {
        log::warn(LOG, "CDN sync: failed to create dir for '{}': {}", id, written.error());
        return false;
    }
    const SkillPackManifest& manifest = content->manifest;
    if (manifest.on_install)
        record_install_status(app, id, manifest.name, run_install_hook(app, *manifest.on_install));
    else
        record_install_status(app, id, manifest.name, {{"note", NO_HOOK_NOTE}});
    shell::spawn_holding(app, [required = manifest.required_mcp_servers, optional = manifest.optional_mcp_servers](shell::App& app) {
        mcp::install_bundled_for_pack(app, required, optional);
    });
    index_pack(app, id);
    log::info(LOG, "CDN sync: installed '{}' v{}", id, entry.version);
    return true;
}

// One run at a time: a second run waits and then sees what the first installed.
std::mutex g_sync_runs;

}  // namespace

void set_retired_pack_ids(std::vector<std::string> ids) {
    std::lock_guard guard(g_retired_lock);
    g_retired = std::move(ids);
}

std::string content_server_base(shell::App& app) {
    if (auto origin = app.state().try_get<ContentServerOrigin>()) return origin->base;
    return std::string(build_settings::CONTENT_SERVER_BASE);
}

bool version_lt(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view version) {
        std::vector<std::uint64_t> out;
        std::size_t start = 0;
        while (true) {
            auto end = version.find('.', start);
            std::string_view part = version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            out.push_back(qir::text::parse_unsigned(part).value_or(0));
            if (end == std::string_view::npos) return out;
            start = end + 1;
        }
    };
    auto pa = parts(a), pb = parts(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

Result<std::uint64_t> sync_from_cdn(shell::App& app) {
    std::lock_guard runs(g_sync_runs);
    std::string base = content_server_base(app);
    auto reply = get(fmt::format("{}/skill-packs/sync.json", base));
    // An unreachable server is no "up to date": the caller learns which server failed.
    if (!reply) {
        log::info(LOG, "CDN catalog fetch skipped (network unavailable): {}", reply.error());
        return fail(fmt::format("The content server {} could not be reached: {}", base, reply.error()));
    }
    if (!reply->success()) {
        log::info(LOG, "CDN catalog returned status {}, skipping sync", reply->status);
        return 0;
    }
    auto catalog = parse_catalog(reply->body);
    if (!catalog) {
        log::warn(LOG, "CDN catalog parse failed ({}), skipping sync. Body starts: {}", catalog.error(),
                  unicode::first_chars(unicode::lossy_utf8(reply->body), BODY_PREVIEW_CHARS));
        return 0;
    }
    log::info(LOG, "CDN sync: catalog has {} packs", catalog->size());
    std::uint64_t installed = 0;
    for (const CatalogEntry& entry : *catalog)
        if (sync_one(app, base, entry)) ++installed;
    return installed;
}

Result<std::uint64_t> skill_sync_cdn(shell::App& app) {
    std::uint64_t count = TRY(sync_from_cdn(app));
    if (count > 0) (void)emit_packs_updated(app, count);  // the interface re-reads the packs when it next asks
    return count;
}

Result<nlohmann::ordered_json> skill_get_install_status(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return fail("DB lock: the database is not open");
    auto conn = state->lock();
    auto stmt = db::Statement::prepare(conn, "SELECT pack_id, pack_name, status, installed_at, error, result_json FROM pack_install_status");
    if (!stmt) return fail(fmt::format("Query error: {}", stmt.error()));
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    auto nullable = [&](int column) -> nlohmann::ordered_json {
        if (stmt->column_is_null(column)) return nullptr;
        return stmt->column_text(column).value_or("");
    };
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(fmt::format("Query error: {}", row.error()));
        if (!*row) break;
        rows.push_back(nlohmann::ordered_json{{"pack_id", stmt->column_text(0).value_or("")},
                                              {"pack_name", stmt->column_text(1).value_or("")},
                                              {"status", stmt->column_text(2).value_or("")},
                                              {"installed_at", nullable(3)},
                                              {"error", nullable(4)},
                                              {"result_json", stmt->column_text(5).value_or("")}});
    }
    return rows;
}

}  // namespace qir::skills
