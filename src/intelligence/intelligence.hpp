#pragma once
// The interface's view of the synced business data: clients, summaries, activity, insights,
// product reports (stored, or live from the platform), comparisons, the active client, and
// the leads, which the user can also add and move along by hand.
#include "core/result.hpp"
#include "intelligence/client_data.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::intelligence {

// The authenticated platform calls, which live in the account folder (whose sync reads this
// folder's queries): installed at start-up. Without them the live calls fail plainly.
struct PlatformCalls {
    Result<nlohmann::json> (*get)(shell::App& app, std::string_view path) = nullptr;
    // The same answer as its text, for a reader that must see every member it lists.
    Result<std::string> (*get_text)(shell::App& app, std::string_view path) = nullptr;
    std::optional<std::string> (*path_segment)(std::string_view value) = nullptr;
    std::string (*query_value)(std::string_view value) = nullptr;
};
void set_platform_calls(PlatformCalls calls);

// The JSON forms the interface reads, their keys in declared order.
nlohmann::ordered_json to_json(const clients::ClientRecord& client);
nlohmann::ordered_json to_json(const ClientSummary& summary);
nlohmann::ordered_json to_json(const ActivityItem& item);
nlohmann::ordered_json to_json(const Insight& insight);
nlohmann::ordered_json to_json(const Lead& lead);
nlohmann::ordered_json to_json(const ProductReport& report);

// The pipeline summary of a list of leads: the counts of the five statuses (exact), the
// total value, and the mean score truncated toward zero.
nlohmann::ordered_json lead_stats(const std::vector<Lead>& leads);

// The lead `data` describes (a JSON document; anything but an object gives every default),
// with a new id, status "new" and the default product when it names none.
Lead lead_from_data(const nlohmann::json& data);

// Front-end commands.
Result<nlohmann::ordered_json> get_clients(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_client_summary(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_activity_feed(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_insights(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_product_report(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> compare_clients(shell::App& app, const shell::Args& args);
Result<nlohmann::json> set_active_client(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_leads(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> create_lead(shell::App& app, const shell::Args& args);
Result<nlohmann::json> update_lead_status(shell::App& app, const shell::Args& args);

}  // namespace qir::intelligence
