#pragma once
// Requests to the platform as the signed-in user: the platform tools' request with its one
// refresh after a 401, and the refresh the worker and the publisher run on their own.
#include "work/jobs.hpp"

namespace qir::jobs {

// One key of the settings store when it holds a JSON string (an empty one included); nothing
// when absent, not a string or the store cannot be opened.
std::optional<std::string> store_string(shell::App& app, const std::string& key);
// The vault's "auth.access_token" when non-empty, else the setting "auth_access_token" when
// non-empty.
std::optional<std::string> access_token(shell::App& app);
// The platform's base address (the setting "api_base_url" or the built-in address), once it
// is one that tokens may be sent to (security_settings::safe_platform_base_url).
Result<std::string> api_base_url(shell::App& app);
// One request with the bearer token, the device header and a JSON content type, 30 s at most.
// Only GET, PUT, POST, PATCH and DELETE are sent.
Result<PlatformAnswer> send_platform_request(const std::string& method, const std::string& url, const std::string& token,
                                             const std::string& device_id, const std::optional<nlohmann::json>& body);
// The platform tools' request as the signed-in user: a 401 refreshes the token once, asks for
// a workspace publication and sends the request again. The reply as "HTTP {status} {method}
// {path}\n{body}", the body cut to 12,000 characters; a non-2xx status is a failure.
Result<std::string> platform_api_request(shell::App& app, std::string method, std::string path,
                                         const std::optional<std::string>& query, const std::optional<nlohmann::json>& body);
// After a 401 seen by the worker or the publisher: trades the refresh token, stores the new
// tokens and asks for a publication; three failures in a row announce "session-expired".
void refresh_after_unauthorized(shell::App& app, const std::string& base);

// The platform tools of the hosted engines (torvan_read, torvan_write).
void install_platform_tools();

}  // namespace qir::jobs
