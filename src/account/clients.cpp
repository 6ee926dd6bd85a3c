#include "account/clients.hpp"

#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "core/unicode.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::app {
namespace {

// A site or a catalogue item: an object that stands inside an array.
bool is_listed_record(std::span<const json_strict::Level> open) { return open.size() >= 2 && !open[open.size() - 2].object; }

std::optional<nlohmann::json> parse_records(std::string_view text) {
    if (!json_strict::members_unique(text, is_listed_record)) return std::nullopt;
    auto value = json_depth::parse(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A record field read from an object by name or from an array by position.
const nlohmann::json* field(const nlohmann::json& record, const char* name, std::size_t index) {
    if (record.is_object()) {
        auto it = record.find(name);
        return it == record.end() ? nullptr : &*it;
    }
    return index < record.size() ? &record[index] : nullptr;
}

std::optional<std::string> text_field(const nlohmann::json& record, const char* name, std::size_t index) {
    const auto* value = field(record, name, index);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<Site> read_site(const nlohmann::json& value) {
    if (!(value.is_object() || (value.is_array() && value.size() == 2))) return std::nullopt;
    auto domain = text_field(value, "domain", 0);
    auto name = text_field(value, "name", 1);
    if (!domain || !name) return std::nullopt;
    return Site{std::move(*domain), std::move(*name)};
}

std::map<std::string, std::vector<Site>> decode_sites_by_product(std::string_view text) {
    auto value = parse_records(text);
    if (!value || !value->is_object()) return {};
    std::map<std::string, std::vector<Site>> sites;
    for (const auto& [product, list] : value->items()) {
        if (!list.is_array()) return {};
        auto& kept = sites[product];
        for (const auto& entry : list) {
            auto site = read_site(entry);
            if (!site) return {};
            kept.push_back(std::move(*site));
        }
    }
    return sites;
}

std::optional<ProductCatalogItem> read_catalog_item(const nlohmann::json& value) {
    if (!(value.is_object() || (value.is_array() && value.size() == 8))) return std::nullopt;
    ProductCatalogItem item;
    auto slug = text_field(value, "slug", 0);
    auto name = text_field(value, "name", 1);
    auto description = text_field(value, "description", 2);
    auto color = text_field(value, "color", 3);
    const auto* subscribed = field(value, "subscribed", 4);
    auto tier_name = text_field(value, "tier_name", 5);
    const auto* tier_level = field(value, "tier_level", 6);
    auto pricing_url = text_field(value, "pricing_url", 7);
    if (!slug || !name || !description || !color || !subscribed || !subscribed->is_boolean() || !tier_name ||
        !tier_level || !tier_level->is_number_integer() || !pricing_url)
        return std::nullopt;
    std::int64_t level = tier_level->is_number_unsigned() ? -1 : tier_level->get<std::int64_t>();
    if (tier_level->is_number_unsigned()) {
        auto u = tier_level->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
        level = static_cast<std::int64_t>(u);
    }
    if (level < INT32_MIN || level > INT32_MAX) return std::nullopt;
    item.slug = std::move(*slug);
    item.name = std::move(*name);
    item.description = std::move(*description);
    item.color = std::move(*color);
    item.subscribed = subscribed->get<bool>();
    item.tier_name = std::move(*tier_name);
    item.tier_level = static_cast<std::int32_t>(level);
    item.pricing_url = std::move(*pricing_url);
    return item;
}

std::vector<ProductCatalogItem> decode_product_catalog(std::string_view text) {
    auto value = parse_records(text);
    if (!value || !value->is_array()) return {};
    std::vector<ProductCatalogItem> items;
    for (const auto& entry : *value) {
        auto item = read_catalog_item(entry);
        if (!item) return {};
        items.push_back(std::move(*item));
    }
    return items;
}

std::vector<std::string> decode_products(std::string_view text) {
    auto value = json_depth::parse(text);
    if (!value.is_array()) return {};
    std::vector<std::string> products;
    for (const auto& product : value) {
        if (!product.is_string()) return {};
        products.push_back(product.get<std::string>());
    }
    return products;
}

}  // namespace

std::optional<std::string> normalize_site_domain(std::string_view text) {
    std::string s(unicode::trim_white_space(text));
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    });

    std::string host = s;
    std::optional<unsigned> port;
    if (auto colon = s.find(':'); colon != std::string::npos) {
        host = s.substr(0, colon);
        std::string port_text = s.substr(colon + 1);
        if (port_text.empty() || port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        unsigned value = static_cast<unsigned>(std::stoul(port_text));
        if (value == 0 || value > 65535) return std::nullopt;
        if (value != 80 && value != 443) port = value;
    }

    if (host.empty()) return std::nullopt;
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return std::nullopt;
    if (host.starts_with("www.")) host.erase(0, 4);
    if (host.empty() || host.size() > 253) return std::nullopt;
    if (!std::all_of(host.begin(), host.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        }))
        return std::nullopt;
    if (host.front() == '.' || host.find("..") != std::string::npos) return std::nullopt;
    return port ? fmt::format("{}:{}", host, *port) : host;
}

Result<std::vector<ClientRecord>> list_clients(sqlite3* conn) {
    auto statement = TRY(db::Statement::prepare(
        conn, "SELECT id, name, domain, plan, products, status, sites_by_product, product_catalog FROM clients ORDER BY name"));
    static constexpr const char* COLUMNS[] = {"id", "name", "domain", "plan", "products", "status"};
    std::vector<ClientRecord> clients;
    while (TRY(statement.step())) {
        std::string texts[6];
        for (int i = 0; i < 6; ++i) {
            auto text = statement.column_text(i);
            if (!text) return fail(fmt::format("Invalid column type at index: {}, name: {} (text expected)", i, COLUMNS[i]));
            texts[i] = std::move(*text);
        }
        ClientRecord client;
        client.id = std::move(texts[0]);
        client.name = std::move(texts[1]);
        client.domain = std::move(texts[2]);
        client.plan = std::move(texts[3]);
        client.products = decode_products(texts[4]);
        client.status = std::move(texts[5]);
        client.sites_by_product = decode_sites_by_product(statement.column_text(6).value_or(""));
        client.product_catalog = decode_product_catalog(statement.column_text(7).value_or(""));
        clients.push_back(std::move(client));
    }
    return clients;
}

}  // namespace qir::app
