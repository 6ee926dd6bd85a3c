#pragma once
// The hosted model engines' shared helpers.
#include <string>

namespace qir::cloud_llm {

// The current local month as "%Y-%m" (read from the process clock): the key of the monthly
// budget, stored in the setting "budget_spent_month".
std::string current_month_key();

}  // namespace qir::cloud_llm
