#include "account/telemetry.hpp"

#include "account/auth.hpp"
#include "core/json_member.hpp"
#include "core/locked.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "protection/redaction.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace qir::telemetry {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::telemetry";
constexpr std::string_view DEVICE_ID_FILE = "qir-settings.json";
constexpr const char* FEEDBACK_FAILED = "Failed to send feedback: {}";
constexpr const char* FEEDBACK_REFUSED = "the platform answered {}";

std::mutex BUFFER_LOCK;  // guards BUFFER
std::deque<LogEntry> BUFFER;
// Set when an upload is scheduled, cleared when its wait has ended.
std::atomic<bool> PENDING{false};

// One lock per slot, so a reader of one never waits on a writer of another.
using Slot = Locked<std::optional<std::string>>;
Slot APP_VERSION;
Slot PLATFORM;
Slot DEVICE_ID;
Slot BASE_URL;

std::string read(Slot& slot) { return slot.lock()->value_or(""); }

// The id kept in the store file; a new one is saved when there is none.
std::string stored_device_id(shell::App& app) {
    auto store = app.stores().open(std::string(DEVICE_ID_FILE));
    if (store) {
        if (auto stored = (*store)->get("device_id"); stored && stored->is_string()) return stored->get<std::string>();
    }
    std::string id = util::uuid_v4();
    if (store) {
        (*store)->set("device_id", id);
        // Unsaved, the id still serves this run; the next start makes another.
        (void)(*store)->save();
    }
    return id;
}

std::uint64_t now_seconds() {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

Result<shell::http_exchange::Response> post(std::string_view path, const nlohmann::ordered_json& body) {
    const std::string base = read(BASE_URL);
    if (!security_settings::is_safe_platform_address(base))
        return fail(fmt::format(fmt::runtime(security_settings::PLATFORM_ADDRESS_REFUSED), security_settings::endpoint_display(base)));
    shell::http_exchange::Request request;
    request.method = "POST";
    request.url = base + std::string(path);
    request.json_body = body.dump();
    request.time_limit = REQUEST_LIMIT;
    // The endpoint is fixed; a redirect elsewhere is not followed with the user's logs.
    request.follow_redirects = false;
    return shell::http_exchange::send(request);
}

}  // namespace

void record_log(std::string_view level, std::string_view message, std::string_view module) {
    // Masked first, so a cut never leaves half a token unmasked.
    const std::string masked = redaction::mask_credentials(message);
    LogEntry entry{std::string(level), std::string(unicode::first_chars(masked, MESSAGE_MAX_CHARS)), now_seconds(), std::string(module)};
    {
        std::lock_guard guard(BUFFER_LOCK);
        if (BUFFER.size() >= MAX_ENTRIES) BUFFER.pop_front();
        BUFFER.push_back(std::move(entry));
    }
    schedule_flush();
}

void schedule_flush() {
    if (PENDING.exchange(true)) return;
    // A timer run needs no thread of the caller's: a logging thread outside the runtime only
    // schedules it.
    (void)rt::run_after(UPLOAD_DELAY, [](std::stop_token) { flush_logs(); });
}

void flush_logs() {
    PENDING.store(false);
    std::vector<LogEntry> taken;
    {
        std::lock_guard guard(BUFFER_LOCK);
        if (BUFFER.empty()) return;
        taken.assign(std::make_move_iterator(BUFFER.begin()), std::make_move_iterator(BUFFER.end()));
        BUFFER.clear();
    }
    nlohmann::ordered_json logs = nlohmann::ordered_json::array();
    for (const auto& entry : taken)
        logs.push_back({{"level", entry.level}, {"message", entry.message}, {"timestamp", entry.timestamp}, {"module", entry.module}});
    nlohmann::ordered_json body{{"app_version", read(APP_VERSION)}, {"platform", read(PLATFORM)}, {"device_id", read(DEVICE_ID)}, {"logs", logs}};
    if (post(TELEMETRY_PATH, body)) return;  // any answer: delivered
    std::lock_guard guard(BUFFER_LOCK);
    BUFFER.insert(BUFFER.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    while (BUFFER.size() > MAX_ENTRIES) BUFFER.pop_back();
}

void install_log_hook() {
    log::set_telemetry_hook([](std::string_view level, std::string_view module, std::string_view message) { record_log(level, message, module); });
}

std::vector<LogEntry> snapshot() {
    std::lock_guard guard(BUFFER_LOCK);
    return {BUFFER.begin(), BUFFER.end()};
}

void reset() {
    std::lock_guard guard(BUFFER_LOCK);
    BUFFER.clear();
    PENDING.store(false);
}

void set_app_version(std::string version) { *APP_VERSION.lock() = std::move(version); }
void set_platform(std::string platform) { *PLATFORM.lock() = std::move(platform); }
void set_device_id(std::string device_id) { *DEVICE_ID.lock() = std::move(device_id); }
void set_base_url(std::string base_url) { *BASE_URL.lock() = std::move(base_url); }

Context context() { return Context{*APP_VERSION.lock(), *PLATFORM.lock(), *DEVICE_ID.lock(), *BASE_URL.lock()}; }

void set_context(shell::App& app, const std::string& version) {
    set_app_version(version.empty() ? "unknown" : version);
    set_platform("linux");
    set_device_id(stored_device_id(app));
    set_base_url(auth::api_base_url(app));
}

void send_frontend_error(std::string_view message, std::string_view stack, std::string_view component) {
    const std::string text = fmt::format("[{}] {}: {}", component, message, unicode::first_chars(stack, STACK_MAX_CHARS));
    record_log("error", text, "frontend");
    log::error(LOG, "[frontend] {}", redaction::mask_credentials(text));
}

Result<void> send_feedback(shell::App& app, const std::string& category, const std::string& message) {
    std::string email;
    if (auto user = auth::auth_user_value(app); user && user->is_object()) email = json_member::text(*user, "email").value_or("");
    nlohmann::ordered_json body{{"email", email},
                                {"category", category},
                                {"message", message},
                                {"app_version", read(APP_VERSION)},
                                {"platform", read(PLATFORM)},
                                {"device_id", read(DEVICE_ID)}};
    auto answer = post(FEEDBACK_PATH, body);
    if (!answer) return fail(fmt::format(FEEDBACK_FAILED, answer.error()));
    if (!answer->success())
        return fail(fmt::format(FEEDBACK_FAILED, fmt::format(FEEDBACK_REFUSED, shell::http_exchange::status_text(answer->status))));
    record_log("info", fmt::format("[feedback] {}: {}", category, unicode::first_chars(message, FEEDBACK_NOTE_MAX_CHARS)), "feedback");
    return {};
}

}  // namespace qir::telemetry
