#pragma once
// The Slack sign-in for a bot (OAuth v2) on the fixed loopback port 9876: the bot token and
// the workspace id go into the vault as secrets of the MCP server "slack", where that
// server's configuration names them; they never leave the back end.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::slack_oauth {

inline constexpr std::uint16_t PORT = 9876;
inline constexpr std::string_view REDIRECT_URI = "http://localhost:9876";
inline constexpr std::string_view BOT_SCOPES =
    "channels:read,channels:history,chat:write,files:read,files:write,users:read,users:read.email,im:read,im:history,groups:read,"
    "groups:history";
inline constexpr std::string_view SERVER_ID = "slack";

std::string authorization_url(std::string_view slack_base, std::string_view client_id, std::string_view challenge, std::string_view state);

// Reads Slack's answer to the code exchange: fails with "Slack OAuth failed: {}" unless `ok` is
// true; otherwise stores the token (and then the workspace id) and answers {success, team_id}.
Result<nlohmann::ordered_json> finish(const nlohmann::json& answer);

Result<nlohmann::ordered_json> slack_oauth_connect(shell::App& app);

}  // namespace qir::slack_oauth
