#pragma once
// The read side of the synced account tables that the sync itself relies on, and the JSON
// model of a product report (read from the platform, stored as its list of sections).
#include "core/result.hpp"
#include "storage/clients.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::intelligence {

struct ClientMetric {
    std::string label;
    std::string value;
    std::optional<double> change;
    std::string period;
    std::string product;
};

struct ClientAlert {
    std::string severity;
    std::string message;
    std::string product;
    std::string timestamp;
};

struct ClientSummary {
    clients::ClientRecord client;
    std::vector<ClientMetric> metrics;
    std::vector<ClientAlert> alerts;
};

struct ActivityItem {
    std::string id, product, event_type, summary, occurred_at;
};

struct Insight {
    std::string id, category, title, description, product, impact;
    std::optional<std::string> suggested_action;
};

struct Lead {
    std::string id, name, email, phone, company, source, status;
    std::int32_t score = 0;
    double value = 0;
    std::string notes, product, site, created_at, updated_at;
};

// One section of a report; `data` is kept as compact JSON text so this header stays light.
struct ReportSection {
    std::string title;
    std::string content_type;
    std::string data_json = "null";
    bool locked = false;
    std::string tier_required;
};

struct ProductReport {
    std::string product, product_label, report_type, generated_at;
    std::vector<ReportSection> sections;
    std::int32_t tier_level = 0;
    std::string tier_name;
};

// Reads the platform's report object: the five report keys are required, a value of the
// wrong type fails with the reader's description, a missing key names it.
Result<ProductReport> product_report_from_json(const nlohmann::json& value);
// The same from the answer's text, where a member the report or one of its sections lists
// twice fails the read too ("duplicate field `title`"): the parsed value keeps only one.
Result<ProductReport> product_report_from_text(std::string_view text);
// [{"title","content_type","data","locked","tier_required"}, ...], compact.
Result<std::string> serialize_report_sections(const std::vector<ReportSection>& sections);

// The caller holds the database lock for the whole call.
Result<ClientSummary> query_client_summary(sqlite3* conn, const std::string& client_id);
// The client's items and the account-wide ones (empty client id), newest first, at most 50.
Result<std::vector<ActivityItem>> query_activity_feed(sqlite3* conn, const std::string& client_id);
// The latest stored first; an empty client id selects every client's insights.
Result<std::vector<Insight>> query_insights(sqlite3* conn, const std::string& client_id);
// Newest first by created_at.
Result<std::vector<Lead>> query_leads(sqlite3* conn, const std::string& client_id);
// The stored report of a client's product; none when the sync stored none. Sections that do
// not read give an empty list; a stored report carries no tier.
Result<std::optional<ProductReport>> query_product_report(sqlite3* conn, const std::string& client_id, const std::string& product);

}  // namespace qir::intelligence
