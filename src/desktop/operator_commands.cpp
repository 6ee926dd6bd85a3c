#include "desktop/operator_commands.hpp"

#include "desktop/operator_apps.hpp"
#include "desktop/operator_gate.hpp"
#include "desktop/operator_input.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::operator_commands {
namespace {

using nlohmann::json;

Result<json> done(Result<void> outcome) {
    if (!outcome) return fail(outcome.error());
    return json(nullptr);
}

}  // namespace


Result<json> move_mouse(shell::App&, const shell::Args& args) {
    auto x = TRY(args.get<std::int32_t>("x"));
    auto y = TRY(args.get<std::int32_t>("y"));
    return done(operator_::move_mouse(x, y));
}

Result<json> click(shell::App&, const shell::Args& args) {
    auto button = TRY(args.opt<std::string>("button"));
    return done(operator_::click(button.value_or("left")));
}

Result<json> double_click(shell::App&, const shell::Args&) { return done(operator_::double_click()); }

Result<json> drag(shell::App&, const shell::Args& args) {
    auto x1 = TRY(args.get<std::int32_t>("x1"));
    auto y1 = TRY(args.get<std::int32_t>("y1"));
    auto x2 = TRY(args.get<std::int32_t>("x2"));
    auto y2 = TRY(args.get<std::int32_t>("y2"));
    return done(operator_::drag(x1, y1, x2, y2));
}

Result<json> type_text(shell::App&, const shell::Args& args) { return done(operator_::type_text(TRY(args.text("text")))); }
Result<json> press_key(shell::App&, const shell::Args& args) { return done(operator_::press_key(TRY(args.text("key")))); }
Result<json> scroll(shell::App&, const shell::Args& args) { return done(operator_::scroll(TRY(args.get<std::int32_t>("amount")))); }

Result<json> cursor_location(shell::App&, const shell::Args&) {
    auto [x, y] = TRY(operator_::cursor_location());
    return json::array({x, y});
}

Result<json> clipboard_get(shell::App&, const shell::Args&) { return json(TRY(operator_::clipboard_get())); }
Result<json> clipboard_set(shell::App&, const shell::Args& args) { return done(operator_::clipboard_set(TRY(args.text("text")))); }
Result<json> launch_app(shell::App& app, const shell::Args& args) { return done(operator_::launch_app(app, TRY(args.text("name")))); }

Result<json> close_app(shell::App&, const shell::Args& args) {
    TRY(operator_::close_app(TRY(args.text("name"))));
    return json(nullptr);
}

Result<json> open_url(shell::App&, const shell::Args& args) { return done(operator_::open_url(TRY(args.text("url")))); }
Result<json> screenshot(shell::App&, const shell::Args&) { return json(TRY(operator_::screenshot_data_url())); }

Result<json> halt(shell::App&, const shell::Args&) {
    operator_::halt();
    return json(nullptr);
}

Result<json> resume(shell::App&, const shell::Args&) {
    operator_::resume();
    return json(nullptr);
}

Result<json> is_halted(shell::App&, const shell::Args&) { return json(operator_::is_halted()); }

rt::Timer publish_state(shell::App& app) {
    auto stop = std::make_shared<std::stop_source>();
    operator_::watch_state([&app, token = stop->get_token()](operator_::OperatorState state) {
        if (!token.stop_requested()) app.events().emit(STATE_EVENT, json{{"active", state.active}, {"halted", state.halted}});
    });
    return rt::stop_handle(stop);
}
Result<json> is_active(shell::App&, const shell::Args&) { return json(operator_::is_active()); }
Result<json> get_blocklist(shell::App&, const shell::Args&) { return json(operator_::do_not_touch_list()); }

Result<json> add_blocklist(shell::App&, const shell::Args& args) {
    operator_::add_do_not_touch(TRY(args.text("name")));
    return json(operator_::do_not_touch_list());
}

Result<json> remove_blocklist(shell::App&, const shell::Args& args) {
    operator_::remove_do_not_touch(TRY(args.text("name")));
    return json(operator_::do_not_touch_list());
}

}  // namespace qir::operator_commands
