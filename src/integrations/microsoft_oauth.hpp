#pragma once
// The Microsoft sign-in (authorization code with PKCE, tenant "common") for the Microsoft
// connector server, and the connector's "graph.env". Both files live in the folder
// "microsoft" of the application data folder, private to the user.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::microsoft_oauth {

inline constexpr std::string_view TENANT = "common";
inline constexpr std::string_view SCOPES = "offline_access openid email User.Read Mail.ReadWrite Calendars.ReadWrite Files.ReadWrite.All";

// The authorization address for a listener on `port`.
std::string authorization_url(std::string_view login_base, std::string_view client_id, std::uint16_t port, std::string_view challenge,
                              std::string_view state);

// {success, token_path, client_id, tenant, message}; the tokens stay in "token.json".
Result<nlohmann::ordered_json> microsoft_oauth_connect(shell::App& app);
// Writes "graph.env" and answers its path.
Result<std::string> write_microsoft_credentials(shell::App& app);

}  // namespace qir::microsoft_oauth
