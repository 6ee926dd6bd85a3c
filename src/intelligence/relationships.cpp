#include "intelligence/relationships.hpp"

#include "core/log.hpp"
#include "core/structured.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

namespace qir::relationships {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* REL_LOG = "qir_desktop_lib::relationships";
constexpr const char* REL_NO_DATABASE = "The local database is not open.";
constexpr double REL_UNREADABLE_AGE_DAYS = 365;
constexpr std::size_t REL_MODEL_CONTACTS = 10;
constexpr std::size_t REL_MENTION_MIN_BYTES = 20;
constexpr std::size_t REL_HISTORY_LIMIT = 50;

ordered rel_optional(const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); }

std::optional<std::string> rel_optional_text(const db::Statement& s, int index, bool& ok) {
    if (s.column_is_null(index)) return std::nullopt;
    auto text = s.column_text(index);
    if (!text) ok = false;
    return text;
}

std::optional<RelationshipScore> rel_read_score(const db::Statement& s) {
    auto ids = row_three_texts(s);
    auto trend = s.column_text(9), updated = s.column_text(11);
    if (!ids || !trend || !updated || !s.column_is_integer(7) || !s.column_is_integer(8)) return std::nullopt;
    bool ok = true;
    RelationshipScore score;
    score.contact_id = (*ids)[0];
    score.contact_name = (*ids)[1];
    score.client_id = (*ids)[2];
    score.health_score = s.column_double(3);
    score.decay_rate = s.column_double(4);
    score.last_interaction = rel_optional_text(s, 5, ok);
    score.last_substantive = rel_optional_text(s, 6, ok);
    score.interaction_count_30d = s.column_int64(7);
    score.interaction_count_90d = s.column_int64(8);
    score.trend = *trend;
    score.suggested_action = rel_optional_text(s, 10, ok);
    score.updated_at = *updated;
    if (!ok) return std::nullopt;
    return score;
}

// An RFC 3339 time (with its offset), else the database's own form in UTC.
std::optional<std::chrono::system_clock::time_point> rel_read_time(const std::string& text) {
    if (auto time = utc::parse_rfc3339(text)) return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*time);
    if (auto time = utc::parse_sqlite_datetime(text)) return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*time);
    return std::nullopt;
}

Result<void> rel_write_score(sqlite3* conn, const RelationshipScore& score) {
    auto stmt = TRY(db::Statement::prepare(
        conn,
        "INSERT INTO relationship_scores (contact_id, contact_name, client_id, health_score, decay_rate, last_interaction, "
        "last_substantive, interaction_count_30d, interaction_count_90d, trend, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, datetime('now')) ON CONFLICT(contact_id) DO UPDATE SET contact_name = ?2, health_score = ?4, last_interaction = ?6, "
        "last_substantive = ?7, interaction_count_30d = ?8, interaction_count_90d = ?9, trend = ?10, updated_at = datetime('now')"));
    auto optional_text = [&](int index, const std::optional<std::string>& text) { return text ? stmt.bind_text(index, *text) : stmt.bind_null(index); };
    TRY_VOID(stmt.bind_text(1, score.contact_id));
    TRY_VOID(stmt.bind_text(2, score.contact_name));
    TRY_VOID(stmt.bind_text(3, score.client_id));
    TRY_VOID(stmt.bind_double(4, score.health_score));
    TRY_VOID(stmt.bind_double(5, DECAY_RATE));
    TRY_VOID(optional_text(6, score.last_interaction));
    TRY_VOID(optional_text(7, score.last_substantive));
    TRY_VOID(stmt.bind_int64(8, score.interaction_count_30d));
    TRY_VOID(stmt.bind_int64(9, score.interaction_count_90d));
    TRY_VOID(stmt.bind_text(10, score.trend));
    TRY(stmt.step());
    return {};
}

