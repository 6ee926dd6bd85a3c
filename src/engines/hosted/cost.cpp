#include "engines/hosted/cost.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace qir::cost {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::cost";
constexpr const char* BUDGET_REACHED =
    "Monthly AI budget reached: {} of {} spent this month. Raise or clear the cap in Settings to continue.";

nlohmann::json optional_number(std::optional<double> value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

// On the locked spend.
void roll_month_locked(shell::App& app, MonthSpend& spend) {
    std::string month = cloud_llm::current_month_key();
    if (spend.month == month) return;
    spend.month = month;
    spend.spent_usd = 0;
    if (!settings::set_string(app, "budget_spent_usd", "0") || !settings::set_string(app, "budget_spent_month", month))
        log::warn(LOG, "[cost] could not store the new month's budget");
}

}  // namespace

std::shared_ptr<BudgetState> budget_state(shell::App& app) { return app.state().try_get<BudgetState>(); }

void set_cap(BudgetState& state, std::optional<double> cap_usd) {
    *state.cap_usd.lock() = cap_usd;
}

std::optional<double> parse_amount(std::string_view text) { return text::parse_decimal(util::trim_ascii(text)); }

std::shared_ptr<BudgetState> load_budget(shell::App& app) {
    auto state = std::make_shared<BudgetState>();
    if (auto cap_text = settings::get_string(app, "monthly_budget_cap_usd")) {
        auto cap = parse_amount(*cap_text);
        if (cap && *cap > 0) set_cap(*state, *cap);
    }
    std::string month = cloud_llm::current_month_key();
    auto stored_month = settings::get_string(app, "budget_spent_month");
    if (!stored_month || *stored_month != month) {
        // A new month starts from nothing; a write that fails is retried at the next start.
        (void)settings::set_string(app, "budget_spent_usd", "0");
        (void)settings::set_string(app, "budget_spent_month", month);  // as the line before
    } else if (auto spent_text = settings::get_string(app, "budget_spent_usd")) {
        // Not shared yet: nobody else can reach the state.
        if (auto spent = parse_amount(*spent_text)) state->month_spend.lock()->spent_usd = *spent;
    }
    state->month_spend.lock()->month = month;
    return state;
}

void roll_month(shell::App& app, BudgetState& state) {
    roll_month_locked(app, *state.month_spend.lock());
}

Status status(shell::App& app, BudgetState& state) {
    Status out;
    {
        auto spend = state.month_spend.lock();
        roll_month_locked(app, *spend);
        out.spent_usd = spend->spent_usd;
    }
    out.cap_usd = state.cap();
    if (out.cap_usd) out.remaining_usd = std::max(0.0, *out.cap_usd - out.spent_usd);
    return out;
}

Result<void> check_budget(shell::App& app) {
    auto state = budget_state(app);
    if (!state) return {};
    Status now = status(app, *state);
    if (!now.cap_usd || now.spent_usd < *now.cap_usd) return {};
    app.emit("budget-exceeded", nlohmann::json{{"spent_usd", now.spent_usd}, {"cap_usd", *now.cap_usd}});
    return fail(fmt::format(BUDGET_REACHED, security_settings::dollars(now.spent_usd), security_settings::dollars(*now.cap_usd)));
}

void add_cost(shell::App& app, double cost_usd, std::string_view model) {
    auto state = budget_state(app);
    if (!state || !std::isfinite(cost_usd) || cost_usd < 0) return;
    double spent = 0;
    {
        auto spend = state->month_spend.lock();
        roll_month_locked(app, *spend);
        spend->spent_usd += cost_usd;
        spent = spend->spent_usd;
        // Written under the lock so that two calls ending together store the later sum.
        if (!settings::set_string(app, "budget_spent_usd", fmt::format("{}", spent)))
            log::warn(LOG, "[cost] could not store this month's spend");
    }
    auto cap = state->cap();
    std::optional<double> remaining;
    if (cap) remaining = std::max(0.0, *cap - spent);
    app.emit("cost-updated", nlohmann::json{{"spent_usd", spent},
                                            {"cap_usd", optional_number(cap)},
                                            {"remaining_usd", optional_number(remaining)},
                                            {"cost_usd", cost_usd},
                                            {"model", std::string(model)}});
}

Result<nlohmann::ordered_json> get_budget_status(shell::App& app, const shell::Args&) {
    auto state = budget_state(app);
    Status now = state ? status(app, *state) : Status{};
    nlohmann::ordered_json out;
    out["spent_usd"] = now.spent_usd;
    out["cap_usd"] = now.cap_usd ? nlohmann::ordered_json(*now.cap_usd) : nlohmann::ordered_json(nullptr);
    out["remaining_usd"] = now.remaining_usd ? nlohmann::ordered_json(*now.remaining_usd) : nlohmann::ordered_json(nullptr);
    return out;
}

Result<nlohmann::json> set_budget_cap(shell::App& app, const shell::Args& args) {
    auto cap = TRY(args.opt<double>("capUsd"));
    if (cap && !(std::isfinite(*cap) && *cap > 0)) cap.reset();
    TRY_VOID(settings::set_string(app, "monthly_budget_cap_usd", cap ? fmt::format("{}", *cap) : std::string()));
    if (auto state = budget_state(app)) set_cap(*state, cap);
    return nullptr;
}

}  // namespace qir::cost
