// Where a remote job may work: the site it names (one of the account's sites with its
// WordPress connection switched on), or the registered workspace it names or that its prompt
// names.
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "mcp/mcp.hpp"
#include "packs/skills_text.hpp"
#include "storage/clients.hpp"
#include "storage/settings.hpp"
#include "work/job_workspace.hpp"
#include "work/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qir::jobs {
namespace {

constexpr const char* DEPLOY_WITH_SITE = "Not run: a deploy is not a site job. Queue the deploy on its own.";
constexpr const char* SITE_AND_WORKSPACE = "Not run: this job names both a site and a workspace. Pick one on your phone and send it again.";
constexpr const char* UNREADABLE_SITE = "Not run: this job names a site address QIR can't read. Pick the site on your phone and send it again.";
constexpr const char* UNKNOWN_SITE = "Not run: {} isn't one of your sites on this computer, so the job did not run.";
constexpr const char* NO_CONNECTION =
    "Not run: {} has no WordPress connection switched on in QIR on this computer. Set it up in Connections, then send the job again.";
constexpr const char* UNKNOWN_WORKSPACE =
    "This job names a workspace this computer does not have (it may have been removed or hidden). Not run: pick a workspace on your "
    "phone and queue it again.";
constexpr const char* NO_WORKSPACE_NAMED =
    "Not run: the job does not name one of this computer's workspaces ({}). Pick one on your phone or name it in the job.";
constexpr const char* SEVERAL_WORKSPACES = "Not run: the job matches several workspaces ({}). Pick one on your phone.";
constexpr std::size_t MIN_SQUASHED_NAME = 3;

// The site's connector entry in the interface's settings: switched on and reached over https
// or on this computer.
bool connection_switched_on(shell::App& app, const std::string& domain) {
    auto doc = settings::read_qir_settings(app);
    if (!doc.is_object()) return false;
    auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_array()) return false;
    const std::string id = "wordpress-site@" + domain;
    return std::ranges::any_of(*servers, [&](const nlohmann::json& server) {
        if (!server.is_object()) return false;
        auto field = [&](const char* key) { return server.find(key); };
        auto sid = field("id"), enabled = field("enabled"), url = field("url");
        return sid != server.end() && *sid == id && enabled != server.end() && *enabled == true && url != server.end() &&
               url->is_string() && mcp::is_https_or_loopback(url->get_ref<const std::string&>());
    });
}

std::string names_of(const std::vector<workspaces::WorkspaceEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return text::join(names, ", ");
}

}  // namespace

Result<std::optional<std::string>> check_job_target(shell::App& app, const QIRJob& job) {
    const std::string site(unicode::trim_white_space(job.site_domain));
    if (site.empty()) return std::optional<std::string>{};
    if (is_deploy(job)) return fail(DEPLOY_WITH_SITE);
    if (!job.workspace_id.empty()) return fail(SITE_AND_WORKSPACE);
    auto domain = clients::normalize_site_domain(site);
    if (!domain) return fail(UNREADABLE_SITE);
    if (!job_workspace::is_known_site(job_workspace::known_sites(app), *domain)) return fail(fmt::format(UNKNOWN_SITE, *domain));
    if (!connection_switched_on(app, *domain)) return fail(fmt::format(NO_CONNECTION, *domain));
    return std::optional<std::string>{*domain};
}

std::string normalize_words(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    std::string out;
    bool gap = false;
    for (std::size_t at = 0; at < lower.size();) {
        const std::size_t start = at;
        auto cp = unicode::next_code_point(lower, at);
        if (!cp || !skills::text::is_alphanumeric(*cp)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(lower, start, at - start);
    }
    return out;
}

bool workspace_matches(std::string_view name, std::string_view prompt) {
    const std::string squashed = job_workspace::squash_name(name);
    if (unicode::char_count(squashed) < MIN_SQUASHED_NAME) return false;
    const std::string words = " " + normalize_words(prompt) + " ";
    if (words.find(" " + normalize_words(name) + " ") != std::string::npos) return true;
    for (std::string_view word : skills::text::words(prompt)) {
        if (auto key = job_workspace::site_key(word); key && *key == squashed) return true;
        if (job_workspace::squash_name(word) == squashed) return true;
    }
    return false;
}

Result<std::optional<workspaces::WorkspaceEntry>> choose_workspace(const QIRJob& job,
                                                                   const std::vector<workspaces::WorkspaceEntry>& registered) {
    using Chosen = std::optional<workspaces::WorkspaceEntry>;
    if (!job.workspace_id.empty()) {
        auto found = std::ranges::find(registered, job.workspace_id, &workspaces::WorkspaceEntry::id);
        if (found == registered.end()) return fail(UNKNOWN_WORKSPACE);
        return Chosen{*found};
    }
    if (registered.empty()) return Chosen{};
    std::vector<workspaces::WorkspaceEntry> matching;
    for (const auto& entry : registered)
        if (workspace_matches(entry.name, job.prompt)) matching.push_back(entry);
    if (matching.size() == 1) return Chosen{matching.front()};
    if (matching.empty()) return fail(fmt::format(NO_WORKSPACE_NAMED, names_of(registered)));
    return fail(fmt::format(SEVERAL_WORKSPACES, names_of(matching)));
}

}  // namespace qir::jobs
