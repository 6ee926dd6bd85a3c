#pragma once
// The account's business clients as cached in table `clients`, and the one rule that turns
// any site address into a canonical site domain, so that two ways of writing one site never
// count as two sites.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::shell {
class App;
}

namespace qir::clients {

// The product of a lead that names none: the platform's own lead product.
inline constexpr std::string_view DEFAULT_LEAD_PRODUCT = "torvan";

// One site of a client's product.
struct Site {
    std::string domain;  // as the account service gave it
    std::string name;
};

// One product offered to a client.
struct ProductCatalogItem {
    std::string slug;
    std::string name;
    std::string description;
    std::string color;
    bool subscribed = false;
    std::string tier_name;
    std::int32_t tier_level = 0;
    std::string pricing_url;
};

// One row of table clients.
struct ClientRecord {
    std::string id;
    std::string name;
    std::string domain;  // not canonical
    std::string plan;
    std::vector<std::string> products;
    std::string status;
    std::map<std::string, std::vector<Site>> sites_by_product;
    std::vector<ProductCatalogItem> product_catalog;
};

// The canonical site domain, or nothing when the text is not a site address: trimmed,
// ASCII lower case, a port of 1 to 5 digits kept unless it is 80 or 443, trailing dots and
// one leading "www." removed, then 1 to 253 characters of a-z, 0-9, "-" and "." that neither
// start with "." nor hold "..". A scheme ("https://") is not removed: such text gives nothing.
std::optional<std::string> normalize_site_domain(std::string_view text);

// Every client, ordered by name. The caller holds the database lock. A column that cannot be
// read as text fails the whole listing with the database's description; JSON columns that do
// not decode give an empty list or map for that client.
Result<std::vector<ClientRecord>> list_clients(sqlite3* conn);
// list_clients under the database lock, taken and released here; empty when the listing fails
// or no database is open, which reads as an account without sites of its own.
std::vector<ClientRecord> clients_or_empty(shell::App& app);

// The stored column forms: one object of arrays of sites ({domain, name} or [domain, name]),
// and one array of catalogue items with all eight members. A member given twice, a missing
// one or a value of the wrong type fails the whole text.
Result<std::map<std::string, std::vector<Site>>> parse_sites_by_product(std::string_view text);
Result<std::vector<ProductCatalogItem>> parse_product_catalog(std::string_view text);

// The stored text of the two list columns: compact JSON, catalogue members in field order.
std::string ser_product_catalog(const std::vector<ProductCatalogItem>& items);
std::string ser_sites_by_product(const std::map<std::string, std::vector<Site>>& sites);

// The canonical domains of the account's own clients: a client's per-product sites when it
// has any product, else its own domain. Domains that do not normalise are left out.
std::set<std::string> account_site_domains(const std::vector<ClientRecord>& clients);

// The active client: the one named by "active_client_id" (compared byte for byte), else the
// first of the list; nothing for an empty list.
std::optional<ClientRecord> active_client(shell::App& app, const std::vector<ClientRecord>& clients);

// ---- the signed-in account and its connected sites ----

// 1 to 64 ASCII letters, digits, "-" and "_"; no setting key is built from any other id.
bool is_valid_account_id(std::string_view id);
// The stored user's id (a text as it is, an integer in decimal) when it passes the rule above.
std::optional<std::string> account_id(shell::App& app);

// A site the user connected by hand, under one business client.
struct ConnectedSite {
    std::string domain;  // canonical
    std::string name;
    std::string client_id;
    std::int64_t added_at = 0;  // Unix seconds; 0 for a site of the account itself
    bool operator==(const ConnectedSite&) const = default;
};
// {domain, name, client_id, added_at} in this order.
nlohmann::ordered_json to_json(const ConnectedSite& site);

// "connected_sites:<account id>".
std::string connected_sites_key(std::string_view account);
// A stored list, never failing: elements that do not decode, whose domain does not normalise,
// whose client is blank, or whose domain an earlier element already has are left out; the
// kept ones carry their canonical domain.
std::vector<ConnectedSite> parse_connected_sites(std::optional<std::string_view> text);
// The compact stored form.
std::string connected_sites_json(const std::vector<ConnectedSite>& sites);
// The signed-in account's list; empty when signed out.
std::vector<ConnectedSite> connected_sites(shell::App& app);

}  // namespace qir::clients
