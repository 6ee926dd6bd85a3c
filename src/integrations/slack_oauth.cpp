#include "integrations/slack_oauth.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/url.hpp"
#include "desktop/operator.hpp"
#include "desktop/operator_apps.hpp"
#include "integrations/oauth_util.hpp"
#include "mcp/mcp_credentials.hpp"
#include "shell/http_exchange.hpp"
#include "shell/notices.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::slack_oauth {
namespace {

constexpr std::string_view LABEL = "Slack";
constexpr const char* OAUTH_FAILED = "Slack OAuth failed: {}";
constexpr const char* NOT_JSON = "error decoding response body: the answer is not JSON";
constexpr const char* NOT_SAVED_NOTICE =
    "Slack connected, but QIR couldn't save its token to the {} ({}). Slack may stop working after a restart; connect it again.";
constexpr std::string_view STORE_NAME = "system keyring";

}  // namespace

std::string authorization_url(std::string_view slack_base, std::string_view client_id, std::string_view challenge, std::string_view state) {
    return fmt::format("{}/oauth/v2/authorize?client_id={}&scope={}&redirect_uri={}&code_challenge={}&code_challenge_method=S256&state={}",
                       slack_base, client_id, url::percent_encode(BOT_SCOPES), url::percent_encode(REDIRECT_URI),
                       url::percent_encode(challenge), state);
}

Result<nlohmann::ordered_json> finish(const nlohmann::json& answer) {
    const bool ok = answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
    if (!ok) {
        auto error = answer.is_object() ? json_member::text(answer, "error") : std::nullopt;
        return fail(fmt::format(OAUTH_FAILED, error.value_or("unknown error")));
    }
    const std::string token = json_member::text(answer, "access_token").value_or("");
    std::optional<std::string> team;
    if (auto found = answer.find("team"); found != answer.end() && found->is_object()) team = json_member::text(*found, "id");
    if (!token.empty()) {
        Result<void> stored = mcp::store_credential(std::string(SERVER_ID), "SLACK_BOT_TOKEN", token);
        if (stored && team) stored = mcp::store_credential(std::string(SERVER_ID), "SLACK_TEAM_ID", *team);
        if (!stored) notices::push_notice(fmt::format(NOT_SAVED_NOTICE, STORE_NAME, stored.error()));
    }
    return nlohmann::ordered_json{{"success", true}, {"team_id", team.value_or("")}};
}

Result<nlohmann::ordered_json> slack_oauth_connect(shell::App& app) {
    const oauth_util::Providers clients = oauth_util::providers(app);
    auto listener = TRY(oauth_util::bind_port(PORT));
    const std::string state = oauth_util::new_state();
    const std::string verifier = oauth_util::pkce_verifier();
    TRY_VOID(operator_::open_url(authorization_url(clients.slack_base, clients.slack_client_id, oauth_util::pkce_challenge(verifier), state)));
    auto redirect = TRY(oauth_util::wait_for_code(std::move(listener), oauth_util::default_texts(LABEL), state));
    auto exchanged = TRY(oauth_util::post_form(clients.slack_base + "/api/oauth.v2.access",
                                               {{"client_id", clients.slack_client_id},
                                                {"client_secret", clients.slack_client_secret},
                                                {"code", redirect.code},
                                                {"code_verifier", verifier},
                                                {"redirect_uri", std::string(REDIRECT_URI)}},
                                               shell::http_exchange::DEFAULT_TIME_LIMIT));
    auto answer = json_depth::parse(exchanged.body);
    if (answer.is_discarded()) return fail(NOT_JSON);
    auto finished = TRY(finish(answer));
    redirect.tab.show_connected();
    return finished;
}

}  // namespace qir::slack_oauth
