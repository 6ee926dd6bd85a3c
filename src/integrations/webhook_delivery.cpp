#include "integrations/webhook_delivery.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "integrations/webhook_store.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

namespace qir::webhooks {
namespace {

using nlohmann::json;

constexpr std::string_view WD_LOG = "qir_desktop_lib::webhooks";
constexpr const char* USER_AGENT = "QIR-Desktop/0.1.0";

// One delivery in flight; each attempt and wait holds it alive. It reaches the App only under
// a hold of the App's life, since a retry may come after the App has ended.
struct DeliveryRun {
    shell::App* app;
    std::shared_ptr<shell::AppLife> life;
    Webhook hook;
    std::string event;
    std::string payload;
    std::string id;
    int attempt = 0;
    long status = 0;
    std::string body;
    std::function<void(const DeliveryOutcome&)> done;
};

void wd_exec(shell::App& app, const char* sql, const std::function<Result<void>(db::Statement&)>& bind) {
    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt || !bind(*stmt)) return;
    (void)stmt->step();  // the network work goes on whatever the log does
}

bool wd_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::optional<std::string> wd_bad_header(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return wd_token_char(c); }))
            return fmt::format("invalid HTTP header name: {}", name);
        if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; }))
            return fmt::format("failed to parse header value for {}", name);
    }
    return std::nullopt;
}

bool wd_web_url(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        return url.size() > prefix.size() && text::equal_ignoring_ascii_case(url.substr(0, prefix.size()), prefix);
    };
    return starts("http://") || starts("https://");
}

void wd_finish(const std::shared_ptr<DeliveryRun>& run, bool success) {
    run->body.resize(unicode::first_chars(run->body, RESPONSE_BODY_MAX_CHARS).size());
    auto hold = run->life->hold();
    if (!hold) return;  // the App has ended: nobody is left to record or hear the outcome
    wd_exec(*run->app,
            "UPDATE webhook_deliveries SET status = ?1, status_code = ?2, response_body = ?3, attempts = ?4, completed_at = "
            "datetime('now') WHERE id = ?5",
            [&](db::Statement& s) -> Result<void> {
                TRY_VOID(s.bind_text(1, success ? "success" : "failed"));
                TRY_VOID(s.bind_int64(2, run->status));
                TRY_VOID(s.bind_text(3, run->body));
                TRY_VOID(s.bind_int64(4, run->attempt));
                return s.bind_text(5, run->id);
            });
    run->app->emit("webhook-delivery", json{{"delivery_id", run->id},
                                            {"event", run->event},
                                            {"status", success ? "success" : "failed"},
                                            {"status_code", run->status},
                                            {"webhook_id", run->hook.id}});
    if (run->done) run->done({run->id, success, run->status, run->body});
}

void wd_attempt(const std::shared_ptr<DeliveryRun>& run) {
    run->attempt += 1;
    bool success = false;
    if (!wd_web_url(run->hook.url)) {
        // Only web addresses are delivered to: a file or another scheme must never be reached.
        run->status = 0;
        run->body = fmt::format("Connection error: builder error: unsupported URL scheme in '{}'", run->hook.url);
    } else if (auto bad = wd_bad_header(run->hook.headers)) {
        run->status = 0;
        run->body = "Connection error: builder error: " + *bad;
    } else {
        shell::http_exchange::Request request;
        request.method = "POST";
        request.url = run->hook.url;
        request.json_body = run->payload;
        request.time_limit = std::chrono::duration_cast<rt::Duration>(ATTEMPT_TIME_LIMIT);
        // Only the start of the reply is kept: the rest is never read into memory.
        request.body_limit = RESPONSE_BODY_MAX_BYTES;
        // The secret and the hook's own headers are for the address the user gave: a redirect
        // is the receiver's answer, never a second delivery elsewhere.
        request.follow_redirects = false;
        request.headers = {{"Content-Type", "application/json"},
                           {"X-QIR-Event", run->event},
                           {"X-QIR-Delivery", run->id},
                           {"User-Agent", USER_AGENT}};
        if (!run->hook.secret.empty()) request.headers.emplace_back("X-QIR-Secret", run->hook.secret);
        for (const auto& [name, value] : run->hook.headers) request.headers.emplace_back(name, value);
        auto reply = shell::http_exchange::send(request);
        if (!reply) {
            run->status = 0;
            run->body = "Connection error: " + reply.error();
        } else {
            run->status = reply->status;
            run->body = shell::http_exchange::body_text(*reply);
            success = reply->success();
        }
    }
    if (success) return wd_finish(run, true);
    const bool last = run->attempt >= static_cast<int>(std::size(RETRY_DELAYS));
    // The next attempt is scheduled before the row says "retrying", so whoever sees that
    // state and moves the clock on finds the attempt already waiting.
    auto hold = run->life->hold();
    if (!hold) return;  // the App has ended: no retry, nothing recorded
    if (!last) rt::run_after(std::chrono::seconds(RETRY_DELAYS[run->attempt]), [run](std::stop_token) { wd_attempt(run); });
    wd_exec(*run->app, "UPDATE webhook_deliveries SET attempts = ?1, status = 'retrying' WHERE id = ?2",
            [&](db::Statement& s) -> Result<void> {
                TRY_VOID(s.bind_int64(1, run->attempt));
                return s.bind_text(2, run->id);
            });
    hold.reset();
    if (last) wd_finish(run, false);
}


