#include "intelligence/intelligence.hpp"

#include "core/json_depth.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>

namespace qir::intelligence {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* INTEL_NO_DATABASE = "The local database is not open.";
constexpr const char* INTEL_NO_PLATFORM = "The platform account is not available.";

std::mutex g_intel_calls_lock;
PlatformCalls g_intel_calls;

PlatformCalls intel_calls() {
    std::lock_guard guard(g_intel_calls_lock);
    return g_intel_calls;
}

Result<std::shared_ptr<db::DbState>> intel_database(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail(INTEL_NO_DATABASE);
    return database;
}

template <class T>
ordered intel_list(const std::vector<T>& items) {
    ordered list = ordered::array();
    for (const auto& item : items) list.push_back(to_json(item));
    return list;
}

// A text member of `data`, or the default.
std::string intel_text(const json& data, const char* key, std::string_view fallback = "") {
    if (data.is_object())
        if (auto it = data.find(key); it != data.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
}

}  // namespace

void set_platform_calls(PlatformCalls calls) {
    std::lock_guard guard(g_intel_calls_lock);
    g_intel_calls = calls;
}

ordered to_json(const ActivityItem& a) {
    ordered out;
    out["id"] = a.id;
    out["product"] = a.product;
    out["event_type"] = a.event_type;
    out["summary"] = a.summary;
    out["occurred_at"] = a.occurred_at;
    return out;
}

ordered to_json(const Insight& i) {
    ordered out;
    out["id"] = i.id;
    out["category"] = i.category;
    out["title"] = i.title;
    out["description"] = i.description;
    out["product"] = i.product;
    out["impact"] = i.impact;
    out["suggested_action"] = i.suggested_action ? ordered(*i.suggested_action) : ordered(nullptr);
    return out;
}

ordered to_json(const clients::ClientRecord& c) {
    ordered out;
    out["id"] = c.id;
    out["name"] = c.name;
    out["domain"] = c.domain;
    out["plan"] = c.plan;
    out["products"] = c.products;
    out["status"] = c.status;
    out["sites_by_product"] = ordered::parse(clients::ser_sites_by_product(c.sites_by_product));
    out["product_catalog"] = ordered::parse(clients::ser_product_catalog(c.product_catalog));
    return out;
}

ordered to_json(const ClientSummary& s) {
    ordered out;
    out["client"] = to_json(s.client);
    ordered metrics = ordered::array();
    for (const auto& m : s.metrics) {
        ordered metric;
        metric["label"] = m.label;
        metric["value"] = m.value;
        metric["change"] = m.change ? ordered(*m.change) : ordered(nullptr);
        metric["period"] = m.period;
        metric["product"] = m.product;
        metrics.push_back(std::move(metric));
    }
    out["metrics"] = std::move(metrics);
    ordered alerts = ordered::array();
    for (const auto& a : s.alerts) alerts.push_back(ordered{{"severity", a.severity}, {"message", a.message}, {"product", a.product}, {"timestamp", a.timestamp}});
    out["alerts"] = std::move(alerts);
    return out;
}

ordered to_json(const Lead& l) {
    ordered out;
    out["id"] = l.id;
    out["name"] = l.name;
    out["email"] = l.email;
    out["phone"] = l.phone;
    out["company"] = l.company;
    out["source"] = l.source;
    out["status"] = l.status;
    out["score"] = l.score;
    out["value"] = l.value;
    out["notes"] = l.notes;
    out["product"] = l.product;
    out["site"] = l.site;
    out["created_at"] = l.created_at;
    out["updated_at"] = l.updated_at;
    return out;
}

ordered to_json(const ProductReport& r) {
    ordered out;
    out["product"] = r.product;
    out["product_label"] = r.product_label;
    out["report_type"] = r.report_type;
    out["generated_at"] = r.generated_at;
    ordered sections = ordered::array();
    for (const auto& s : r.sections) {
        ordered section;
        section["title"] = s.title;
        section["content_type"] = s.content_type;
        section["data"] = ordered::parse(s.data_json, nullptr, false);
        section["locked"] = s.locked;
        section["tier_required"] = s.tier_required;
        sections.push_back(std::move(section));
    }
    out["sections"] = std::move(sections);
    out["tier_level"] = r.tier_level;
    out["tier_name"] = r.tier_name;
    return out;
}

ordered lead_stats(const std::vector<Lead>& leads) {
    std::int32_t counts[5] = {};
    static constexpr std::string_view STATUSES[] = {"new", "contacted", "qualified", "won", "lost"};
    double total_value = 0;
    std::int64_t score_sum = 0;
    for (const auto& l : leads) {
        for (std::size_t i = 0; i < 5; ++i)
            if (l.status == STATUSES[i]) ++counts[i];
        total_value += l.value;
        score_sum += l.score;
    }
    const auto total = static_cast<std::int64_t>(leads.size());
    ordered out;
    out["total"] = static_cast<std::int32_t>(total);
    out["new_count"] = counts[0];
    out["contacted"] = counts[1];
    out["qualified"] = counts[2];
    out["won"] = counts[3];
    out["lost"] = counts[4];
    out["total_value"] = total_value;
    out["avg_score"] = total < 1 ? 0 : static_cast<std::int32_t>(score_sum / total);
    return out;
}

Lead lead_from_data(const json& data) {
    Lead lead;
    lead.id = util::uuid_v4();
    lead.name = intel_text(data, "name");
    lead.email = intel_text(data, "email");
    lead.phone = intel_text(data, "phone");
    lead.company = intel_text(data, "company");
    lead.notes = intel_text(data, "notes");
    lead.site = intel_text(data, "site");
    lead.source = intel_text(data, "source", "manual");
    lead.status = "new";
    lead.product = intel_text(data, "product", clients::DEFAULT_LEAD_PRODUCT);
    if (data.is_object()) {
        // An integer that fits 64 bits keeps its low 32; a float or a larger one counts as none.
        if (auto it = data.find("score"); it != data.end() && (it->is_number_integer()) &&
                                         (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
            lead.score = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>())));
        if (auto it = data.find("value"); it != data.end() && it->is_number()) lead.value = it->get<double>();
    }
    return lead;
}

