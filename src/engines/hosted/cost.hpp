#pragma once
// The monthly cloud budget: an optional cap and what was spent this month, in US dollars.
// Every hosted call is checked against the cap before it is sent and adds its estimated
// cost afterwards; both steps first move the budget to the current month.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::cost {

struct MonthSpend {
    double spent_usd = 0.0;
    std::string month;  // the "%Y-%m" month that spent_usd belongs to
};

// Registered by the start-up step after both values are read from the settings
// (load_budget). The two values have their own locks and are never locked together.
struct BudgetState {
    Locked<std::optional<double>> cap_usd;
    Locked<MonthSpend> month_spend;

    std::optional<double> cap() { return *cap_usd.lock(); }
    double spent() { return month_spend.lock()->spent_usd; }
};

// Absent before the start-up step registered it.
std::shared_ptr<BudgetState> budget_state(shell::App& app);

// The budget of this run, read from the settings: "monthly_budget_cap_usd" when it is a
// number above zero (surrounding ASCII spaces allowed); "budget_spent_usd" when
// "budget_spent_month" is the current month. In a new month both settings start again ("0"
// and the month); a write that fails is retried at the next start.
std::shared_ptr<BudgetState> load_budget(shell::App& app);

// Replaces the cap (none: no cap).
void set_cap(BudgetState& state, std::optional<double> cap_usd);

// A decimal as the budget settings store it, surrounding ASCII blanks ignored: digits with an
// optional sign, fraction and exponent; nothing for any other text.
std::optional<double> parse_amount(std::string_view text);

// Moves the spend to the current month when the month changed since it was counted: the
// spend starts from nothing and "budget_spent_usd" / "budget_spent_month" are rewritten
// (a failed write is retried at the next change).
void roll_month(shell::App& app, BudgetState& state);

struct Status {
    double spent_usd = 0;
    std::optional<double> cap_usd;
    std::optional<double> remaining_usd;  // the cap less the spend, never below 0
};
Status status(shell::App& app, BudgetState& state);

// Refuses a hosted call once the month's spend has reached the cap, emitting
// "budget-exceeded" {spent_usd, cap_usd}. Without a registered budget every call passes.
Result<void> check_budget(shell::App& app);

// Adds a call's estimated cost to the month's spend, stores it in "budget_spent_usd" and
// emits "cost-updated" {spent_usd, cap_usd, remaining_usd, cost_usd, model}.
void add_cost(shell::App& app, double cost_usd, std::string_view model);

// Front-end commands.
// {spent_usd, cap_usd, remaining_usd}; the last two are null without a cap.
Result<nlohmann::ordered_json> get_budget_status(shell::App& app, const shell::Args& args);
// capUsd (optional number): above 0 sets the cap, anything else clears it; the setting
// "monthly_budget_cap_usd" keeps it as text ("" when cleared). Answers null.
Result<nlohmann::json> set_budget_cap(shell::App& app, const shell::Args& args);

}  // namespace qir::cost
