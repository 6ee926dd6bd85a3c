#include "account/site_stats.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/update_hold.hpp"
#include "shell/app.hpp"
#include "storage/clients.hpp"
#include "storage/settings.hpp"
#include "turns/run_scope.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace qir::site_stats {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::site_stats";
constexpr std::string_view SERVER_PREFIX = "wordpress-site@";
constexpr const char* NO_CONNECTION = "no usable WordPress connection";

using nlohmann::json;

Locked<Cache>& cache() {
    static Locked<Cache> kept;
    return kept;
}

std::optional<std::int64_t> count_of(const json& object, const char* member) {
    auto found = object.find(member);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), COUNT_CAP));
    auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return std::min(value, COUNT_CAP);
}

// A version text as the site reports it, trimmed; only short texts of the characters that
// version numbers are written with.
std::optional<std::string> version_of(const json& site, const char* member) {
    auto found = site.find(member);
    if (found == site.end() || !found->is_string()) return std::nullopt;
    std::string text(util::trim_ascii(found->get_ref<const std::string&>()));
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '.' && c != '+' && c != '-') return std::nullopt;
    return text;
}

std::string updated_at_now() { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(rt::clock().now())); }

json without_updated_at(json stats) {
    stats.erase("updated_at");
    return stats;
}

// The enabled connector entry of a site, from the interface's settings.
std::optional<json> connector_entry(shell::App& app, const std::string& domain) {
    const std::string id = std::string(SERVER_PREFIX) + domain;
    if (clients::normalize_site_domain(domain) != domain) return std::nullopt;
    json settings = settings::read_qir_settings(app);
    if (!settings.is_object()) return std::nullopt;
    auto servers = settings.find("mcpServers");
    if (servers == settings.end() || !servers->is_array()) return std::nullopt;
    for (const auto& entry : *servers) {
        if (!entry.is_object() || entry.value("id", json()) != id) continue;
        if (entry.value("enabled", json()) != true) continue;
        return entry;
    }
    return std::nullopt;
}

}  // namespace

Locked<Cache>::Guard lock_cache() { return cache().lock(); }

std::optional<json> cache_lookup(const std::string& domain) {
    auto held = lock_cache();
    auto found = held->find(domain);
    if (found == held->end()) return std::nullopt;
    return found->second.stats;
}

void clear_cache() {
    lock_cache()->clear();
    HELD_BACK.store(false);
}

bool security_update_pending() { return mcp::security_update_hold().has_value() || run_scope::running_job_site().has_value(); }

std::optional<json> build_stats(const json& overview) {
    json stats = json::object();
    if (!overview.is_object()) return std::nullopt;
    if (auto types = overview.find("content_types"); types != overview.end() && types->is_array()) {
        std::optional<std::int64_t> drafts;
        for (const auto& type : *types) {
            if (!type.is_object() || !type.contains("name") || !type["name"].is_string()) continue;
            if (auto some = count_of(type, "drafts")) drafts = std::min(drafts.value_or(0) + *some, COUNT_CAP);
            const std::string name = type["name"].get<std::string>();
            if (name != "page" && name != "post") continue;
            if (auto published = count_of(type, "published")) stats[name == "page" ? "pages" : "posts"] = *published;
        }
        if (drafts) stats["drafts"] = *drafts;
    }
    if (auto site = overview.find("site"); site != overview.end() && site->is_object()) {
        for (const char* member : {"wordpress", "bridge"})
            if (auto version = version_of(*site, member)) stats[member] = *version;
    }
    if (stats.empty()) return std::nullopt;
    return stats;
}

Result<json> query_site(shell::App& app, const std::string& domain, std::stop_token stop) {
    auto entry = connector_entry(app, domain);
    if (!entry) return fail(NO_CONNECTION);
    const json transport = entry->value("transport", json("stdio"));
    const std::string url = entry->value("url", json("")).is_string() ? entry->value("url", std::string()) : std::string();
    if (transport != "http" || !mcp::is_https_or_loopback(url)) return fail(NO_CONNECTION);

    mcp::McpServerConfig config;
    config.id = std::string(SERVER_PREFIX) + domain;
    config.name = entry->value("name", json(domain)).is_string() ? entry->value("name", domain) : domain;
    config.transport = "http";
    config.url = url;
    if (auto vars = entry->find("envVars"); vars != entry->end() && vars->is_object())
        for (const auto& [name, value] : vars->items())
            if (value.is_string()) config.env[name] = value.get<std::string>();
    if (auto keys = entry->find("secureKeys"); keys != entry->end() && keys->is_array())
        for (const auto& key : *keys)
            if (key.is_string())
                if (auto secret = mcp::read_server_secret(config.id, key.get<std::string>())) config.env[key.get<std::string>()] = *secret;

    auto server = mcp::connect_server(app, config, stop);
    if (!server) return fail("the bridge did not answer");
    auto result = mcp::call_tool(*server, "wp_get_site_overview", json::object(), stop);
    (void)mcp::stop_server_process(*server);  // the overview is what counts
    if (!result) return fail("the overview call failed");
    if (result->is_error) return fail("the bridge refused the overview");
    auto text = std::find_if(result->content.begin(), result->content.end(), [](const mcp::McpContent& c) { return c.type == "text" && c.text; });
    if (text == result->content.end()) return fail("empty overview");
    json overview = json_depth::parse(*text->text);
    if (overview.is_discarded()) return fail("the overview was not JSON");
    return overview;
}

