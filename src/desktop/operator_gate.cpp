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

void note_action() { *last_action().lock() = rt::clock().steady_now(); }

bool is_active() {
    auto last = *last_action().lock();
    if (!last) return false;
    auto now = rt::clock().steady_now();
    return now < *last || now - *last < ACTIVE_FOR;
}

void halt() { HALTED.store(true); }
void resume() { HALTED.store(false); }
bool is_halted() { return HALTED.load(); }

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
