#pragma once
// The monthly cloud budget: an optional cap and what was spent this month, in US dollars.
#include <memory>
#include <mutex>
#include <optional>

namespace qir::shell {
class App;
}

namespace qir::cost {

// Registered by the start-up step after both values are read from the settings
// (load_budget). The two values have their own locks and are never locked together.
struct BudgetState {
    std::mutex cap_lock;  // guards cap_usd
    std::optional<double> cap_usd;

    std::mutex spent_lock;  // guards spent_usd
    double spent_usd = 0.0;

    std::optional<double> cap() {
        std::lock_guard guard(cap_lock);
        return cap_usd;
    }
    double spent() {
        std::lock_guard guard(spent_lock);
        return spent_usd;
    }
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

}  // namespace qir::cost