// Scores every contact under one hold of the lock.
Result<void> rel_score_all(sqlite3* conn, std::chrono::system_clock::time_point now) {
    std::vector<std::array<std::string, 3>> contacts;
    {
        auto stmt = TRY(db::Statement::prepare(conn, "SELECT DISTINCT contact_id, contact_name, client_id FROM contact_interactions"));
        while (TRY(stmt.step()))
            if (auto ids = row_three_texts(stmt)) contacts.push_back(std::move(*ids));
    }
    for (const auto& [id, name, client] : contacts) {
        std::vector<Interaction> rows;
        auto stmt = TRY(db::Statement::prepare(conn, "SELECT quality, timestamp FROM contact_interactions WHERE contact_id = ?1 ORDER BY timestamp DESC"));
        TRY_VOID(stmt.bind_text(1, id));
        while (TRY(stmt.step())) {
            auto quality = stmt.column_text(0), timestamp = stmt.column_text(1);
            if (quality && timestamp) rows.push_back({std::move(*quality), std::move(*timestamp)});
        }
        if (rows.empty()) continue;
        RelationshipScore score = score_contact(rows, now);
        score.contact_id = id;
        score.contact_name = name;
        score.client_id = client;
        if (auto written = rel_write_score(conn, score); !written)
            log::warn(REL_LOG, "[relationships] score of {} not stored: {}", id, written.error());
    }
    return {};
}

// The model's re-engagement suggestions as (contact id, suggestion); none when the call failed.
std::optional<std::vector<std::pair<std::string, std::string>>> rel_suggestions(shell::App& app, const std::vector<RelationshipScore>& decaying) {
    std::vector<std::pair<std::string, std::string>> matched;
    auto model = cloud_llm::analysis_model(app);
    if (!model) return matched;
    std::string user = "These contacts have declining relationship health and need re-engagement:\n";
    for (std::size_t i = 0; i < decaying.size() && i < REL_MODEL_CONTACTS; ++i) {
        const auto& c = decaying[i];
        if (i) user += '\n';
        user += fmt::format("- {} (score: {:.2f}, last contact: {}, 30d interactions: {})", c.contact_name, c.health_score,
                            c.last_interaction.value_or("never"), c.interaction_count_30d);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    auto answer = cloud_llm::chat_with_provider(app, {{"system", std::string(ADVISOR_PROMPT), {}}, {"user", user, {}}}, model->provider,
                                                model->api_key, fmt::format("relationship-{}", seconds));
    if (!answer) {
        log::warn(REL_LOG, "[relationships] suggestions not available: {}", answer.error());
        return std::nullopt;
    }
    for (const json& element : structured::parse_json_list(*answer)) {
        if (!element.is_object()) continue;
        auto name = element.find("contact_name"), suggestion = element.find("suggestion");
        if (name == element.end() || suggestion == element.end() || !name->is_string() || !suggestion->is_string()) continue;
        if (name->get_ref<const std::string&>().empty() || suggestion->get_ref<const std::string&>().empty()) continue;
        for (const auto& c : decaying)
            if (c.contact_name == name->get_ref<const std::string&>()) {
                matched.emplace_back(c.contact_id, suggestion->get<std::string>());
                break;
            }
    }
    return matched;
}

ordered rel_list_json(const std::vector<RelationshipScore>& scores) {
    ordered list = ordered::array();
    for (const auto& s : scores) list.push_back(to_json(s));
    return list;
}

}  // namespace

ordered to_json(const RelationshipScore& s) {
    ordered out;
    out["contact_id"] = s.contact_id;
    out["contact_name"] = s.contact_name;
    out["client_id"] = s.client_id;
    out["health_score"] = s.health_score;
    out["decay_rate"] = s.decay_rate;
    out["last_interaction"] = rel_optional(s.last_interaction);
    out["last_substantive"] = rel_optional(s.last_substantive);
    out["interaction_count_30d"] = s.interaction_count_30d;
    out["interaction_count_90d"] = s.interaction_count_90d;
    out["trend"] = s.trend;
    out["suggested_action"] = rel_optional(s.suggested_action);
    out["updated_at"] = s.updated_at;
    return out;
}

