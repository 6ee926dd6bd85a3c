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

rt::Timer spawn_relationship_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, RELATIONSHIP_FIRST_DELAY, RELATIONSHIP_PERIOD, std::move(pass));
}

}  // namespace qir::relationships
