#include "intelligence/pattern_mining.hpp"

#include "core/log.hpp"
#include "storage/db.hpp"

#include <atomic>

namespace qir::pattern_mining {
void mine_patterns(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::pattern_mining", "[patterns] business-pattern mining is not available yet");
}

rt::Timer spawn_mining_loop(shell::App& app) { return spawn_mining_loop(app, mine_patterns); }

rt::Timer spawn_mining_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, MINING_FIRST_DELAY, MINING_PERIOD, std::move(pass));
}

}  // namespace qir::pattern_mining
