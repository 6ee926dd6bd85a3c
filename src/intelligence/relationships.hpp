#pragma once
// Relationship health of the user's contacts: every interaction with a contact is a row of
// `contact_interactions`; a health check turns each contact's rows into a score that decays
// with age, asks a hosted model how to re-engage the contacts whose score fell low, and
// announces them. Contacts named in the assistant's replies are logged as they come.
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qir::db {
class Statement;
}
namespace qir::shell {
class Args;
}

namespace qir::relationships {

inline constexpr std::chrono::seconds RELATIONSHIP_FIRST_DELAY{600};
inline constexpr std::chrono::seconds RELATIONSHIP_PERIOD{43200};
inline constexpr double DECAY_RATE = 0.05;
inline constexpr double DECAYING_BELOW = 0.3;
inline constexpr std::string_view ADVISOR_PROMPT =
    "You are a relationship management advisor. For each contact, suggest a specific re-engagement action. Return a JSON array "
    "of objects with 'contact_name' and 'suggestion' fields. Suggestions should be specific and actionable (e.g. 'Send a quick "
    "check-in email asking about their Q3 plans'). Return ONLY the JSON array, no markdown fences.";

struct RelationshipScore {
    std::string contact_id;
    std::string contact_name;
    std::string client_id;
    double health_score = 1.0;
    double decay_rate = DECAY_RATE;
    std::optional<std::string> last_interaction;
    std::optional<std::string> last_substantive;
    std::int64_t interaction_count_30d = 0;
    std::int64_t interaction_count_90d = 0;
    std::string trend = "stable";
    std::optional<std::string> suggested_action;
    std::string updated_at;
};

nlohmann::ordered_json to_json(const RelationshipScore& score);

// Columns 0, 1 and 2 of a row as texts; none when one of them is not text.
std::optional<std::array<std::string, 3>> row_three_texts(const db::Statement& row);

// One row of `contact_interactions` at the database's time of now; a failure is dropped.
void insert_interaction(shell::App& app, const std::string& contact_id, const std::string& contact_name, const std::string& client_id,
                        const std::string& interaction_type, const std::string& quality, const std::string& summary,
                        const std::string& source);
// Every score, lowest health first.
Result<std::vector<RelationshipScore>> list_scores(shell::App& app);
// The scores strictly below `threshold`, lowest first.
Result<std::vector<RelationshipScore>> decaying_contacts(shell::App& app, double threshold = DECAYING_BELOW);

// The score of one contact from its rows (quality, time), newest first, at `now`.
struct Interaction {
    std::string quality;
    std::string timestamp;
};
RelationshipScore score_contact(const std::vector<Interaction>& newest_first, std::chrono::system_clock::time_point now);

// The health check: every contact scored, suggestions asked for the decaying ones, and
// "relationship-alert" when there are any. Returns the decaying contacts.
Result<std::vector<RelationshipScore>> compute_scores(shell::App& app);

// Logs an "auto" chat mention for every scored contact whose name (two bytes or more) the
// text holds, case aside. Texts under 20 bytes are ignored.
void record_chat_mentions(shell::App& app, const std::string& text);
// Joins record_chat_mentions to the end of every hosted turn; once per process.
void install_mention_hook();

// One pass of the loop: a check while "relationship_tracking_enabled" is "true".
void score_relationships(shell::App& app);

// A first pass after 600 s, then every 43200 s.
rt::Timer spawn_relationship_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_relationship_loop(shell::App& app, shell::Pass<> pass);

// Front-end commands.
Result<nlohmann::ordered_json> get_relationship_health(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_decaying_contacts(shell::App& app, const shell::Args& args);
Result<nlohmann::json> log_contact_interaction(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_contact_history(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> run_relationship_check(shell::App& app, const shell::Args& args);

}  // namespace qir::relationships
