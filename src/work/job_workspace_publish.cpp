#include "work/job_workspace_publish.hpp"

#include "account/site_stats.hpp"
#include "core/log.hpp"
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/settings.hpp"
#include "turns/run_scope.hpp"
#include "work/jobs.hpp"
#include "work/jobs_platform.hpp"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <memory>
#include <mutex>

namespace qir::job_workspace {
namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::job_workspace";
constexpr std::string_view WORDPRESS_PREFIX = "wordpress-site@";

std::atomic<bool> PUBLISH_PENDING{false};
std::atomic<bool> REFRESH_TRIED{false};
std::mutex PUBLISH_LOCK;  // held for a whole publication, so publications never overlap

Locked<std::optional<std::uint64_t>>& accepted_hash() {
    static Locked<std::optional<std::uint64_t>> kept;
    return kept;
}
Locked<std::optional<StatsRefusal>>& publish_state() {
    static Locked<std::optional<StatsRefusal>> kept;
    return kept;
}

struct Candidate {
    std::string domain;
    std::string label;
    bool connected = false;
};

std::vector<Candidate> collect_candidates(shell::App& app, const SiteScope& scope) {
    std::vector<Candidate> found;
    auto listed = [&](const std::string& domain) -> Candidate* {
        for (auto& c : found)
            if (c.domain == domain) return &c;
        return nullptr;
    };
    auto connected_name = [&](const std::string& domain) -> std::string {
        for (const auto& site : scope.connected)
            if (site.domain == domain) return site.name;
        return {};
    };
    // a. The WordPress connectors configured in the interface's settings.
    auto settings_doc = settings::read_qir_settings(app);
    if (auto servers = settings_doc.is_object() ? settings_doc.find("mcpServers") : settings_doc.end();
        settings_doc.is_object() && servers != settings_doc.end() && servers->is_array()) {
        for (const auto& server : *servers) {
            if (!server.is_object()) continue;
            auto id = server.find("id");
            if (id == server.end() || !id->is_string()) continue;
            std::string_view text = id->get_ref<const std::string&>();
            if (!text.starts_with(WORDPRESS_PREFIX)) continue;
            std::string domain(text.substr(WORDPRESS_PREFIX.size()));
            // Only an id already in canonical form names the site it seems to.
            if (clients::normalize_site_domain(domain) != domain || !in_site_scope(scope, domain)) continue;
            auto enabled = server.find("enabled");
            auto url = server.find("url");
            bool connected = enabled != server.end() && enabled->is_boolean() && enabled->get<bool>() && url != server.end() &&
                             url->is_string() && mcp::is_https_or_loopback(url->get_ref<const std::string&>());
            if (auto* earlier = listed(domain)) {
                earlier->connected = earlier->connected || connected;
                continue;
            }
            found.push_back({domain, site_label(connected_name(domain), domain), connected});
        }
    }
    // b. The hand-connected sites.
    for (const auto& site : scope.connected) {
        auto domain = clients::normalize_site_domain(site.domain);
        if (!domain || !in_site_scope(scope, *domain) || listed(*domain)) continue;
        found.push_back({*domain, site_label(site.name, *domain), false});
    }
    // c. The active site.
    if (auto active = run_scope::active_site()) {
        auto domain = clients::normalize_site_domain(*active);
        if (domain && in_site_scope(scope, *domain) && !listed(*domain)) found.push_back({*domain, *domain, false});
    }
    if (found.size() > MAX_PUBLISHED_SITES) found.resize(MAX_PUBLISHED_SITES);
    return found;
}

// Starts a statistics collection for the connected sites, unless one runs or collecting is paused.
void start_collection(shell::App& app, const std::vector<Candidate>& sites) {
    std::vector<std::string> domains;
    for (const auto& site : sites)
        if (site.connected) domains.push_back(site.domain);
    if (domains.empty()) {
        site_stats::clear_cache();
        return;
    }
    if (site_stats::security_update_pending()) {
        site_stats::HELD_BACK.store(true);
        return;
    }
    if (site_stats::COLLECTING.exchange(true)) {
        site_stats::PUBLISH_AFTER_COLLECT.store(true);
        return;
    }
    site_stats::spawn_collect(app, std::move(domains));
}

bool stats_refused_recently(const std::string& base) {
    auto held = lock_publish_state();
    if (!*held || (*held)->base != base) return false;
    return rt::clock().steady_now() - (*held)->at < STATS_REFUSAL_KEPT;
}

void log_transport_failure(const std::string& error) { log::warn(TARGET, "[workspaces] publish failed (non-fatal): {}", error); }

void publish_locked(shell::App& app) {
    auto token = jobs::access_token(app);
    if (!token) {
        site_stats::clear_cache();
        log::info(TARGET, "[workspaces] not signed in; publishing after sign-in");
        return;
    }
    auto safe_base = jobs::api_base_url(app);
    if (!safe_base) {
        log::warn(TARGET, "[workspaces] not published: {}", safe_base.error());
        return;
    }
    const std::string base = std::move(*safe_base);
    nlohmann::ordered_json workspaces = nlohmann::ordered_json::array();
    for (const auto& entry : visible_workspaces(app)) workspaces.push_back({{"id", entry.id}, {"name", entry.name}});

    const auto sites = collect_candidates(app, site_scope(app));
    start_collection(app, sites);
    const auto active = run_scope::active_site().and_then([](const std::string& d) { return clients::normalize_site_domain(d); });
    nlohmann::ordered_json site_list = nlohmann::ordered_json::array();
    for (const auto& site : sites) {
        nlohmann::ordered_json object{{"domain", site.domain}, {"label", site.label}, {"connected", site.connected}, {"active", active == site.domain}};
        if (site.connected)
            if (auto stats = site_stats::cache_lookup(site.domain)) object["stats"] = *stats;
        site_list.push_back(std::move(object));
    }
    nlohmann::ordered_json body{{"device_id", jobs::device_id(app)}, {"workspaces", std::move(workspaces)}, {"sites", std::move(site_list)}};
    if (stats_refused_recently(base))
        if (auto stripped = strip_site_stats(body)) body = std::move(*stripped);

    std::uint64_t hash = publish_hash(base, *token, body);
    if (*lock_accepted_hash() == hash) {
        log::debug(TARGET, "[workspaces] unchanged since the last accepted publish; not sending");
        return;
    }
    const std::string device = jobs::device_id(app);
    auto answer = send_publish(base, *token, device, body);
    if (!answer) return log_transport_failure(answer.error());
    if (answer->status == 400) {
        if (auto stripped = strip_site_stats(body)) {
            log::info(TARGET, "[workspaces] the platform refused site stats; publishing without them");
            hash = publish_hash(base, *token, *stripped);
            answer = send_publish(base, *token, device, *stripped);
            if (!answer) return log_transport_failure(answer.error());
            if (answer->status >= 200 && answer->status <= 299) record_stats_refusal(base);
        }
    }
    if (answer->status >= 200 && answer->status <= 299) {
        log::info(TARGET, "[workspaces] published {} workspace(s), {} site(s)", body["workspaces"].size(), body["sites"].size());
        *lock_accepted_hash() = hash;
    } else {
        lock_accepted_hash()->reset();
        log::warn(TARGET, "[workspaces] publish returned {} (non-fatal)", shell::http_exchange::status_text(answer->status));
    }
    if (answer->status != 401) {
        REFRESH_TRIED.store(false);
    } else if (!REFRESH_TRIED.exchange(true)) {
        log::info(TARGET, "[workspaces] access token expired; refreshing, then publishing again");
        jobs::refresh_after_unauthorized(app, base);
    }
}

std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

void run_publication(shell::App& app) {
    std::lock_guard guard(PUBLISH_LOCK);
    publish_locked(app);
}

}  // namespace