std::optional<std::array<std::string, 3>> row_three_texts(const db::Statement& row) {
    auto a = row.column_text(0), b = row.column_text(1), c = row.column_text(2);
    if (!a || !b || !c) return std::nullopt;
    return std::array<std::string, 3>{std::move(*a), std::move(*b), std::move(*c)};
}

void insert_interaction(shell::App& app, const std::string& contact_id, const std::string& contact_name, const std::string& client_id,
                        const std::string& interaction_type, const std::string& quality, const std::string& summary,
                        const std::string& source) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn,
                                       "INSERT INTO contact_interactions (contact_id, contact_name, client_id, interaction_type, quality, "
                                       "sentiment, summary, source, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, 'neutral', ?6, ?7, datetime('now'))");
    if (!stmt) return;
    const std::string* values[] = {&contact_id, &contact_name, &client_id, &interaction_type, &quality, &summary, &source};
    for (int i = 0; i < 7; ++i)
        if (!stmt->bind_text(i + 1, *values[i])) return;
    (void)stmt->step();  // an interaction not logged only weighs less in the scores
}

Result<std::vector<RelationshipScore>> list_scores(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail(REL_NO_DATABASE);
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT contact_id, contact_name, client_id, health_score, decay_rate, last_interaction, "
                                           "last_substantive, interaction_count_30d, interaction_count_90d, trend, suggested_action, "
                                           "updated_at FROM relationship_scores ORDER BY health_score ASC"));
    std::vector<RelationshipScore> scores;
    while (TRY(stmt.step()))
        if (auto score = rel_read_score(stmt)) scores.push_back(std::move(*score));
    return scores;
}

Result<std::vector<RelationshipScore>> decaying_contacts(shell::App& app, double threshold) {
    auto scores = TRY(list_scores(app));
    std::erase_if(scores, [&](const RelationshipScore& s) { return !(s.health_score < threshold); });
    return scores;
}

RelationshipScore score_contact(const std::vector<Interaction>& newest_first, std::chrono::system_clock::time_point now) {
    RelationshipScore score;
    double health = 0;
    for (const auto& row : newest_first) {
        const double weight = row.quality == "substantive" ? 1.0 : row.quality == "administrative" ? 0.3 : 0.5;
        double age_days = REL_UNREADABLE_AGE_DAYS;
        if (auto at = rel_read_time(row.timestamp)) {
            const auto whole_hours = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::hours>(now - *at).count());
            age_days = static_cast<double>(whole_hours) / 24.0;
            if (age_days <= 30) ++score.interaction_count_30d;
            if (age_days <= 90) ++score.interaction_count_90d;
        }
        health += weight * std::exp(-DECAY_RATE * age_days);
        if (!score.last_substantive && row.quality == "substantive") score.last_substantive = row.timestamp;
    }
    score.health_score = std::min(health, 1.0);
    if (!newest_first.empty()) score.last_interaction = newest_first.front().timestamp;
    if (score.interaction_count_30d > score.interaction_count_90d / 3) score.trend = "improving";
    else if (score.interaction_count_30d == 0 && score.interaction_count_90d >= 1) score.trend = "declining";
    else score.trend = "stable";
    return score;
}

Result<std::vector<RelationshipScore>> compute_scores(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail(REL_NO_DATABASE);
    const auto now = rt::clock().now();
    {
        auto conn = database->lock();
        TRY_VOID(rel_score_all(conn, now));
    }
    auto decaying = TRY(decaying_contacts(app));
    if (decaying.empty()) return decaying;

    if (auto suggestions = rel_suggestions(app, decaying)) {
        auto conn = database->lock();
        for (const auto& [contact_id, suggestion] : *suggestions) {
            auto stmt = db::Statement::prepare(conn, "UPDATE relationship_scores SET suggested_action = ?1 WHERE contact_id = ?2");
            // A suggestion not kept is made again by the next pass.
            if (stmt && stmt->bind_text(1, suggestion) && stmt->bind_text(2, contact_id)) (void)stmt->step();
        }
    }

    decaying = TRY(decaying_contacts(app));
    ordered payload;
    payload["count"] = decaying.size();
    payload["contacts"] = rel_list_json(decaying);
    app.events().emit_ordered("relationship-alert", payload);
    return decaying;
}

