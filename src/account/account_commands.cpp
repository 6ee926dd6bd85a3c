#include "account/account_commands.hpp"

#include "account/auth_session.hpp"
#include "account/auth_sign_in.hpp"
#include "account/telemetry.hpp"

#include "account/auth.hpp"
#include "account/site_scope.hpp"
#include "shell/ipc.hpp"
#include "storage/clients.hpp"

#include <nlohmann/json.hpp>

namespace qir::account_commands {

Result<nlohmann::ordered_json> auth_login(shell::App& app, const shell::Args& args) {
    auto email = TRY(args.text("email"));
    auto password = TRY(args.text("password"));
    return auth::login(app, email, password);
}

Result<nlohmann::ordered_json> auth_verify_otp(shell::App& app, const shell::Args& args) {
    auto otp = TRY(args.text("otp"));
    return auth::to_json(TRY(auth::verify_otp(app, otp)));
}

Result<nlohmann::json> auth_resend_otp(shell::App& app, const shell::Args&) {
    TRY_VOID(auth::resend_otp(app));
    return nullptr;
}

Result<nlohmann::ordered_json> auth_get_state(shell::App& app, const shell::Args&) { return auth::to_json(auth::read_auth_user(app)); }

Result<nlohmann::ordered_json> validate_auth(shell::App& app, const shell::Args&) { return auth::to_json(auth::validate_auth(app)); }

Result<nlohmann::json> auth_set_base_url(shell::App& app, const shell::Args& args) {
    auto base_url = TRY(args.text("baseUrl"));
    TRY_VOID(auth::set_base_url(app, base_url));
    return nullptr;
}

Result<nlohmann::json> auth_logout(shell::App& app, const shell::Args&) {
    TRY_VOID(auth::logout(app));
    return nullptr;
}

Result<nlohmann::ordered_json> site_connected_list(shell::App& app, const shell::Args&) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& site : clients::connected_sites(app)) list.push_back(clients::to_json(site));
    return list;
}

Result<nlohmann::ordered_json> site_connected_add(shell::App& app, const shell::Args& args) {
    auto domain = TRY(args.text("domain"));
    auto name = TRY(args.text("name"));
    return clients::to_json(TRY(site_scope::add_connected_site(app, domain, name)));
}

Result<nlohmann::json> site_connected_remove(shell::App& app, const shell::Args& args) {
    auto domain = TRY(args.text("domain"));
    TRY_VOID(site_scope::remove_connected_site(app, domain));
    return nullptr;
}

Result<nlohmann::ordered_json> site_set_active(shell::App& app, const shell::Args& args) {
    auto domain = TRY(args.opt<std::string>("domain"));
    auto account = TRY(args.opt<std::string>("account"));
    return site_scope::to_json(TRY(site_scope::switch_active_site(app, domain, account)));
}

Result<nlohmann::json> site_saved_active(shell::App& app, const shell::Args& args) {
    auto account = TRY(args.text("account"));
    auto saved = site_scope::saved_active_site(app, account);
    return saved ? nlohmann::json(*saved) : nlohmann::json(nullptr);
}

Result<nlohmann::json> send_frontend_error(shell::App&, const shell::Args& args) {
    auto message = TRY(args.text("message"));
    auto stack = TRY(args.text("stack"));
    auto component = TRY(args.text("component"));
    telemetry::send_frontend_error(message, stack, component);
    return nullptr;
}

Result<nlohmann::json> send_feedback(shell::App& app, const shell::Args& args) {
    auto category = TRY(args.text("category"));
    auto message = TRY(args.text("message"));
    TRY_VOID(telemetry::send_feedback(app, category, message));
    return nullptr;
}

}  // namespace qir::account_commands
