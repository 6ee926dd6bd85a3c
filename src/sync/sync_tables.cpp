#include "sync/sync_tables.hpp"

#include "core/json_member.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace qir::sync {
namespace {

using nlohmann::json;

std::int32_t st_i32(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max()) ? std::int32_t(it->get<std::uint64_t>()) : 0;
    const auto v = it->get<std::int64_t>();
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max() ? std::int32_t(v) : 0;
}

// Every member of the client object but id and name, which the two callers treat differently.
void st_client_rest(const json& c, clients::ClientRecord& out) {
    if (auto domain = json_member::text(c, "domain"); domain && !domain->empty())
        out.domain = *domain;
    else
        out.domain = json_member::text(c, "slug").value_or("");
    out.plan = json_member::text(c, "plan").value_or("Unknown");
    if (auto it = c.find("products"); it != c.end() && it->is_array())
        for (const auto& p : *it)
            if (p.is_string()) out.products.push_back(p.get<std::string>());
    out.status = json_member::text(c, "status").value_or("healthy");
    if (auto it = c.find("sites_by_product"); it != c.end() && it->is_object()) {
        for (const auto& [slug, sites] : it->items()) {
            if (!sites.is_array()) continue;
            std::vector<clients::Site> kept;
            for (const auto& site : sites) {
                if (!site.is_object()) continue;
                auto domain = json_member::text(site, "domain");
                auto name = json_member::text(site, "name");
                if (domain && name) kept.push_back({*domain, *name});
            }
            if (!kept.empty()) out.sites_by_product[slug] = std::move(kept);
        }
    }
    if (auto it = c.find("product_catalog"); it != c.end() && it->is_array())
        for (const auto& item : *it)
            if (auto read = read_catalog_item(item)) out.product_catalog.push_back(std::move(*read));
}

std::string st_type_error(const json& value, const char* field, const char* expected) {
    return fmt::format("invalid type: {}, expected {} for `{}`", value.type_name(), expected, field);
}

}  // namespace

std::optional<clients::ProductCatalogItem> read_catalog_item(const json& item) {
    if (!item.is_object()) return std::nullopt;
    auto slug = json_member::text(item, "slug");
    auto name = json_member::text(item, "name");
    if (!slug || !name) return std::nullopt;
    clients::ProductCatalogItem out;
    out.slug = *slug;
    out.name = *name;
    out.description = json_member::text(item, "description").value_or("");
    out.color = json_member::text(item, "color").value_or("#888");
    auto subscribed = item.find("subscribed");
    out.subscribed = subscribed != item.end() && subscribed->is_boolean() && subscribed->get<bool>();
    out.tier_name = json_member::text(item, "tier_name").value_or("");
    out.tier_level = st_i32(item, "tier_level");
    out.pricing_url = json_member::text(item, "pricing_url").value_or("");
    return out;
}

std::optional<clients::ClientRecord> read_client_element(const json& element) {
    if (!element.is_object()) return std::nullopt;
    auto it = element.find("client");
    if (it == element.end() || !it->is_object()) return std::nullopt;
    auto id = json_member::text(*it, "id");
    auto name = json_member::text(*it, "name");
    if (!id || !name) return std::nullopt;
    clients::ClientRecord out;
    out.id = *id;
    out.name = *name;
    st_client_rest(*it, out);
    return out;
}

clients::ClientRecord read_summary_client(const json& client) {
    clients::ClientRecord out;
    if (!client.is_object()) {
        out.plan = "Unknown";
        out.status = "healthy";
        return out;
    }
    out.id = json_member::text(client, "id").value_or("");
    out.name = json_member::text(client, "name").value_or("");
    st_client_rest(client, out);
    return out;
}

