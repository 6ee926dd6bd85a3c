#include "intelligence/relationships.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::relationships {

void score_relationships(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::relationships", "[relationships] relationship health is not available yet");
}

rt::Timer spawn_relationship_loop(shell::App& app) { return spawn_relationship_loop(app, score_relationships); }

rt::Timer spawn_relationship_loop(shell::App& app, Pass pass) {
    return rt::run_every(RELATIONSHIP_FIRST_DELAY, RELATIONSHIP_PERIOD,
                         [&app, pass = std::move(pass)](std::stop_token) { pass(app); });
}

}  // namespace qir::relationships