void collect_site_stats(shell::App& app, const std::vector<std::string>& domains) {
    {
        auto held = lock_cache();
        std::erase_if(*held, [&](const auto& entry) { return std::find(domains.begin(), domains.end(), entry.first) == domains.end(); });
    }
    HELD_BACK.store(false);
    bool changed = false;
    for (const auto& domain : domains) {
        if (security_update_pending()) {
            HELD_BACK.store(true);
            break;
        }
        const auto now = rt::clock().steady_now();
        {
            auto held = lock_cache();
            auto [entry, created] = held->try_emplace(domain, CacheEntry{std::nullopt, now, now});
            // A site tried less than 900 s ago waits, also when that attempt failed.
            if (!created && now - entry->second.tried_at < RETRY_AFTER) continue;
            entry->second.tried_at = now;
        }
        // The limit covers the whole query, the connect and its handshake included.
        auto stop = std::make_shared<std::stop_source>();
        auto limit = rt::run_after(QUERY_LIMIT, [stop](std::stop_token) { stop->request_stop(); });
        // The round holds the App: its end cuts the query short.
        std::stop_callback on_end(app.life()->ending(), [stop] { stop->request_stop(); });
        auto overview = query_site(app, domain, stop->get_token());
        limit.stop();
        if (!overview && stop->stop_requested()) {
            log::info(LOG, "[site-stats] {}: no stats this round (no answer in {}s)", domain, QUERY_LIMIT.count());
            continue;
        }
        if (!overview) {
            log::info(LOG, "[site-stats] {}: no stats this round ({})", domain, overview.error());
            continue;
        }
        auto stats = build_stats(*overview);
        if (!stats) {
            log::info(LOG, "[site-stats] {}: the overview carried no stats", domain);
            continue;
        }
        (*stats)["updated_at"] = updated_at_now();
        const auto stored_now = rt::clock().steady_now();
        auto held = lock_cache();
        auto& entry = (*held)[domain];
        const bool same = entry.stats && without_updated_at(*entry.stats) == without_updated_at(*stats);
        if (same && stored_now - entry.stored_at < RESTORE_AFTER) continue;
        entry.stats = std::move(*stats);
        entry.stored_at = stored_now;
        changed = true;
    }
    finish_collect(app, changed);
}

void finish_collect(shell::App& app, bool changed) {
    COLLECTING.store(false);
    // Both reasons together still ask for one publication.
    const bool waited = PUBLISH_AFTER_COLLECT.exchange(false);
    if (waited || changed) settings::request_publication(app);
}

void spawn_collect(shell::App& app, std::vector<std::string> domains) {
    rt::spawn([&app, life = app.life(), domains = std::move(domains)] {
        // However the round ends, the collecting flag must not stay claimed, also when the App
        // ended before it began: the flag outlives the App.
        auto hold = life->hold();
        if (!hold) return COLLECTING.store(false);
        try {
            collect_site_stats(app, domains);
        } catch (...) {
            COLLECTING.store(false);
            throw;
        }
    });
}

void refresh_stale_sites(shell::App& app) {
    if (security_update_pending()) return;
    if (HELD_BACK.load()) {
        settings::request_publication(app);
        return;
    }
    const auto now = rt::clock().steady_now();
    bool stale = false;
    {
        auto held = lock_cache();
        stale = std::any_of(held->begin(), held->end(), [&](const auto& entry) { return now - entry.second.tried_at >= RETRY_AFTER; });
    }
    if (stale) settings::request_publication(app);
}

rt::Timer spawn_refresh_loop(shell::App& app) { return spawn_refresh_loop(app, refresh_stale_sites); }

rt::Timer spawn_refresh_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, REFRESH_PERIOD, REFRESH_PERIOD, std::move(pass));
}

}  // namespace qir::site_stats
