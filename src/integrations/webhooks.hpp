#pragma once
// Webhooks both ways: the stored hooks and their delivery log, outgoing deliveries of the
// application's events, and the inbound listener's shared state.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

struct sqlite3;

namespace qir::db {
class Statement;
}

namespace qir::shell {
class App;
}

namespace qir::webhooks {

// ---- the store ----

struct Webhook {
    std::string id;
    std::string name;
    std::string direction;  // "outgoing" or "incoming"
    std::string url;
    std::string secret;
    std::vector<std::string> events;  // "*" is every event
    std::map<std::string, std::string> headers;
    bool enabled = true;
    std::string created_at;
    std::string updated_at;
};

struct WebhookDelivery {
    std::string id;
    std::string webhook_id;
    std::string event;
    std::string direction;
    std::string payload;
    std::string status;  // "pending", "retrying", "success", "failed"
    std::optional<std::int32_t> status_code;
    std::optional<std::string> response_body;
    std::int32_t attempts = 0;
    std::string created_at;
    std::optional<std::string> completed_at;
};

struct CatalogEvent {
    const char* id;
    const char* description;
};
extern const CatalogEvent EVENT_CATALOG[8];

struct NewWebhook {
    std::string name, direction, url;
    std::vector<std::string> events;
    std::map<std::string, std::string> headers;
};
// The delivery log keeps this many rows per webhook, newest first; older ones are removed as
// new ones are written, so a flood of calls cannot fill the disk.
inline constexpr std::size_t DELIVERIES_KEPT = 200;
inline constexpr std::int32_t DELIVERIES_DEFAULT_LIMIT = 50;

// ---- outgoing deliveries ----

// The waits before the four attempts of one delivery, in seconds.
inline constexpr int RETRY_DELAYS[4] = {0, 5, 15, 45};
// Bounds one attempt so a peer that never answers cannot hold its delivery for ever.
inline constexpr std::chrono::seconds ATTEMPT_TIME_LIMIT{30};
inline constexpr std::size_t RESPONSE_BODY_MAX_CHARS = 4096;
// The bytes of a reply read at most: enough for RESPONSE_BODY_MAX_CHARS characters of UTF-8.
inline constexpr std::size_t RESPONSE_BODY_MAX_BYTES = 4 * RESPONSE_BODY_MAX_CHARS;

struct DeliveryOutcome {
    std::string delivery_id;
    bool success = false;
    long status_code = 0;
    std::string body;  // the last attempt's body or error text, as stored
};

// One whole delivery: the log row, up to four attempts with the waits above measured on the
// injectable clock, the final row and "webhook-delivery". `done` is called when it has ended.
void deliver(shell::App& app, const Webhook& hook, const std::string& event, const nlohmann::json& payload,
             std::function<void(const DeliveryOutcome&)> done = {});

// ---- the inbound listener ----

struct InboundListener {
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::stop_source> stop;  // asks the listener task to end
};
// Registered not running, without a port or a stop signal.
struct WebhookState : Locked<InboundListener> {};

}  // namespace qir::webhooks