void schedule_publish(shell::App& app) {
    if (PUBLISH_PENDING.exchange(true)) return;
    spawn_publish(app);
}

void spawn_publish(shell::App& app) {
    // Counted from the request, not from whenever a pool thread takes the task up.
    const rt::SteadyTime due = rt::clock().steady_now() + PUBLISH_DELAY;
    rt::spawn([&app, life = app.life(), due] {
        // The wait holds nothing; an App that ends meanwhile ends it, and is not published.
        const bool waited = rt::sleep_until(due, life->ending());
        PUBLISH_PENDING.store(false);
        if (!waited) return;
        if (auto hold = life->hold()) run_publication(app);
    });
}

void publish_workspaces(shell::App& app) {
    rt::sleep_for(PUBLISH_DELAY);
    PUBLISH_PENDING.store(false);
    run_publication(app);
}

Result<PublishAnswer> send_publish(const std::string& base, const std::string& token, const std::string& device_id,
                                   const nlohmann::ordered_json& body) {
    std::string url = base;
    while (url.ends_with('/')) url.pop_back();
    shell::http_exchange::Request request;
    request.method = "POST";
    request.url = url + PUBLISH_PATH;
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"X-Client-Type", "qir-desktop"}, {"X-QIR-Device", device_id}};
    request.json_body = body.dump();
    request.time_limit = PUBLISH_LIMIT;
    request.follow_redirects = false;
    request.body_limit = jobs::PLATFORM_REPLY_MAX_BYTES;
    auto reply = shell::http_exchange::send(request);
    if (reply && reply->cut) return fail(std::string(jobs::PLATFORM_REPLY_TOO_LARGE));
    if (!reply) return fail(reply.error());
    return PublishAnswer{reply->status, shell::http_exchange::body_text(*reply)};
}

std::optional<std::string> site_domain(const nlohmann::ordered_json& site) {
    if (!site.is_object()) return std::nullopt;
    auto domain = site.find("domain");
    if (domain == site.end() || !domain->is_string()) return std::nullopt;
    return domain->get<std::string>();
}

std::optional<nlohmann::ordered_json> strip_site_stats(const nlohmann::ordered_json& body) {
    auto sites = body.find("sites");
    if (sites == body.end() || !sites->is_array()) return std::nullopt;
    bool any = false;
    for (const auto& site : *sites) any = any || (site.is_object() && site.contains("stats"));
    if (!any) return std::nullopt;
    nlohmann::ordered_json stripped = body;
    for (auto& site : stripped["sites"])
        if (site.is_object()) site.erase("stats");
    return stripped;
}

std::uint64_t siphash13(std::string_view bytes) {
    // Keys k0 = k1 = 0, so each state word is its constant alone.
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    auto word_at = [&](std::size_t at, std::size_t count) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < count; ++i) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return m;
    };
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t m = word_at(at, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = word_at(whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t publish_hash(std::string_view base, std::string_view token, const nlohmann::ordered_json& body) {
    std::string input;
    for (std::string_view part : {base, token}) {
        input += part;
        input += '\xFF';
    }
    input += body.dump();
    input += '\xFF';
    return siphash13(input);
}

Locked<std::optional<std::uint64_t>>::Guard lock_accepted_hash() { return accepted_hash().lock(); }

Locked<std::optional<StatsRefusal>>::Guard lock_publish_state() { return publish_state().lock(); }

void record_stats_refusal(const std::string& base) { *lock_publish_state() = StatsRefusal{base, rt::clock().steady_now()}; }

void reset_publish_state() {
    lock_accepted_hash()->reset();
    lock_publish_state()->reset();
    REFRESH_TRIED.store(false);
    PUBLISH_PENDING.store(false);
}

}  // namespace qir::job_workspace
