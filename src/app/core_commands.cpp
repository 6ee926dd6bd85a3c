#include "app/core_commands.hpp"

#include "shell/notices.hpp"
#include "core/log.hpp"

#include <nlohmann/json.hpp>

namespace qir::app::core_commands {

Result<nlohmann::json> take_notices(shell::App&, const shell::Args&) {
    auto reply = nlohmann::json::array();
    for (auto& notice : notices::take_all())
        reply.push_back(nlohmann::json{{"level", notice.level}, {"message", notice.message}});
    return reply;
}

Result<nlohmann::json> log_client_event(shell::App&, const shell::Args& args) {
    auto level = TRY(args.text("level"));
    auto message = TRY(args.text("message"));
    // Exact, case-sensitive: anything but "warn" and "error" is an info line.
    if (level == "error") log::error(log::APP, "{}", message);
    else if (level == "warn") log::warn(log::APP, "{}", message);
    else log::info(log::APP, "{}", message);
    return nullptr;
}

Result<nlohmann::json> is_admin_build(shell::App&, const shell::Args&) { return false; }

Result<nlohmann::json> speech_capture_noop(shell::App&, const shell::Args&) { return nullptr; }

}  // namespace qir::app::core_commands