// The delivery's row, written while the caller holds the App; the attempts follow.
std::shared_ptr<DeliveryRun> begin_delivery(shell::App& app, const Webhook& hook, const std::string& event, const json& payload,
                                            std::function<void(const DeliveryOutcome&)> done) {
    auto run = std::make_shared<DeliveryRun>();
    run->app = &app;
    run->life = app.life();
    run->hook = hook;
    run->event = event;
    run->payload = payload.dump();
    run->id = util::uuid_v4();
    run->done = std::move(done);
    wd_exec(app,
            "INSERT INTO webhook_deliveries (id, webhook_id, event, direction, payload, status, attempts, created_at) VALUES (?1, ?2, "
            "?3, ?4, ?5, 'pending', 0, ?6)",
            [&](db::Statement& s) -> Result<void> {
                TRY_VOID(s.bind_text(1, run->id));
                TRY_VOID(s.bind_text(2, hook.id));
                TRY_VOID(s.bind_text(3, event));
                TRY_VOID(s.bind_text(4, "outgoing"));
                TRY_VOID(s.bind_text(5, run->payload));
                return s.bind_text(6, rt::now_text());
            });
    if (auto state = db::try_db_state(app)) trim_deliveries(state->lock(), hook.id);
    return run;
}

}  // namespace

void deliver(shell::App& app, const Webhook& hook, const std::string& event, const json& payload,
             std::function<void(const DeliveryOutcome&)> done) {
    wd_attempt(begin_delivery(app, hook, event, payload, std::move(done)));
}

void fire_event(shell::App& app, const std::string& event, const json& payload) {
    std::vector<Webhook> chosen;
    {
        auto state = db::try_db_state(app);
        if (!state) return;
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn,
                                           "SELECT id, name, direction, url, secret, events, headers, enabled, created_at, updated_at "
                                           "FROM webhooks WHERE enabled = 1 AND direction = 'outgoing'");
        if (!stmt) return;
        while (true) {
            auto row = stmt->step();
            if (!row || !*row) break;
            auto hook = webhook_from_row(*stmt);
            if (!hook) continue;
            if (std::any_of(hook->events.begin(), hook->events.end(), [&](const std::string& e) { return e == event || e == "*"; }))
                chosen.push_back(std::move(*hook));
        }
    }
    for (auto& hook : chosen)
        rt::spawn([&app, life = app.life(), hook = std::move(hook), event, payload] {
            std::shared_ptr<DeliveryRun> run;
            if (auto hold = life->hold()) run = begin_delivery(app, hook, event, payload, {});
            if (run) wd_attempt(run);
        });
}

Result<std::string> webhook_test(shell::App& app, const std::string& id) {
    Webhook hook;
    {
        auto state = db::try_db_state(app);
        if (!state) return fail("Webhook not found");
        auto conn = state->lock();
        auto read = get_webhook(conn, id);
        if (!read) return fail("Webhook not found");
        hook = std::move(*read);
    }
    if (hook.direction != "outgoing") return fail("Can only test outgoing webhooks");
    const json payload = {{"data", {{"webhook_id", hook.id}, {"webhook_name", hook.name}}},
                          {"event", "test"},
                          {"message", "This is a test webhook delivery from QIR Desktop."},
                          {"source", "QIR Desktop"},
                          {"timestamp", rt::now_text()}};
    auto ended = std::make_shared<std::promise<DeliveryOutcome>>();
    auto outcome = ended->get_future();
    deliver(app, hook, "test", payload, [ended](const DeliveryOutcome& o) { ended->set_value(o); });
    const auto result = outcome.get();
    if (result.success) return std::string("Test webhook sent");
    log::warn(WD_LOG, "Test delivery to webhook {} failed", hook.id);
    if (result.status_code == 0) return fail(result.body);
    return fail(fmt::format("Test webhook failed with HTTP status {}", result.status_code));
}

}  // namespace qir::webhooks
