#include "integrations/microsoft_oauth.hpp"

#include "core/fd.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "desktop/operator.hpp"
#include "desktop/operator_apps.hpp"
#include "integrations/oauth_util.hpp"
#include "protection/redaction.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::microsoft_oauth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LABEL = "Microsoft";
constexpr const char* EXCHANGE_FAILED = "Microsoft token exchange failed: {}";
constexpr const char* NO_ACCESS_TOKEN = "Microsoft did not return an access token: {}";
constexpr const char* NOT_JSON = "error decoding response body: the answer is not JSON";
constexpr const char* NO_DATA_FOLDER = "The application data folder could not be found.";
constexpr const char* CONNECTED = "Microsoft connected — tokens saved.";

std::string token_url(std::string_view login_base) { return fmt::format("{}/{}/oauth2/v2.0/token", login_base, TENANT); }

// "<data folder>/microsoft", created for this user alone.
Result<fs::path> microsoft_dir(shell::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) return fail(NO_DATA_FOLDER);
    fs::path folder = data / "microsoft";
    TRY_VOID(fd::ensure_private_dir(folder));
    return folder;
}

}  // namespace

std::string authorization_url(std::string_view login_base, std::string_view client_id, std::uint16_t port, std::string_view challenge,
                              std::string_view state) {
    const std::string redirect = fmt::format("http://localhost:{}", port);
    return fmt::format(
        "{}/{}/oauth2/v2.0/authorize?client_id={}&response_type=code&redirect_uri={}&response_mode=query&scope={}"
        "&code_challenge={}&code_challenge_method=S256&state={}",
        login_base, TENANT, url::percent_encode(client_id), url::percent_encode(redirect), url::percent_encode(SCOPES),
        url::percent_encode(challenge), state);
}

Result<nlohmann::ordered_json> microsoft_oauth_connect(shell::App& app) {
    const oauth_util::Providers clients = oauth_util::providers(app);
    const std::string verifier = oauth_util::pkce_verifier();
    auto listener = TRY(oauth_util::bind_free_port());
    const std::string redirect = fmt::format("http://localhost:{}", listener.port);
    const std::string state = oauth_util::new_state();
    TRY_VOID(operator_::open_url(
        authorization_url(clients.microsoft_login_base, clients.microsoft_client_id, listener.port, oauth_util::pkce_challenge(verifier), state)));
    auto code_redirect = TRY(oauth_util::wait_for_code(std::move(listener), oauth_util::default_texts(LABEL), state));
    const std::string& code = code_redirect.code;

    const std::string token_uri = token_url(clients.microsoft_login_base);
    auto exchanged = oauth_util::post_form(token_uri,
                                           {{"client_id", clients.microsoft_client_id},
                                            {"grant_type", "authorization_code"},
                                            {"code", code},
                                            {"redirect_uri", redirect},
                                            {"code_verifier", verifier},
                                            {"scope", std::string(SCOPES)}},
                                           shell::http_exchange::DEFAULT_TIME_LIMIT);
    if (!exchanged) return fail(fmt::format(EXCHANGE_FAILED, exchanged.error()));
    auto answer = json_depth::parse(exchanged->body);
    if (answer.is_discarded()) return fail(NOT_JSON);
    auto access = answer.is_object() ? json_member::text(answer, "access_token") : std::nullopt;
    if (!access) return fail(fmt::format(NO_ACCESS_TOKEN, redaction::mask_credentials(answer.dump())));
    const std::string refresh = json_member::text(answer, "refresh_token").value_or("");

    const fs::path folder = TRY(microsoft_dir(app));
    const nlohmann::json token{{"access_token", *access}, {"client_id", clients.microsoft_client_id}, {"refresh_token", refresh},
                               {"scopes", SCOPES},        {"tenant", TENANT},                        {"token_uri", token_uri}};
    TRY_VOID(fs_atomic::write_file(folder / "token.json", token.dump(2), 0600));
    code_redirect.tab.show_connected();
    return nlohmann::ordered_json{{"success", true},
                                  {"token_path", unicode::lossy_utf8((folder / "token.json").string())},
                                  {"client_id", clients.microsoft_client_id},
                                  {"tenant", TENANT},
                                  {"message", CONNECTED}};
}

Result<std::string> write_microsoft_credentials(shell::App& app) {
    const oauth_util::Providers clients = oauth_util::providers(app);
    const fs::path folder = TRY(microsoft_dir(app));
    const fs::path path = folder / "graph.env";
    TRY_VOID(fs_atomic::write_file(path, fmt::format("MSGRAPH_CLIENT_ID={}\nMSGRAPH_TENANT_ID={}\n", clients.microsoft_client_id, TENANT), 0600));
    return unicode::lossy_utf8(path.string());
}

}  // namespace qir::microsoft_oauth
