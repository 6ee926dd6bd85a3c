#include "desktop/operator_gate.hpp"

#include "desktop/platform.hpp"

#include "core/locked.hpp"
#include "core/unicode.hpp"
#include "rt/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qir::operator_ {
namespace {

constexpr const char* RATE_LIMITED = "operator rate limit exceeded ({} actions/{}s) — slow down or halt";
constexpr const char* LISTED = "'{}' is on the operator do-not-touch list — remove it in Settings to allow";
constexpr const char* INIT_FAILED = "operator init failed: {}";
constexpr auto ACTIVE_FOR = std::chrono::milliseconds(2500);

struct Window {
    rt::SteadyTime start;
    std::uint32_t count = 0;
};

// Created on first use, the window starting then.
Locked<Window>& rate_limit() {
    static Locked<Window> window(Window{rt::clock().steady_now(), 0});
    return window;
}

Locked<std::optional<rt::SteadyTime>>& last_action() {
    static Locked<std::optional<rt::SteadyTime>> last;
    return last;
}

Locked<std::set<std::string>>& do_not_touch() {
    static Locked<std::set<std::string>> names(
        std::set<std::string>{"1password", "keychain access", "bitwarden", "dashlane", "lastpass", "nordpass"});
    return names;
}

struct StateWatch {
    std::function<void(OperatorState)> report;
    OperatorState reported;
    // Set while the state is active: it looks again when the last action's 2.5 s are over.
    rt::Timer expiry;
};

Locked<StateWatch>& state_watch() {
    static Locked<StateWatch> watch;
    return watch;
}

void report_change() {
    auto watch = state_watch().lock();
    if (!watch->report) return;
    OperatorState now{is_active(), HALTED.load()};
    if (now.active && watch->expiry.stopped()) {
        if (auto last = *last_action().lock()) {
            watch->expiry = rt::run_at(*last + ACTIVE_FOR, [](std::stop_token) {
                // Cleared first, so a later action seen below sets the next look.
                state_watch().lock()->expiry = rt::Timer{};
                report_change();
            });
        }
    }
    if (now == watch->reported) return;
    watch->reported = now;
    watch->report(now);
}

}  // namespace

Result<void> ensure_not_halted() {
    if (HALTED.load()) return fail(std::string(HALTED_TEXT));
    return {};
}

Result<void> check_rate_limit() {
    auto window = rate_limit().lock();
    auto now = rt::clock().steady_now();
    if (now >= window->start && now - window->start >= std::chrono::seconds(RATE_LIMIT_WINDOW_SECS)) {
        window->start = now;
        window->count = 1;
    } else {
        window->count += 1;
        if (window->count > RATE_LIMIT_ACTIONS) return fail(fmt::format(RATE_LIMITED, RATE_LIMIT_ACTIONS, RATE_LIMIT_WINDOW_SECS));
    }
    note_action();
    return {};
}

void note_action() {
    *last_action().lock() = rt::clock().steady_now();
    report_change();
}

bool is_active() {
    auto last = *last_action().lock();
    if (!last) return false;
    auto now = rt::clock().steady_now();
    return now < *last || now - *last < ACTIVE_FOR;
}

void halt() {
    HALTED.store(true);
    report_change();
}
void resume() {
    HALTED.store(false);
    report_change();
}
bool is_halted() { return HALTED.load(); }

void watch_state(std::function<void(OperatorState)> report) {
    auto watch = state_watch().lock();
    watch->expiry.stop();
    watch->expiry = rt::Timer{};
    watch->report = std::move(report);
    watch->reported = OperatorState{is_active(), HALTED.load()};
}

std::string normalize_app_name(std::string_view name) {
    std::string lower = unicode::to_lower(unicode::trim_white_space(name));
    if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
    return lower;
}

Result<void> check_do_not_touch(std::string_view name) {
    std::string normalised = normalize_app_name(name);
    auto names = do_not_touch().lock();
    for (const auto& entry : *names)
        if (normalised.find(entry) != std::string::npos) return fail(fmt::format(LISTED, unicode::trim_white_space(name)));
    return {};
}

std::vector<std::string> do_not_touch_list() {
    auto names = do_not_touch().lock();
    return {names->begin(), names->end()};
}

void add_do_not_touch(std::string_view name) { do_not_touch().lock()->insert(normalize_app_name(name)); }
void remove_do_not_touch(std::string_view name) { do_not_touch().lock()->erase(normalize_app_name(name)); }

Result<InputSimulator> new_input_simulator() {
    auto connection = platform::open_input();
    if (!connection) return fail(fmt::format(INIT_FAILED, connection.error()));
    return InputSimulator(std::move(*connection));
}

}  // namespace qir::operator_