void record_chat_mentions(shell::App& app, const std::string& text) {
    if (text.size() < REL_MENTION_MIN_BYTES) return;
    auto database = db::try_db_state(app);
    if (!database) return;
    std::vector<std::array<std::string, 3>> contacts;
    {
        auto conn = database->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT contact_id, contact_name, client_id FROM relationship_scores");
        if (!stmt) return;
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            if (auto ids = row_three_texts(*stmt)) contacts.push_back(std::move(*ids));
        }
    }
    const std::string lowered = unicode::to_lower(text);
    for (const auto& [id, name, client] : contacts) {
        if (name.size() < 2) continue;
        if (lowered.find(unicode::to_lower(name)) == std::string::npos) continue;
        insert_interaction(app, id, name, client, "chat_mention", "administrative", "Mentioned in conversation", "auto");
    }
}

void install_mention_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        cloud_llm::add_end_of_turn_hook([](shell::App& app, const std::string&, const std::string& reply) { record_chat_mentions(app, reply); });
    });
}

void score_relationships(shell::App& app) {
    if (settings::get_string(app, "relationship_tracking_enabled") != "true") return;
    if (auto checked = compute_scores(app); !checked) log::warn(REL_LOG, "[relationships] Check failed: {}", checked.error());
}

rt::Timer spawn_relationship_loop(shell::App& app) { return spawn_relationship_loop(app, score_relationships); }

rt::Timer spawn_relationship_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, RELATIONSHIP_FIRST_DELAY, RELATIONSHIP_PERIOD, std::move(pass));
}

Result<ordered> get_relationship_health(shell::App& app, const shell::Args&) { return rel_list_json(TRY(list_scores(app))); }

Result<ordered> get_decaying_contacts(shell::App& app, const shell::Args& args) {
    const double threshold = TRY(args.opt<double>("threshold")).value_or(DECAYING_BELOW);
    return rel_list_json(TRY(decaying_contacts(app, threshold)));
}

Result<json> log_contact_interaction(shell::App& app, const shell::Args& args) {
    const std::string contact_id = TRY(args.text("contactId")), name = TRY(args.text("contactName")), client = TRY(args.text("clientId")),
                      type = TRY(args.text("interactionType")), quality = TRY(args.text("quality")), summary = TRY(args.text("summary"));
    insert_interaction(app, contact_id, name, client, type, quality, summary, "manual");
    return nullptr;
}

Result<ordered> get_contact_history(shell::App& app, const shell::Args& args) {
    const std::string contact_id = TRY(args.text("contactId"));
    auto database = db::try_db_state(app);
    if (!database) return fail(REL_NO_DATABASE);
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, fmt::format("SELECT id, contact_id, contact_name, client_id, interaction_type, quality, sentiment, "
                                                             "summary, source, timestamp FROM contact_interactions WHERE contact_id = ?1 "
                                                             "ORDER BY timestamp DESC LIMIT {}",
                                                             REL_HISTORY_LIMIT)));
    TRY_VOID(stmt.bind_text(1, contact_id));
    static constexpr const char* KEYS[] = {"contact_id", "contact_name", "client_id", "interaction_type", "quality", "sentiment", "summary", "source", "timestamp"};
    ordered list = ordered::array();
    while (TRY(stmt.step())) {
        if (!stmt.column_is_integer(0)) continue;
        ordered row;
        row["id"] = stmt.column_int64(0);
        bool ok = true;
        for (int i = 0; i < 9 && ok; ++i) {
            auto text = stmt.column_text(i + 1);
            if (!text) ok = false;
            else row[KEYS[i]] = std::move(*text);
        }
        if (ok) list.push_back(std::move(row));
    }
    return list;
}

Result<ordered> run_relationship_check(shell::App& app, const shell::Args&) { return rel_list_json(TRY(compute_scores(app))); }

}  // namespace qir::relationships
