#include "conversation/cost.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "engines/cloud_llm.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"

namespace qir::cost {

std::shared_ptr<BudgetState> budget_state(shell::App& app) { return app.state().try_get<BudgetState>(); }

std::shared_ptr<BudgetState> load_budget(shell::App& app) {
    auto state = std::make_shared<BudgetState>();
    if (auto cap_text = settings::get_string(app, "monthly_budget_cap_usd")) {
        auto cap = text::parse_decimal(util::trim_ascii(*cap_text));
        if (cap && *cap > 0) set_cap(*state, *cap);
    }
    std::string month = cloud_llm::current_month_key();
    auto stored_month = settings::get_string(app, "budget_spent_month");
    if (!stored_month || *stored_month != month) {
        // A new month starts from nothing; a write that fails is retried at the next start.
        (void)settings::set_string(app, "budget_spent_usd", "0");
        (void)settings::set_string(app, "budget_spent_month", month);
    } else if (auto spent_text = settings::get_string(app, "budget_spent_usd")) {
        if (auto spent = text::parse_decimal(util::trim_ascii(*spent_text))) {
            std::lock_guard guard(state->spent_lock);
            state->spent_usd = *spent;
        }
    }
    return state;
}

void set_cap(BudgetState& state, std::optional<double> cap_usd) {
    std::lock_guard guard(state.cap_lock);
    state.cap_usd = cap_usd;
}

}  // namespace qir::cost
