#pragma once
// Relationship health of the user's contacts, recomputed twice a day.
#include "shell/app_loop.hpp"

#include <chrono>

namespace qir::relationships {

inline constexpr std::chrono::seconds RELATIONSHIP_FIRST_DELAY{600};
inline constexpr std::chrono::seconds RELATIONSHIP_PERIOD{43200};

// One pass: recomputes the relationship scores while "relationship_tracking_enabled" allows.
void score_relationships(shell::App& app);

// A first pass after 600 s, then every 43200 s.
rt::Timer spawn_relationship_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_relationship_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::relationships
