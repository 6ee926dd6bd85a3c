#include "storage/clients.hpp"

#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace qir::clients {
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

constexpr const char* SITES_UNREADABLE = "The stored sites are not an object of site lists.";
constexpr const char* CATALOG_UNREADABLE = "The stored product catalogue is not a list of complete items.";

// Tells, per element of one top-level array, whether an object in it lists a member twice;
// such an element is dropped while its neighbours stay.
class ElementDuplicates final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::set<std::size_t> repeated;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        value();
        m_keys.emplace_back();
        return true;
    }
    bool start_array(std::size_t) override {
        value();
        m_keys.emplace_back();
        m_arrays.push_back(m_keys.size());
        return true;
    }
    bool end_object() override {
        m_keys.pop_back();
        return true;
    }
    bool end_array() override {
        m_keys.pop_back();
        m_arrays.pop_back();
        return true;
    }
    bool key(string_t& name) override {
        if (m_keys.size() >= 2 && !m_keys.back().insert(name).second) repeated.insert(m_element);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Counts the elements of the outermost array as they begin.
    bool value() {
        if (m_keys.size() == 1 && m_arrays.size() == 1 && m_arrays.front() == 1) m_element = m_next++;
        return true;
    }
    std::vector<std::set<std::string>> m_keys;  // per open container: member names met so far
    std::vector<std::size_t> m_arrays;          // depths of the open arrays
    std::size_t m_element = 0;
    std::size_t m_next = 0;
};

std::optional<std::int64_t> int64_value(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<ConnectedSite> read_connected_site(const nlohmann::json& value) {
    if (!(value.is_object() || (value.is_array() && value.size() == 4))) return std::nullopt;
    auto domain = text_field(value, "domain", 0);
    auto name = text_field(value, "name", 1);
    auto client = text_field(value, "client_id", 2);
    const auto* added = field(value, "added_at", 3);
    if (!domain || !name || !client || !added) return std::nullopt;
    auto added_at = int64_value(*added);
    if (!added_at) return std::nullopt;
    return ConnectedSite{std::move(*domain), std::move(*name), std::move(*client), *added_at};
}

}  // namespace

Result<std::map<std::string, std::vector<Site>>> parse_sites_by_product(std::string_view text) {
    auto value = parse_records(text);
    if (!value || !value->is_object()) return fail(SITES_UNREADABLE);
    std::map<std::string, std::vector<Site>> sites;
    for (const auto& [product, list] : value->items()) {
        if (!list.is_array()) return fail(SITES_UNREADABLE);
        auto& kept = sites[product];
        for (const auto& entry : list) {
            auto site = read_site(entry);
            if (!site) return fail(SITES_UNREADABLE);
            kept.push_back(std::move(*site));
        }
    }
    return sites;
}

Result<std::vector<ProductCatalogItem>> parse_product_catalog(std::string_view text) {
    auto value = parse_records(text);
    if (!value || !value->is_array()) return fail(CATALOG_UNREADABLE);
    std::vector<ProductCatalogItem> items;
    for (const auto& entry : *value) {
        auto item = read_catalog_item(entry);
        if (!item) return fail(CATALOG_UNREADABLE);
        items.push_back(std::move(*item));
    }
    return items;
}

std::optional<std::string> normalize_site_domain(std::string_view text) {
    std::string s = qir::text::ascii_lower(unicode::trim_white_space(text));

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
        client.sites_by_product = parse_sites_by_product(statement.column_text(6).value_or("")).value_or(std::map<std::string, std::vector<Site>>{});
        client.product_catalog = parse_product_catalog(statement.column_text(7).value_or("")).value_or(std::vector<ProductCatalogItem>{});
        clients.push_back(std::move(client));
    }
    return clients;
}

std::vector<ClientRecord> clients_or_empty(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return {};
    auto conn = state->lock();
    return list_clients(conn).value_or(std::vector<ClientRecord>{});
}

std::set<std::string> account_site_domains(const std::vector<ClientRecord>& clients) {
    std::set<std::string> domains;
    auto add = [&](std::string_view domain) {
        if (auto canonical = normalize_site_domain(domain)) domains.insert(std::move(*canonical));
    };
    for (const auto& client : clients) {
        if (client.sites_by_product.empty()) {
            add(client.domain);
            continue;
        }
        for (const auto& [product, sites] : client.sites_by_product)
            for (const auto& site : sites) add(site.domain);
    }
    return domains;
}

bool is_valid_account_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::string> account_id(shell::App& app) {
    auto store = app.stores().open(settings::SETTINGS_FILE);
    if (!store) return std::nullopt;
    auto user = (*store)->get("auth_user");
    if (!user || !user->is_object()) return std::nullopt;
    auto it = user->find("id");
    if (it == user->end()) return std::nullopt;
    std::string id;
    if (it->is_string()) id = it->get<std::string>();
    else if (auto number = int64_value(*it)) id = std::to_string(*number);
    else return std::nullopt;
    if (!is_valid_account_id(id)) return std::nullopt;
    return id;
}

nlohmann::ordered_json to_json(const ConnectedSite& site) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["domain"] = site.domain;
    out["name"] = site.name;
    out["client_id"] = site.client_id;
    out["added_at"] = site.added_at;
    return out;
}

std::string connected_sites_key(std::string_view account) { return fmt::format("connected_sites:{}", account); }

std::vector<ConnectedSite> parse_connected_sites(std::optional<std::string_view> text) {
    if (!text) return {};
    ElementDuplicates duplicates;
    if (!nlohmann::json::sax_parse(*text, &duplicates)) return {};
    auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) return {};
    std::vector<ConnectedSite> sites;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (duplicates.repeated.contains(i)) continue;
        auto site = read_connected_site(value[i]);
        if (!site) continue;
        auto canonical = normalize_site_domain(site->domain);
        if (!canonical || unicode::trim_white_space(site->client_id).empty()) continue;
        if (std::any_of(sites.begin(), sites.end(), [&](const ConnectedSite& kept) { return kept.domain == *canonical; })) continue;
        site->domain = std::move(*canonical);
        sites.push_back(std::move(*site));
    }
    return sites;
}

std::string connected_sites_json(const std::vector<ConnectedSite>& sites) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& site : sites) list.push_back(to_json(site));
    return list.dump();
}

std::vector<ConnectedSite> connected_sites(shell::App& app) {
    auto account = account_id(app);
    if (!account) return {};
    auto stored = settings::get_string(app, connected_sites_key(*account));
    return parse_connected_sites(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
}

std::string ser_product_catalog(const std::vector<ProductCatalogItem>& items) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["slug"] = item.slug;
        entry["name"] = item.name;
        entry["description"] = item.description;
        entry["color"] = item.color;
        entry["subscribed"] = item.subscribed;
        entry["tier_name"] = item.tier_name;
        entry["tier_level"] = item.tier_level;
        entry["pricing_url"] = item.pricing_url;
        list.push_back(std::move(entry));
    }
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ser_sites_by_product(const std::map<std::string, std::vector<Site>>& sites) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [product, list] : sites) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const auto& site : list) {
            nlohmann::ordered_json entry = nlohmann::ordered_json::object();
            entry["domain"] = site.domain;
            entry["name"] = site.name;
            entries.push_back(std::move(entry));
        }
        object[product] = std::move(entries);
    }
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ClientRecord> active_client(shell::App& app, const std::vector<ClientRecord>& clients) {
    if (clients.empty()) return std::nullopt;
    if (auto id = settings::active_client_id(app)) {
        for (const auto& client : clients)
            if (client.id == *id) return client;
    }
    return clients.front();
}

}  // namespace qir::clients