Result<std::vector<clients::ClientRecord>> parse_clients_response(const json& reply) {
    if (!reply.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", reply.type_name()));
    std::vector<clients::ClientRecord> clients;
    for (const auto& element : reply)
        if (auto client = read_client_element(element)) clients.push_back(std::move(*client));
    return clients;
}

Result<intelligence::ClientSummary> parse_summary_response(const json& reply) {
    if (!reply.is_object() || !reply.contains("client")) return fail("Missing client field");
    intelligence::ClientSummary summary;
    summary.client = read_summary_client(reply.at("client"));
    if (auto it = reply.find("metrics"); it != reply.end() && it->is_array()) {
        for (const auto& m : *it) {
            if (!m.is_object()) continue;
            auto label = json_member::text(m, "label");
            auto value = json_member::text(m, "value");
            auto period = json_member::text(m, "period");
            auto product = json_member::text(m, "product");
            if (!label || !value || !period || !product) continue;
            intelligence::ClientMetric metric{*label, *value, std::nullopt, *period, *product};
            if (auto change = m.find("change"); change != m.end() && change->is_number()) metric.change = change->get<double>();
            summary.metrics.push_back(std::move(metric));
        }
    }
    if (auto it = reply.find("alerts"); it != reply.end() && it->is_array()) {
        for (const auto& a : *it) {
            if (!a.is_object()) continue;
            auto severity = json_member::text(a, "severity");
            auto message = json_member::text(a, "message");
            auto product = json_member::text(a, "product");
            if (!severity || !message || !product) continue;
            summary.alerts.push_back({*severity, *message, *product, json_member::text(a, "timestamp").value_or("")});
        }
    }
    return summary;
}

std::vector<ActivityEntry> parse_activity_response(const json& reply) {
    std::vector<ActivityEntry> entries;
    if (!reply.is_object()) return entries;
    auto it = reply.find("activity");
    if (it == reply.end() || !it->is_array()) return entries;
    for (const auto& e : *it) {
        if (!e.is_object()) continue;
        auto id = json_member::text(e, "id");
        auto product = json_member::text(e, "product");
        auto event_type = json_member::text(e, "event_type");
        auto summary = json_member::text(e, "summary");
        auto occurred_at = json_member::text(e, "occurred_at");
        if (id && product && event_type && summary && occurred_at)
            entries.push_back({*id, *product, *event_type, *summary, *occurred_at});
    }
    return entries;
}

Result<std::vector<Insight>> parse_insights_response(const json& reply) {
    if (!reply.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", reply.type_name()));
    std::vector<Insight> insights;
    for (const auto& e : reply) {
        if (!e.is_object()) return fail(fmt::format("invalid type: {}, expected struct Insight", e.type_name()));
        Insight insight;
        const std::pair<const char*, std::string*> fields[] = {{"id", &insight.id},         {"category", &insight.category},
                                                               {"title", &insight.title},   {"description", &insight.description},
                                                               {"product", &insight.product}, {"impact", &insight.impact}};
        for (const auto& [key, target] : fields) {
            auto it = e.find(key);
            if (it == e.end()) return fail(fmt::format("missing field `{}`", key));
            if (!it->is_string()) return fail(st_type_error(*it, key, "a string"));
            *target = it->get<std::string>();
        }
        if (auto it = e.find("suggested_action"); it != e.end() && !it->is_null()) {
            if (!it->is_string()) return fail(st_type_error(*it, "suggested_action", "a string"));
            insight.suggested_action = it->get<std::string>();
        }
        insights.push_back(std::move(insight));
    }
    return insights;
}

std::vector<Lead> parse_leads_response(const json& reply) {
    std::vector<Lead> leads;
    if (!reply.is_object()) return leads;
    auto it = reply.find("leads");
    if (it == reply.end() || !it->is_array()) return leads;
    for (const auto& e : *it) {
        Lead lead;
        lead.source = "website";
        lead.status = "new";
        lead.product = std::string(LEAD_PRODUCT_SLUG);
        if (e.is_object()) {
            if (auto id = e.find("id"); id != e.end() && id->is_number_integer())
                lead.id = id->dump();  // the platform numbers some leads; the number is still their identity
            else
                lead.id = json_member::text(e, "id").value_or("");
            for (auto [key, target] : {std::pair{"name", &lead.name}, {"email", &lead.email}, {"phone", &lead.phone},
                                       {"company", &lead.company}, {"notes", &lead.notes}, {"site", &lead.site},
                                       {"created_at", &lead.created_at}, {"updated_at", &lead.updated_at}})
                *target = json_member::text(e, key).value_or("");
            if (auto v = json_member::text(e, "source")) lead.source = *v;
            if (auto v = json_member::text(e, "status")) lead.status = *v;
            if (auto v = json_member::text(e, "product")) lead.product = *v;
            lead.score = st_i32(e, "score");
            if (auto v = e.find("value"); v != e.end() && v->is_number()) lead.value = v->get<double>();
        }
        leads.push_back(std::move(lead));
    }
    return leads;
}

}  // namespace qir::sync
