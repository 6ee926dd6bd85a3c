#include "desktop/screen_awareness.hpp"

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "desktop/platform.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/ollama.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "shell/notifications.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

namespace qir::screen_awareness {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* SA_LOG = "qir_desktop_lib::screen_awareness";
constexpr const char* SA_NO_PERMISSION = "[screen] Screen Recording permission not granted — disabling";
constexpr const char* SA_CYCLE_ERROR = "[screen] Analysis cycle error: {}";
constexpr const char* SA_SKIP_PRIVATE = "[screen] Skipping capture — privacy-sensitive app: {}";
constexpr const char* SA_UNCHANGED = "[screen] Screen unchanged, skipping analysis";
constexpr const char* SA_TOGGLED = "[screen] Screen awareness {}";
constexpr const char* SA_NOT_STARTED = "Screen awareness is not running.";
constexpr std::string_view SA_VISION_MODEL = "qwen2.5vl:7b";
constexpr std::size_t SA_SAMPLE_STRIDE = 1000;

constexpr std::array<std::string_view, 17> SA_PRIVATE_NAMES = {
    "1Password", "Keychain Access", "LastPass", "Bitwarden", "KeePassXC", "Dashlane",  "Authy",       "Google Authenticator", "TD",
    "RBC",       "BMO",             "Scotiabank", "CIBC",    "Chase",     "Wells Fargo", "Bank of America", "Capital One"};
constexpr std::array<std::string_view, 8> SA_PRIVATE_WORDS = {"password", "banking", "vault", "keychain", "credential", "secret", "token", "wallet"};
constexpr std::array<std::string_view, 18> SA_GENERIC_ADVICE = {
    "refresh the page",        "refreshing the page",   "reload the page",         "restart the app",
    "restarting the app",      "restart your browser",  "restarting your browser", "restart the application",
    "restarting the application", "clear cache",        "clearing cache",          "clear the cache",
    "clear your cache",        "check your internet",   "check your connection",   "try again later",
    "contact support",         "turn it off and on"};

// The request of one cycle, whichever model answers it.
struct Request {
    std::string user;
    std::string image;  // base64
};

Result<std::string> sa_ask_local(shell::App& app, const Request& request) {
    std::string model = settings::get_string(app, "ambient_vision_model").value_or(std::string(SA_VISION_MODEL));
    return ollama::chat_once(model, std::string(SYSTEM_TEXT), request.user, {request.image});
}

Result<std::string> sa_ask_hosted(shell::App& app, const Request& request) {
    auto model = cloud_llm::analysis_model(app);
    if (!model) return fail(std::string(NO_KEY));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    std::vector<cloud_llm::ChatMessage> messages{
        {"system", std::string(SYSTEM_TEXT), {}},
        {"user", request.user, {cloud_llm::Attachment{"image", "image/png", request.image, "screen.png"}}},
    };
    return cloud_llm::chat_with_provider(app, std::move(messages), model->provider, model->api_key, fmt::format("screen-{}", seconds));
}

}  // namespace

ordered to_json(const ScreenContext& context) {
    ordered out;
    out["timestamp"] = context.timestamp;
    out["app_name"] = context.app_name;
    out["window_title"] = context.window_title;
    out["activity"] = context.activity;
    out["stuck"] = context.stuck;
    out["suggestion"] = context.suggestion ? ordered(*context.suggestion) : ordered(nullptr);
    return out;
}

std::shared_ptr<ScreenAwarenessState> screen_awareness_state(shell::App& app) {
    return app.state().try_get<ScreenAwarenessState>();
}

void apply_settings(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return;
    if (settings::get_string(app, "screen_awareness_enabled") == "true") state->enabled.store(true);
    if (auto stored = settings::get_string(app, "screen_awareness_interval"))
        if (auto seconds = text::parse_unsigned(*stored))
            state->interval_secs.store(std::clamp(*seconds, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS));
}

std::vector<ScreenContext> recent_contexts(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return {};
    auto held = state->contexts.try_lock();
    if (!held) return {};
    return {(*held)->begin(), (*held)->end()};
}

bool is_privacy_sensitive_app(std::string_view app_name) {
    const std::string name = unicode::to_lower(app_name);
    for (std::string_view listed : SA_PRIVATE_NAMES)
        if (name.find(unicode::to_lower(listed)) != std::string::npos) return true;
    for (std::string_view word : SA_PRIVATE_WORDS)
        if (name.find(word) != std::string::npos) return true;
    return false;
}

Reading read_answer(std::string_view answer) {
    std::string_view text = unicode::trim_white_space(answer);
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    // Without both braces in that order there is no object to read; "{}" is the empty answer.
    std::string_view span = open != std::string_view::npos && close != std::string_view::npos && open < close
                                ? text.substr(open, close - open + 1)
                                : std::string_view("{}");
    json parsed = json::parse(span, nullptr, false);
    Reading reading;
    if (!parsed.is_object()) return reading;
    if (auto activity = parsed.find("activity"); activity != parsed.end() && activity->is_string()) reading.activity = activity->get<std::string>();
    if (auto stuck = parsed.find("stuck"); stuck != parsed.end() && stuck->is_boolean()) reading.stuck = stuck->get<bool>();
    if (auto suggestion = parsed.find("suggestion"); suggestion != parsed.end() && suggestion->is_string()) {
        const std::string lowered = unicode::to_lower(suggestion->get_ref<const std::string&>());
        const bool generic = std::ranges::any_of(SA_GENERIC_ADVICE, [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
        if (!generic) reading.suggestion = suggestion->get<std::string>();
    }
    return reading;
}

std::uint64_t fingerprint(std::string_view png) {
    std::string sampled;
    sampled.reserve(png.size() / SA_SAMPLE_STRIDE + 1);
    for (std::size_t at = 0; at < png.size(); at += SA_SAMPLE_STRIDE) sampled += png[at];

    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, EVP_MAC_CTX_free);
    if (!ctx) return 0;
    const unsigned char key[16] = {};
    unsigned int c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char out[8] = {};
    std::size_t written = 0;
    if (EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(sampled.data()), sampled.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &written, sizeof out) != 1 || written != sizeof out)
        return 0;
    // SipHash's output is its 64-bit state written little-endian.
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
    return value;
}

