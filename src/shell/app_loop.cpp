#include "shell/app_loop.hpp"

namespace qir::shell {

rt::Timer run_every(App& app, rt::Duration first_delay, rt::Duration period, Pass<> pass) {
    return rt::run_every(first_delay, period, [&app, pass = std::move(pass)](std::stop_token) { pass(app); });
}

rt::Timer run_loop(App& app, rt::Duration first_delay, Pass<rt::Duration> body) {
    return rt::run_loop(first_delay, [&app, body = std::move(body)](std::stop_token) -> std::optional<rt::Duration> {
        return body(app);
    });
}

}  // namespace qir::shell
