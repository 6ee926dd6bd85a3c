#include "desktop/macos_operator_commands.hpp"

#include "desktop/macos_operator.hpp"
#include "desktop/macos_operator_windows.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::macos_operator_commands {

using nlohmann::json;

// Reads the tree on the runtime's pool: a large or slow application takes its time.
Result<nlohmann::ordered_json> ui_query(shell::App&, const shell::Args& args) {
    auto app = TRY(args.opt<std::string>("app"));
    auto depth = TRY(args.opt<std::uint32_t>("maxDepth")).value_or(macos_operator::DEFAULT_QUERY_DEPTH);
    return macos_operator::ui_element_json(TRY(macos_operator::query_ui_tree(app, depth)));
}

Result<nlohmann::ordered_json> window_list(shell::App&, const shell::Args&) {
    return macos_operator::window_list_json(TRY(macos_operator::list_windows()));
}

Result<nlohmann::ordered_json> permission_status(shell::App&, const shell::Args&) {
    return macos_operator::permission_status_json(macos_operator::permission_status());
}

Result<json> request_accessibility(shell::App&, const shell::Args&) { return json(macos_operator::request_accessibility()); }

Result<json> open_accessibility_settings(shell::App&, const shell::Args&) {
    macos_operator::open_accessibility_settings();
    return json(nullptr);
}

// X11 has no screen-recording permission, so there is no setting to open.
Result<json> open_screen_recording_settings(shell::App&, const shell::Args&) { return json(nullptr); }

}  // namespace qir::macos_operator_commands