Result<void> analysis_cycle(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return fail(SA_NOT_STARTED);
    const platform::AppWindow front = platform::frontmost_app_window();
    if (is_privacy_sensitive_app(front.name)) {
        log::debug(SA_LOG, SA_SKIP_PRIVATE, front.name);
        return {};
    }
    const std::string png = TRY(platform::capture_screen());
    const std::uint64_t seen = fingerprint(png);
    {
        // Taken before any model call, so a failed analysis is not retried on the same screen.
        auto last = state->last_hash.lock();
        if (*last == seen) {
            log::debug(SA_LOG, SA_UNCHANGED);
            return {};
        }
        *last = seen;
    }

    const Request request{fmt::format("Active app: {} | Window: {}\nAnalyze the screenshot.", front.name, front.title),
                          encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size()))};
    const cloud_llm::AnalysisRoute route = TRY(cloud_llm::ambient_route(app));
    const std::string answer = TRY(route == cloud_llm::AnalysisRoute::Local ? sa_ask_local(app, request) : sa_ask_hosted(app, request));
    Reading reading = read_answer(answer);

    ScreenContext context{rt::now_text(), front.name, front.title, reading.activity, reading.stuck, reading.suggestion};
    {
        auto contexts = state->contexts.lock();
        while (contexts->size() >= MAX_CONTEXTS) contexts->pop_front();
        contexts->push_back(context);
    }
    if (context.stuck && context.suggestion) {
        ordered payload;
        payload["app_name"] = context.app_name;
        payload["suggestion"] = *context.suggestion;
        payload["window_title"] = context.window_title;
        app.events().emit_ordered("qir-suggestion", payload);
        shell::notify(app, std::string(NOTIFICATION_TITLE), *context.suggestion);
    }
    return {};
}

rt::Timer spawn_awareness_loop(shell::App& app) {
    return spawn_awareness_loop(
        app,
        [](shell::App& app) {
            if (auto cycle = analysis_cycle(app); !cycle) log::debug(SA_LOG, SA_CYCLE_ERROR, cycle.error());
        },
        platform::screen_recording_granted);
}

rt::Timer spawn_awareness_loop(shell::App& app, shell::Pass<> cycle, std::function<bool()> permission_granted) {
    return shell::run_loop(app, rt::Duration::zero(),
                           [cycle = std::move(cycle), permission_granted = std::move(permission_granted)](shell::App& app) -> rt::Duration {
                               auto state = screen_awareness_state(app);
                               if (!state || !state->enabled.load()) return DISABLED_RECHECK;
                               const std::uint64_t interval = std::clamp(state->interval_secs.load(), MIN_INTERVAL_SECS, MAX_INTERVAL_SECS);
                               if (!permission_granted()) {
                                   log::warn(SA_LOG, SA_NO_PERMISSION);
                                   // The setting stays: the next start with it on asks again.
                                   state->enabled.store(false);
                                   app.events().emit("screen-permission-needed", json::object());
                                   return DISABLED_RECHECK;
                               }
                               cycle(app);
                               return std::chrono::seconds(interval);
                           });
}

namespace commands {

Result<ordered> screen_awareness_status(shell::App& app, const shell::Args&) {
    auto state = screen_awareness_state(app);
    if (!state) return fail(SA_NOT_STARTED);
    ordered out;
    out["context_count"] = state->contexts.lock()->size();
    out["enabled"] = state->enabled.load();
    out["interval_secs"] = state->interval_secs.load();
    return out;
}

Result<ordered> screen_awareness_get_context(shell::App& app, const shell::Args&) {
    auto state = screen_awareness_state(app);
    if (!state) return fail(SA_NOT_STARTED);
    std::deque<ScreenContext> kept = *state->contexts.lock();
    ordered out = ordered::array();
    for (const ScreenContext& context : kept) out.push_back(to_json(context));
    return out;
}

Result<json> screen_awareness_set_interval(shell::App& app, const shell::Args& args) {
    auto seconds = TRY(args.get<std::uint64_t>("seconds"));
    auto state = screen_awareness_state(app);
    if (!state) return fail(SA_NOT_STARTED);
    const std::uint64_t clamped = std::clamp(seconds, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS);
    state->interval_secs.store(clamped);
    TRY_VOID(settings::set_string(app, "screen_awareness_interval", std::to_string(clamped)));
    return nullptr;
}

Result<json> screen_awareness_toggle(shell::App& app, const shell::Args& args) {
    auto enabled = TRY(args.get<bool>("enabled"));
    auto state = screen_awareness_state(app);
    if (!state) return fail(SA_NOT_STARTED);
    state->enabled.store(enabled);
    log::info(SA_LOG, SA_TOGGLED, enabled ? "enabled" : "disabled");
    TRY_VOID(settings::set_string(app, "screen_awareness_enabled", enabled ? "true" : "false"));
    return nullptr;
}

}  // namespace commands

}  // namespace qir::screen_awareness
