#include "mcp/known_sites.hpp"

#include <algorithm>

namespace qir::mcp {

bool is_known_site(const std::vector<clients::ClientRecord>& clients, const std::vector<clients::ConnectedSite>& connected,
                   const std::optional<std::string>& client_id, std::string_view domain) {
    auto canonical = clients::normalize_site_domain(domain);
    if (!canonical) return false;
    if (clients::account_site_domains(clients).contains(*canonical)) return true;
    return std::any_of(connected.begin(), connected.end(), [&](const clients::ConnectedSite& site) {
        return site.domain == *canonical && (!client_id || site.client_id == *client_id);
    });
}

}  // namespace qir::mcp
