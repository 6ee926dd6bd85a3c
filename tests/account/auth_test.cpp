#include "account/auth.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::auth {
namespace {

using namespace std::chrono_literals;

class Auth : public test::LoopTiming {};

TEST_F(Auth, KeepAliveFirstAfterAMinuteThenEveryFortyFiveMinutes) {
    keep(spawn_token_keepalive(app, [this](shell::App&) { record(); }));
    expect_passes_at({60s, 2760s, 5460s});
}

}  // namespace
}  // namespace qir::auth
