// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "integrations/ableton.hpp"
#include "integrations/google_oauth.hpp"
#include "integrations/microsoft_oauth.hpp"
#include "integrations/slack_oauth.hpp"
#include "integrations/webhook_delivery.hpp"
#include "integrations/webhook_inbound.hpp"
#include "integrations/webhook_store.hpp"
#include "integrations/webhooks.hpp"
#include "shell/command_binding.hpp"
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

Result<ordered_json> ic_webhook_list(shell::App& app, const shell::Args&) {
    ordered_json out = ordered_json::array();
    for (const auto& hook : TRY(webhooks::webhook_list(app))) out.push_back(webhooks::to_json(hook));
    return out;
}

Result<ordered_json> ic_webhook_create(shell::App& app, const shell::Args& args) {
    return webhooks::to_json(TRY(webhooks::webhook_create(app, TRY(ic_read_hook(args, true)))));
}

Result<json> ic_webhook_update(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    TRY_VOID(webhooks::webhook_update(app, id, TRY(ic_read_hook(args, false))));
    return nullptr;
}

Result<json> ic_webhook_delete(shell::App& app, const shell::Args& args) {
    TRY_VOID(webhooks::webhook_delete(app, TRY(args.text("id"))));
    return nullptr;
}

Result<json> ic_webhook_toggle(shell::App& app, const shell::Args& args) {
    TRY_VOID(webhooks::webhook_toggle(app, TRY(args.text("id"))));
    return nullptr;
}

Result<ordered_json> ic_webhook_deliveries(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("webhookId"));
    auto limit = TRY(args.opt<std::int32_t>("limit"));
    ordered_json out = ordered_json::array();
    for (const auto& row : TRY(webhooks::webhook_deliveries(app, id, limit.value_or(webhooks::DELIVERIES_DEFAULT_LIMIT))))
        out.push_back(webhooks::to_json(row));
    return out;
}

Result<ordered_json> ic_webhook_events(shell::App&, const shell::Args&) {
    ordered_json out = ordered_json::array();
    for (const auto& e : webhooks::EVENT_CATALOG) out.push_back({{"id", e.id}, {"description", e.description}});
    return out;
}

Result<json> ic_webhook_test(shell::App& app, const shell::Args& args) { return TRY(webhooks::webhook_test(app, TRY(args.text("id")))); }

Result<json> ic_webhook_start_listener(shell::App& app, const shell::Args& args) {
    const json port = TRY(args.get<json>("port"));
    if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535)
        return fail(fmt::format("invalid args `port` for command `{}`: expected a port number from 0 to 65535", args.command()));
    TRY_VOID(webhooks::start_listener(app, static_cast<std::uint16_t>(port.get<std::int64_t>())));
    return nullptr;
}

Result<json> ic_webhook_stop_listener(shell::App& app, const shell::Args&) {
    webhooks::stop_listener(app);
    return nullptr;
}

Result<json> ic_webhook_listener_status(shell::App& app, const shell::Args&) { return json::parse(webhooks::listener_status_json(app)); }

Result<ordered_json> ic_google_oauth_connect(shell::App& app, const shell::Args& args) {
    auto capabilities = TRY(args.opt<std::vector<std::string>>("capabilities"));
    return google_oauth::google_oauth_connect(app, capabilities.value_or(std::vector<std::string>{}));
}

Result<ordered_json> ic_google_auth_health(shell::App& app, const shell::Args&) { return google_oauth::google_auth_health(app); }
Result<ordered_json> ic_google_capabilities(shell::App&, const shell::Args&) { return google_oauth::google_capabilities(); }
Result<json> ic_google_granted_services(shell::App&, const shell::Args&) { return json(google_oauth::google_granted_services()); }
Result<json> ic_google_disconnect(shell::App& app, const shell::Args&) { return json(TRY(google_oauth::google_disconnect(app))); }
Result<json> ic_write_google_credentials(shell::App& app, const shell::Args&) { return json(TRY(google_oauth::write_google_credentials(app))); }
Result<ordered_json> ic_microsoft_oauth_connect(shell::App& app, const shell::Args&) { return microsoft_oauth::microsoft_oauth_connect(app); }
Result<json> ic_write_microsoft_credentials(shell::App& app, const shell::Args&) {
    return json(TRY(microsoft_oauth::write_microsoft_credentials(app)));
}
Result<ordered_json> ic_slack_oauth_connect(shell::App& app, const shell::Args&) { return slack_oauth::slack_oauth_connect(app); }
Result<ordered_json> ic_ableton_status(shell::App& app, const shell::Args&) { return ableton::ableton_status(ableton::source(app).applications); }
Result<ordered_json> ic_ableton_install_producer_pal(shell::App& app, const shell::Args&) {
    return ableton::ableton_install_producer_pal(ableton::source(app));
}

}  // namespace

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"webhook_list", ic_webhook_list},
        {"webhook_create", ic_webhook_create},
        {"webhook_update", ic_webhook_update},
        {"webhook_delete", ic_webhook_delete},
        {"webhook_toggle", ic_webhook_toggle},
        {"webhook_deliveries", ic_webhook_deliveries},
        {"webhook_events", ic_webhook_events},
        {"webhook_test", ic_webhook_test},
        {"webhook_start_listener", ic_webhook_start_listener},
        {"webhook_stop_listener", ic_webhook_stop_listener},
        {"webhook_listener_status", ic_webhook_listener_status},
        {"google_oauth_connect", ic_google_oauth_connect},
        {"google_auth_health", ic_google_auth_health},
        {"google_capabilities", ic_google_capabilities},
        {"google_granted_services", ic_google_granted_services},
        {"google_disconnect", ic_google_disconnect},
        {"write_google_credentials", ic_write_google_credentials},
        {"microsoft_oauth_connect", ic_microsoft_oauth_connect},
        {"write_microsoft_credentials", ic_write_microsoft_credentials},
        {"slack_oauth_connect", ic_slack_oauth_connect},
        {"ableton_status", ic_ableton_status},
        {"ableton_install_producer_pal", ic_ableton_install_producer_pal},
    };
    return BINDINGS;
}

}  // namespace qir::integrations
