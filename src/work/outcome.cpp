#include "work/outcome.hpp"

#include "storage/db.hpp"

#include <algorithm>
#include <array>

namespace qir::outcome {
namespace {

constexpr std::array<const char*, 15> TEXT_COLUMNS = {
    "created_at", "updated_at", "conversation_id", "trigger", "tool_name", "evidence",           "proposed_change", "risk",
    "cost_estimate", "authority", "execution",    "verification", "verification_claim", "recovery", "status"};

}  // namespace

nlohmann::ordered_json outcome_cards_recent(shell::App& app, std::optional<std::int64_t> limit) {
    nlohmann::ordered_json cards = nlohmann::ordered_json::array();
    auto database = db::try_db_state(app);
    if (!database) return cards;
    auto conn = database->lock();
    auto select = db::Statement::prepare(conn,
                                         "SELECT id, created_at, updated_at, conversation_id, trigger, tool_name, evidence, "
                                         "proposed_change, risk, cost_estimate, authority, execution, verification, "
                                         "verification_claim, recovery, status FROM outcome_cards ORDER BY id DESC LIMIT ?1");
    if (!select || !select->bind_int64(1, std::clamp<std::int64_t>(limit.value_or(DEFAULT_LIMIT), 1, MAX_LIMIT))) return cards;
    for (;;) {
        auto row = select->step();
        if (!row || !*row) break;
        nlohmann::ordered_json card{{"id", select->column_int64(0)}};
        bool readable = true;
        for (std::size_t i = 0; i < TEXT_COLUMNS.size(); ++i) {
            auto text = select->column_text(static_cast<int>(i + 1));
            if (!text) readable = false;
            else card[TEXT_COLUMNS[i]] = *text;
        }
        if (readable) cards.push_back(std::move(card));
    }
    return cards;
}

nlohmann::ordered_json outcome_claim_types() {
    constexpr std::array<std::array<const char*, 3>, 4> TYPES = {{
        {"observed", "Observed", "Read directly from a record. Not a model's opinion."},
        {"inferred", "Inferred", "A model's conclusion from evidence. Plausible, not established."},
        {"forecast", "Forecast", "A projection. Has not happened yet."},
        {"verified", "Verified", "Confirmed by a check that ran after the action completed."},
    }};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [id, label, definition] : TYPES) list.push_back({{"definition", definition}, {"id", id}, {"label", label}});
    return list;
}

}  // namespace qir::outcome
