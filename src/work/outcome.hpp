#pragma once
// The outcome cards the approval flow writes (one per proposed action and what became of it),
// read for the interface, and the fixed vocabulary of their verification claims.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace qir::shell {
class App;
}

namespace qir::outcome {

inline constexpr std::int64_t DEFAULT_LIMIT = 100;
inline constexpr std::int64_t MAX_LIMIT = 500;

// The newest cards first (by id), at most `limit` (100 when none; raised to 1, cut to 500);
// empty when there is no database or the table cannot be read.
nlohmann::ordered_json outcome_cards_recent(shell::App& app, std::optional<std::int64_t> limit);

// The four claim types {"definition", "id", "label"} in their fixed order.
nlohmann::ordered_json outcome_claim_types();

}  // namespace qir::outcome
