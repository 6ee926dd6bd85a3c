#include "shell/app_loop.hpp"

#include "shell/app.hpp"

namespace qir::shell {

rt::Timer run_every(App& app, rt::Duration first_delay, rt::Duration period, Pass<> pass) {
    return run_loop(app, first_delay, [period, pass = std::move(pass)](App& app) -> std::optional<rt::Duration> {
        pass(app);
        return period;
    });
}

rt::Timer run_loop(App& app, rt::Duration first_delay, Pass<std::optional<rt::Duration>> body) {
    return rt::run_loop(first_delay, [&app, life = app.life(), body = std::move(body)](std::stop_token) -> std::optional<rt::Duration> {
        auto hold = life->hold();
        if (!hold) return std::nullopt;
        return body(app);
    });
}

namespace {

std::function<void(std::stop_token)> holding_pass(App& app, Pass<> pass) {
    return [&app, life = app.life(), pass = std::move(pass)](std::stop_token) {
        if (auto hold = life->hold()) pass(app);
    };
}

}  // namespace

rt::Timer run_after(App& app, rt::Duration delay, Pass<> pass) { return rt::run_after(delay, holding_pass(app, std::move(pass))); }

rt::Timer run_at(App& app, rt::SteadyTime when, Pass<> pass) { return rt::run_at(when, holding_pass(app, std::move(pass))); }

}  // namespace qir::shell
