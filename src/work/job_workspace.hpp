#pragma once
// Publication of the registered workspaces and connected sites to the account service, and
// the readers of the registry that the publication and the remote-job worker use.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"
#include "storage/clients.hpp"
#include "work/workspaces.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::job_workspace {

inline constexpr std::chrono::seconds PUBLISH_DELAY{2};          // a burst of writes makes one publication
inline constexpr std::chrono::seconds STATS_REFUSAL_KEPT{21600};  // bodies go without statistics this long
inline constexpr std::chrono::seconds PUBLISH_LIMIT{10};
inline constexpr std::size_t MAX_PUBLISHED_SITES = 100;
inline constexpr std::size_t MAX_LABEL_CHARS = 120;
inline constexpr const char* PUBLISH_PATH = "/api/qir/devices/workspaces/";

// One key of the settings store when it holds a JSON string (the same reader as the jobs one).
std::optional<std::string> store_string(shell::App& app, const std::string& key);

struct PublishAnswer {
    long status = 0;
    std::string body;
};

// The signed-in account's sites: its clients' site records and the hand-connected sites.
struct SiteScope {
    std::vector<clients::ClientRecord> clients;
    std::vector<clients::ConnectedSite> connected;
};
// The account's sites as the clients store and the connected-site list hold them.
SiteScope site_scope(shell::App& app);
// The domain normalised is one of the clients' domains or a connected site's; false when it
// does not normalise.
bool in_site_scope(const SiteScope& scope, std::string_view domain);
// The remote-job worker's names for the same reader and test.
inline SiteScope known_sites(shell::App& app) { return site_scope(app); }
inline bool is_known_site(const SiteScope& scope, std::string_view domain) { return in_site_scope(scope, domain); }

// The name without control characters, trimmed, at most 120 characters; the domain when
// nothing is left.
std::string site_label(std::string_view name, std::string_view domain);

// The last base address that refused statistics, and when its statistics-free body was accepted.
struct StatsRefusal {
    std::string base;
    rt::SteadyTime at{};
};

// Lower case with everything but letters and digits (of any script) removed.
std::string squash_name(std::string_view text);
// The site key of one word of a prompt that is a web address: the host without "www." and
// without its last label, squashed ("https://www.acme-shop.example/x" gives "acmeshop"); none
// for a word without a dot in its host.
std::optional<std::string> site_key(std::string_view word);

// An object whose "id" is a non-empty text; "name" and "path" are empty unless texts, and
// "hidden" holds only for the JSON value true.
std::optional<workspaces::WorkspaceEntry> read_workspace_entry(const nlohmann::json& entry);

// The registered entries that are readable, not hidden and whose folder exists, in stored
// order; empty for an absent or unreadable registry.
std::vector<workspaces::WorkspaceEntry> visible_workspaces(shell::App& app);

}  // namespace qir::job_workspace
