#include "intelligence/client_data.hpp"

#include "core/json_member.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <span>

namespace qir::intelligence {
namespace {

using nlohmann::json;

// The records of a report answer whose members must be unique: the report itself and each
// element of its "sections"; a section's "data" is any value and kept as it came.
bool cd_report_record(std::span<const json_strict::Level> open) {
    return open.size() == 1 || (open.size() == 3 && open[0].object && open[0].key == "sections" && !open[1].object);
}
// A stored list of sections: each element is a section record.
bool cd_section_record(std::span<const json_strict::Level> open) { return open.size() == 2 && !open[0].object; }

Result<const json*> cd_required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    return &*it;
}

Result<ReportSection> cd_section_from_json(const json& value) {
    if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected struct ReportSection", value.type_name()));
    ReportSection section;
    section.title = TRY(json_member::required_text(value, "title"));
    section.content_type = TRY(json_member::required_text(value, "content_type"));
    section.data_json = TRY(cd_required(value, "data"))->dump();
    if (auto it = value.find("locked"); it != value.end()) {
        if (!it->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean for `locked`", it->type_name()));
        section.locked = it->get<bool>();
    }
    if (auto it = value.find("tier_required"); it != value.end()) {
        if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `tier_required`", it->type_name()));
        section.tier_required = it->get<std::string>();
    }
    return section;
}

// A JSON list of texts; anything else, a list with one element of another kind included, is
// no such list and reads as the empty one.
std::vector<std::string> cd_text_list(std::string_view text) {
    json list = json::parse(text, nullptr, false);
    if (!list.is_array()) return {};
    std::vector<std::string> texts;
    for (const auto& element : list) {
        if (!element.is_string()) return {};
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// A text column, or nothing when the stored value is of another type.
bool cd_text_col(const db::Statement& stmt, int index, std::string& out) {
    auto text = stmt.column_text(index);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

// A REAL column read as a number: an integer converts, text does not.
bool cd_real_col(const db::Statement& stmt, int index, double& out) {
    if (stmt.column_is_float(index) || stmt.column_is_integer(index)) {
        out = stmt.column_double(index);
        return true;
    }
    return false;
}

// Each row of a prepared and bound statement: a failure while stepping ends the list.
template <class Each>
void cd_each_row(db::Statement& stmt, Each each) {
    while (true) {
        auto row = stmt.step();
        if (!row || !*row) return;
        each(stmt);
    }
}

}  // namespace

Result<ProductReport> product_report_from_json(const json& value) {
    if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected struct ProductReport", value.type_name()));
    ProductReport report;
    report.product = TRY(json_member::required_text(value, "product"));
    report.product_label = TRY(json_member::required_text(value, "product_label"));
    report.report_type = TRY(json_member::required_text(value, "report_type"));
    report.generated_at = TRY(json_member::required_text(value, "generated_at"));
    const json* sections = TRY(cd_required(value, "sections"));
    if (!sections->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence for `sections`", sections->type_name()));
    for (const auto& element : *sections) report.sections.push_back(TRY(cd_section_from_json(element)));
    if (auto it = value.find("tier_level"); it != value.end()) {
        const bool fits = it->is_number_integer() && it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                          (it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                                                    : it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
        if (!fits) return fail(fmt::format("invalid value: {}, expected i32 for `tier_level`", it->dump()));
        report.tier_level = static_cast<std::int32_t>(it->get<std::int64_t>());
    }
    if (auto it = value.find("tier_name"); it != value.end()) {
        if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `tier_name`", it->type_name()));
        report.tier_name = it->get<std::string>();
    }
    return report;
}

Result<ProductReport> product_report_from_text(std::string_view text) {
    return product_report_from_json(TRY(json_member::parse_strict(text, cd_report_record)));
}

Result<std::string> serialize_report_sections(const std::vector<ReportSection>& sections) {
    // Built by hand so the members keep their order.
    std::string out = "[";
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        json data = json::parse(s.data_json, nullptr, false);
        if (data.is_discarded()) return fail("section data is not JSON");
        if (i) out += ',';
        out += fmt::format(R"({{"title":{},"content_type":{},"data":{},"locked":{},"tier_required":{}}})", json(s.title).dump(),
                           json(s.content_type).dump(), data.dump(), s.locked ? "true" : "false", json(s.tier_required).dump());
    }
    return out + "]";
}

Result<ClientSummary> query_client_summary(sqlite3* conn, const std::string& client_id) {
    ClientSummary summary;
    {
        auto stmt = db::Statement::prepare(
            conn, "SELECT id, name, domain, plan, products, status, sites_by_product, product_catalog FROM clients WHERE id = ?1");
        if (!stmt) return fail("Client not found: " + stmt.error());
        if (auto bound = stmt->bind_text(1, client_id); !bound) return fail("Client not found: " + bound.error());
        auto row = stmt->step();
        if (!row) return fail("Client not found: " + row.error());
        if (!*row) return fail("Client not found: Query returned no rows");
        auto& c = summary.client;
        std::string products;
        if (!cd_text_col(*stmt, 0, c.id) || !cd_text_col(*stmt, 1, c.name) || !cd_text_col(*stmt, 2, c.domain) ||
            !cd_text_col(*stmt, 3, c.plan) || !cd_text_col(*stmt, 4, products) || !cd_text_col(*stmt, 5, c.status))
            return fail("Client not found: Invalid column type");
        c.products = cd_text_list(products);
        if (auto sites = clients::parse_sites_by_product(stmt->column_text(6).value_or(""))) c.sites_by_product = std::move(*sites);
        if (auto items = clients::parse_product_catalog(stmt->column_text(7).value_or(""))) c.product_catalog = std::move(*items);
    }
    {
        auto stmt = TRY(db::Statement::prepare(conn, "SELECT label, value, change, period, product FROM metrics WHERE client_id = ?1"));
        TRY_VOID(stmt.bind_text(1, client_id));
        while (true) {
            auto row = stmt.step();
            if (!row || !*row) break;
            ClientMetric m;
            double change = 0;
            if (!cd_text_col(stmt, 0, m.label) || !cd_text_col(stmt, 1, m.value) || !cd_text_col(stmt, 3, m.period) || !cd_text_col(stmt, 4, m.product))
                continue;
            if (!stmt.column_is_null(2)) {
                if (!cd_real_col(stmt, 2, change)) continue;
                m.change = change;
            }
            summary.metrics.push_back(std::move(m));
        }
    }
    {
        auto stmt = TRY(db::Statement::prepare(conn, "SELECT severity, message, product, timestamp FROM alerts WHERE client_id = ?1"));
        TRY_VOID(stmt.bind_text(1, client_id));
        while (true) {
            auto row = stmt.step();
            if (!row || !*row) break;
            ClientAlert a;
            if (!cd_text_col(stmt, 0, a.severity) || !cd_text_col(stmt, 1, a.message) || !cd_text_col(stmt, 2, a.product) || !cd_text_col(stmt, 3, a.timestamp))
                continue;
            summary.alerts.push_back(std::move(a));
        }
    }
    return summary;
}

Result<std::vector<Lead>> query_leads(sqlite3* conn, const std::string& client_id) {
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT id, name, email, phone, company, source, status, score, value, notes, product, site, "
                                           "created_at, updated_at FROM leads WHERE client_id = ?1 ORDER BY created_at DESC"));
    TRY_VOID(stmt.bind_text(1, client_id));
    std::vector<Lead> leads;
    while (true) {
        auto row = stmt.step();
        if (!row || !*row) break;
        Lead l;
        if (!cd_text_col(stmt, 0, l.id) || !cd_text_col(stmt, 1, l.name) || !cd_text_col(stmt, 2, l.email) || !cd_text_col(stmt, 3, l.phone) ||
            !cd_text_col(stmt, 4, l.company) || !cd_text_col(stmt, 5, l.source) || !cd_text_col(stmt, 6, l.status) || !cd_text_col(stmt, 9, l.notes) ||
            !cd_text_col(stmt, 10, l.product) || !cd_text_col(stmt, 11, l.site) || !cd_text_col(stmt, 12, l.created_at) ||
            !cd_text_col(stmt, 13, l.updated_at))
            continue;
        if (!stmt.column_is_integer(7)) continue;
        const std::int64_t score = stmt.column_int64(7);
        if (score < std::numeric_limits<std::int32_t>::min() || score > std::numeric_limits<std::int32_t>::max()) continue;
        l.score = static_cast<std::int32_t>(score);
        if (!cd_real_col(stmt, 8, l.value)) continue;
        leads.push_back(std::move(l));
    }
    return leads;
}

Result<std::vector<ActivityItem>> query_activity_feed(sqlite3* conn, const std::string& client_id) {
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT id, product, event_type, summary, occurred_at FROM activity_feed WHERE client_id = ?1 OR "
                                           "client_id = '' ORDER BY occurred_at DESC LIMIT 50"));
    TRY_VOID(stmt.bind_text(1, client_id));
    std::vector<ActivityItem> items;
    cd_each_row(stmt, [&](const db::Statement& row) {
        ActivityItem a;
        if (cd_text_col(row, 0, a.id) && cd_text_col(row, 1, a.product) && cd_text_col(row, 2, a.event_type) && cd_text_col(row, 3, a.summary) &&
            cd_text_col(row, 4, a.occurred_at))
            items.push_back(std::move(a));
    });
    return items;
}

Result<std::vector<Insight>> query_insights(sqlite3* conn, const std::string& client_id) {
    constexpr std::string_view COLUMNS = "SELECT id, category, title, description, product, impact, suggested_action FROM insights";
    auto stmt = TRY(client_id.empty() ? db::Statement::prepare(conn, fmt::format("{} ORDER BY rowid DESC", COLUMNS))
                                      : db::Statement::prepare(conn, fmt::format("{} WHERE client_id = ?1 ORDER BY rowid DESC", COLUMNS)));
    if (!client_id.empty()) TRY_VOID(stmt.bind_text(1, client_id));
    std::vector<Insight> insights;
    cd_each_row(stmt, [&](const db::Statement& row) {
        Insight i;
        if (!cd_text_col(row, 0, i.id) || !cd_text_col(row, 1, i.category) || !cd_text_col(row, 2, i.title) || !cd_text_col(row, 3, i.description) ||
            !cd_text_col(row, 4, i.product) || !cd_text_col(row, 5, i.impact))
            return;
        if (!row.column_is_null(6)) {
            std::string action;
            if (!cd_text_col(row, 6, action)) return;
            i.suggested_action = std::move(action);
        }
        insights.push_back(std::move(i));
    });
    return insights;
}

Result<std::optional<ProductReport>> query_product_report(sqlite3* conn, const std::string& client_id, const std::string& product) {
    auto stmt = TRY(db::Statement::prepare(
        conn, "SELECT product, product_label, report_type, generated_at, sections FROM product_reports WHERE client_id = ?1 AND product = ?2"));
    TRY_VOID(stmt.bind_text(1, client_id));
    TRY_VOID(stmt.bind_text(2, product));
    if (!TRY(stmt.step())) return std::optional<ProductReport>{};
    ProductReport report;
    if (!cd_text_col(stmt, 0, report.product) || !cd_text_col(stmt, 1, report.product_label) || !cd_text_col(stmt, 2, report.report_type) ||
        !cd_text_col(stmt, 3, report.generated_at))
        return fail("Invalid column type");
    auto sections = json_member::parse_strict(stmt.column_text(4).value_or(""), cd_section_record);
    if (sections && sections->is_array()) {
        for (const auto& element : *sections) {
            auto section = cd_section_from_json(element);
            if (!section) {
                report.sections.clear();
                break;
            }
            report.sections.push_back(std::move(*section));
        }
    }
    return std::optional<ProductReport>(std::move(report));
}

}  // namespace qir::intelligence
