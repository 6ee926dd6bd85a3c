#pragma once
// Whether a site is one of the user's: a site of the account's own clients, or a site the user
// connected by hand (under the selected client when one is selected).
#include "storage/clients.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::mcp {

// The domain is normalised first; one that does not normalise is never known.
bool is_known_site(const std::vector<clients::ClientRecord>& clients, const std::vector<clients::ConnectedSite>& connected,
                   const std::optional<std::string>& client_id, std::string_view domain);

}  // namespace qir::mcp
