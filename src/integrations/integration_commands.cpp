#include "integrations/integration_commands.hpp"

#include "integrations/ableton.hpp"
#include "integrations/google_oauth.hpp"
#include "integrations/microsoft_oauth.hpp"
#include "integrations/slack_oauth.hpp"
#include "integrations/webhook_delivery.hpp"
#include "integrations/webhook_inbound.hpp"
#include "integrations/webhook_listener.hpp"
#include "integrations/webhook_store.hpp"
#include "integrations/webhooks.hpp"
#include "shell/ipc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::integrations {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<webhooks::NewWebhook> ic_read_hook(const shell::Args& args, bool with_direction) {
    webhooks::NewWebhook hook;
    hook.name = TRY(args.text("name"));
    if (with_direction) hook.direction = TRY(args.text("direction"));
    hook.url = TRY(args.text("url"));
    hook.events = TRY(args.get<std::vector<std::string>>("events"));
    using Headers = std::map<std::string, std::string>;
    hook.headers = TRY(args.get<Headers>("headers"));
    return hook;
}

}  // namespace

Result<ordered_json> webhook_list(shell::App& app, const shell::Args&) {
    ordered_json out = ordered_json::array();
    for (const auto& hook : TRY(webhooks::webhook_list(app))) out.push_back(webhooks::to_json(hook));
    return out;
}

Result<ordered_json> webhook_create(shell::App& app, const shell::Args& args) {
    return webhooks::to_json(TRY(webhooks::webhook_create(app, TRY(ic_read_hook(args, true)))));
}

Result<json> webhook_update(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    TRY_VOID(webhooks::webhook_update(app, id, TRY(ic_read_hook(args, false))));
    return nullptr;
}

Result<json> webhook_delete(shell::App& app, const shell::Args& args) {
    TRY_VOID(webhooks::webhook_delete(app, TRY(args.text("id"))));
    return nullptr;
}

Result<json> webhook_toggle(shell::App& app, const shell::Args& args) {
    TRY_VOID(webhooks::webhook_toggle(app, TRY(args.text("id"))));
    return nullptr;
}

Result<ordered_json> webhook_deliveries(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("webhookId"));
    auto limit = TRY(args.opt<std::int32_t>("limit"));
    ordered_json out = ordered_json::array();
    for (const auto& row : TRY(webhooks::webhook_deliveries(app, id, limit.value_or(webhooks::DELIVERIES_DEFAULT_LIMIT))))
        out.push_back(webhooks::to_json(row));
    return out;
}

Result<ordered_json> webhook_events(shell::App&, const shell::Args&) {
    ordered_json out = ordered_json::array();
    for (const auto& e : webhooks::EVENT_CATALOG) out.push_back({{"id", e.id}, {"description", e.description}});
    return out;
}

Result<json> webhook_test(shell::App& app, const shell::Args& args) { return TRY(webhooks::webhook_test(app, TRY(args.text("id")))); }

Result<json> webhook_start_listener(shell::App& app, const shell::Args& args) {
    const json port = TRY(args.get<json>("port"));
    if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535)
        return fail(fmt::format("invalid args `port` for command `{}`: expected a port number from 0 to 65535", args.command()));
    TRY_VOID(webhooks::start_listener(app, static_cast<std::uint16_t>(port.get<std::int64_t>())));
    return nullptr;
}

Result<json> webhook_stop_listener(shell::App& app, const shell::Args&) {
    webhooks::stop_listener(app);
    return nullptr;
}

Result<json> webhook_listener_status(shell::App& app, const shell::Args&) { return json::parse(webhooks::listener_status_json(app)); }

Result<ordered_json> google_oauth_connect(shell::App& app, const shell::Args& args) {
    auto capabilities = TRY(args.opt<std::vector<std::string>>("capabilities"));
    return google_oauth::google_oauth_connect(app, capabilities.value_or(std::vector<std::string>{}));
}

Result<ordered_json> google_auth_health(shell::App& app, const shell::Args&) { return google_oauth::google_auth_health(app); }
Result<ordered_json> google_capabilities(shell::App&, const shell::Args&) { return google_oauth::google_capabilities(); }
Result<json> google_granted_services(shell::App&, const shell::Args&) { return json(google_oauth::google_granted_services()); }
Result<json> google_disconnect(shell::App& app, const shell::Args&) { return json(TRY(google_oauth::google_disconnect(app))); }
Result<json> write_google_credentials(shell::App& app, const shell::Args&) { return json(TRY(google_oauth::write_google_credentials(app))); }
Result<ordered_json> microsoft_oauth_connect(shell::App& app, const shell::Args&) { return microsoft_oauth::microsoft_oauth_connect(app); }
Result<json> write_microsoft_credentials(shell::App& app, const shell::Args&) {
    return json(TRY(microsoft_oauth::write_microsoft_credentials(app)));
}
Result<ordered_json> slack_oauth_connect(shell::App& app, const shell::Args&) { return slack_oauth::slack_oauth_connect(app); }
Result<ordered_json> ableton_status(shell::App& app, const shell::Args&) { return ableton::ableton_status(ableton::source(app).applications); }
Result<ordered_json> ableton_install_producer_pal(shell::App& app, const shell::Args&) {
    return ableton::ableton_install_producer_pal(ableton::source(app));
}

}  // namespace qir::integrations
