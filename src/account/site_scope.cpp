#include "account/site_scope.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "mcp/known_sites.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_supervision.hpp"
#include "protection/guarded_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace qir::site_scope {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::site_scope";
constexpr std::string_view APPROVAL_LOG = "qir_desktop_lib::approval_gate";

constexpr const char* INVALID_DOMAIN = "Invalid site domain";
constexpr const char* SIGN_IN_TO_ADD = "Sign in to add a site.";
constexpr const char* SIGN_IN_TO_REMOVE = "Sign in to remove a site.";
constexpr const char* CHOOSE_CLIENT = "Choose a client before adding a site.";
constexpr const char* NAME_TOO_LONG = "The name can be at most 100 characters.";
constexpr const char* TOO_MANY_SITES = "You can connect at most {} sites.";
constexpr const char* ACCOUNT_SITE = "This site comes from your Torvan account and can't be removed here.";
constexpr const char* NOT_A_DOMAIN = "\"{}\" isn't a valid site domain.";
constexpr const char* OTHER_CLIENT = "{} belongs to another client: switch client first.";
constexpr const char* NOT_CONNECTED = "Connect {} first: it isn't one of this client's connected sites.";

// The WordPress connector of a site and the name of its token among the server's secrets.
constexpr const char* SITE_SERVER = "wordpress-site@{}";
constexpr const char* SITE_TOKEN_KEY = "MCP_AUTH_TOKEN";


std::string remembered_key(std::string_view account) { return fmt::format("active_site_domain:{}", account); }

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
}

// Withdraws the pending approvals bound to a site other than `site`; approvals without a
// site stay.
void withdraw_other_sites(shell::App& app, const std::optional<std::string>& site) {
    auto queue = approval_gate::approval_queue_state(app);
    if (!queue) return;
    for (const auto& id : approval_gate::pending_ids_of_other_sites(*queue, site)) {
        if (!approval_gate::withdraw(*queue, id)) continue;
        log::info(APPROVAL_LOG, "[approval] withdrew {}: the active site changed", id);
        app.emit(APPROVAL_EXPIRED_EVENT, nlohmann::json{{"id", id}, {"reason", "withdrawn"}});
    }
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<ServerFailure>& failures) { return mcp::serialize_server_failures(failures); }

Result<std::vector<ServerFailure>> switch_active_site(shell::App& app, const std::optional<std::string>& domain,
                                                      const std::optional<std::string>& account) {
    std::optional<std::string> site;
    if (domain) {
        const auto client = settings::active_client_id(app);
        const auto clients = clients::clients_or_empty(app);
        const auto connected = clients::connected_sites(app);
        const std::string trimmed(unicode::trim_white_space(*domain));
        auto canonical = clients::normalize_site_domain(*domain);
        std::optional<std::string> refusal;
        if (!canonical) {
            refusal = fmt::format(fmt::runtime(NOT_A_DOMAIN), trimmed);
        } else if (!mcp::is_known_site(clients, connected, client, *canonical)) {
            const bool elsewhere = std::any_of(connected.begin(), connected.end(),
                                               [&](const clients::ConnectedSite& s) { return s.domain == *canonical; });
            refusal = fmt::format(fmt::runtime(elsewhere ? OTHER_CLIENT : NOT_CONNECTED), *canonical);
        }
        if (refusal) {
            log::warn(LOG, "[site] switch to {} refused: {}", trimmed, *refusal);
            return fail(*refusal);
        }
        site = std::move(canonical);
    }

    const auto previous = run_scope::active_site();
    run_scope::set_active_site(site);
    if (previous != site) {
        withdraw_other_sites(app, site);
        settings::request_publication(app);
    }
    auto failures = mcp::reconcile_servers(app);
    if (account && site && clients::is_valid_account_id(*account)) {
        if (auto saved = settings::set_string(app, remembered_key(*account), *site); !saved)
            log::warn(LOG, "[site] could not remember the active site: {}", saved.error());
    }
    return failures;
}

Result<clients::ConnectedSite> add_connected_site(shell::App& app, std::string_view domain, std::string_view name) {
    auto canonical = clients::normalize_site_domain(domain);
    if (!canonical) return fail(INVALID_DOMAIN);
    auto account = clients::account_id(app);
    if (!account) return fail(SIGN_IN_TO_ADD);
    auto client = settings::active_client_id(app);
    if (!client) return fail(CHOOSE_CLIENT);

    auto sites = clients::connected_sites(app);
    for (const auto& site : sites)
        if (site.domain == *canonical) return site;

    std::string label(unicode::trim_white_space(name));
    if (label.empty()) label = *canonical;
    if (unicode::char_count(label) > MAX_SITE_NAME_CHARS) return fail(NAME_TOO_LONG);

    if (clients::account_site_domains(clients::clients_or_empty(app)).contains(*canonical))
        return clients::ConnectedSite{*canonical, label, *client, 0};
    if (sites.size() >= MAX_CONNECTED_SITES) return fail(fmt::format(fmt::runtime(TOO_MANY_SITES), MAX_CONNECTED_SITES));

    clients::ConnectedSite added{*canonical, label, *client, unix_now()};
    sites.push_back(added);
    TRY_VOID(settings::set_string(app, clients::connected_sites_key(*account), clients::connected_sites_json(sites)));
    return added;
}

Result<void> remove_connected_site(shell::App& app, std::string_view domain) {
    auto canonical = clients::normalize_site_domain(domain);
    if (!canonical) return fail(INVALID_DOMAIN);
    // The account's own sites are refused before anything else, signed in or not.
    if (clients::account_site_domains(clients::clients_or_empty(app)).contains(*canonical)) return fail(ACCOUNT_SITE);
    auto account = clients::account_id(app);
    if (!account) return fail(SIGN_IN_TO_REMOVE);

    auto sites = clients::connected_sites(app);
    const auto before = sites.size();
    std::erase_if(sites, [&](const clients::ConnectedSite& site) { return site.domain == *canonical; });
    if (sites.size() != before)
        TRY_VOID(settings::set_string(app, clients::connected_sites_key(*account), clients::connected_sites_json(sites)));

    mcp::delete_server_secret(fmt::format(fmt::runtime(SITE_SERVER), *canonical), SITE_TOKEN_KEY);

    // Each server that does not come in line logs and announces its own failure.
    if (run_scope::clear_active_site_if(*canonical)) (void)mcp::reconcile_servers(app);
    return {};
}

std::optional<std::string> saved_active_site(shell::App& app, std::string_view account) {
    if (!clients::is_valid_account_id(account)) return std::nullopt;
    auto stored = settings::get_string(app, remembered_key(account));
    if (!stored) return std::nullopt;
    return clients::normalize_site_domain(*stored);
}

}  // namespace qir::site_scope