Result<ordered> get_clients(shell::App& app, const shell::Args&) {
    auto database = TRY(intel_database(app));
    auto conn = database->lock();
    return intel_list(TRY(clients::list_clients(conn)));
}

Result<ordered> get_client_summary(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("clientId"));
    auto database = TRY(intel_database(app));
    auto conn = database->lock();
    return to_json(TRY(query_client_summary(conn, id)));
}

Result<ordered> get_activity_feed(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("clientId"));
    auto database = TRY(intel_database(app));
    auto conn = database->lock();
    return intel_list(TRY(query_activity_feed(conn, id)));
}

Result<ordered> get_insights(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("clientId"));
    auto database = TRY(intel_database(app));
    auto conn = database->lock();
    return intel_list(TRY(query_insights(conn, id)));
}

Result<ordered> get_product_report(shell::App& app, const shell::Args& args) {
    const std::string client_id = TRY(args.text("clientId"));
    const std::string product = TRY(args.text("product"));
    const auto domain = TRY(args.opt<std::string>("domain"));
    if (!domain) {
        auto database = TRY(intel_database(app));
        auto conn = database->lock();
        auto stored = TRY(query_product_report(conn, client_id, product));
        if (!stored) return fail(fmt::format("No report cached for product '{}'", product));
        return to_json(*stored);
    }
    const PlatformCalls calls = intel_calls();
    if (!calls.get_text || !calls.path_segment || !calls.query_value) return fail(INTEL_NO_PLATFORM);
    // Encoded, so that neither value can choose which endpoint receives the bearer token.
    auto segment = calls.path_segment(product);
    if (!segment) return fail(fmt::format("Not a product: '{}'", product));
    const std::string answer = TRY(calls.get_text(app, fmt::format("/api/qir/query/{}/report/?domain={}", *segment, calls.query_value(*domain))));
    return to_json(TRY(product_report_from_text(answer)));
}

Result<ordered> compare_clients(shell::App& app, const shell::Args& args) {
    const std::string metric = TRY(args.text("metric"));
    const PlatformCalls calls = intel_calls();
    if (!calls.get || !calls.query_value) return fail(INTEL_NO_PLATFORM);
    json answer = TRY(calls.get(app, fmt::format("/api/qir/clients/compare/?metric={}", calls.query_value(metric))));
    if (!answer.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", answer.type_name()));
    return ordered::parse(answer.dump());
}

Result<json> set_active_client(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("clientId"));
    TRY_VOID(settings::write_string(app, "active_client_id", id));
    return nullptr;
}

Result<ordered> get_leads(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("clientId"));
    auto database = TRY(intel_database(app));
    std::vector<Lead> leads;
    {
        auto conn = database->lock();
        leads = TRY(query_leads(conn, id));
    }
    ordered out;
    out["leads"] = intel_list(leads);
    out["stats"] = lead_stats(leads);
    return out;
}

Result<ordered> create_lead(shell::App& app, const shell::Args& args) {
    const std::string text = TRY(args.text("data"));
    json data = TRY(json_depth::parse_checked(text));
    Lead lead = lead_from_data(data);
    auto database = TRY(intel_database(app));
    {
        auto conn = database->lock();
        auto listed = TRY(clients::list_clients(conn));
        auto active = clients::active_client(app, listed);
        const std::string client_id = active ? active->id : "";
        auto stmt = TRY(db::Statement::prepare(conn,
                                               "INSERT INTO leads (id, client_id, name, email, phone, company, source, status, score, value, "
                                               "notes, product, site, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                               "?10, ?11, ?12, ?13, datetime('now'), datetime('now'))"));
        const std::string* texts[] = {&lead.id, &client_id, &lead.name, &lead.email, &lead.phone, &lead.company, &lead.source, &lead.status};
        for (int i = 0; i < 8; ++i) TRY_VOID(stmt.bind_text(i + 1, *texts[i]));
        TRY_VOID(stmt.bind_int64(9, lead.score));
        TRY_VOID(stmt.bind_double(10, lead.value));
        TRY_VOID(stmt.bind_text(11, lead.notes));
        TRY_VOID(stmt.bind_text(12, lead.product));
        TRY_VOID(stmt.bind_text(13, lead.site));
        TRY(stmt.step());
    }
    lead.created_at = rt::now_text();
    lead.updated_at = rt::now_text();
    return to_json(lead);
}

Result<json> update_lead_status(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("leadId"));
    const std::string status = TRY(args.text("status"));
    auto database = TRY(intel_database(app));
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "UPDATE leads SET status = ?1, updated_at = datetime('now') WHERE id = ?2"));
    TRY_VOID(stmt.bind_text(1, status));
    TRY_VOID(stmt.bind_text(2, id));
    TRY(stmt.step());
    return nullptr;
}

}  // namespace qir::intelligence
