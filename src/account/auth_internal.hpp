#pragma once
// What the auth files share and nobody else needs.
#include "shell/http_exchange.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::auth {

// Names the desktop application to the account service.
inline constexpr const char* CLIENT_TYPE_HEADER = "X-Client-Type";
inline constexpr const char* CLIENT_TYPE = "qir-desktop";

// The JSON reader's description of why `text` is not JSON.
std::string json_error(std::string_view text);
std::optional<nlohmann::json> parse_json(std::string_view text);
// Compact JSON; text that is not UTF-8 is replaced rather than refused.
std::string body_json(const nlohmann::json& body);
// POST of a JSON body to the base address joined with the path.
shell::http_exchange::Request post_request(std::string_view base, std::string_view path, const nlohmann::json& body);
// Announces "session-expired" with a null payload.
void expire_session(shell::App& app);

}  // namespace qir::auth
