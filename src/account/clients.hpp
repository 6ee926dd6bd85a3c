#pragma once
// The account's business clients as cached in table `clients`, and the one rule that turns
// any site address into a canonical site domain, so that two ways of writing one site never
// count as two sites.
#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::app {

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

}  // namespace qir::app
