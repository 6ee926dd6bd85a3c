#include "integrations/webhook_inbound.hpp"

#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "integrations/webhooks.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "workflows/automations.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::webhooks {
namespace {

using nlohmann::json;

InboundReply wi_plain(std::string status_line) { return {std::move(status_line) + "\r\nContent-Length: 0\r\n\r\n", ""}; }

InboundReply wi_json(std::string_view status_line, std::string body) {
    return {fmt::format("{}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: {}\r\n\r\n", status_line,
                        body.size()),
            std::move(body)};
}

}  // namespace

bool secrets_equal(std::string_view presented, std::string_view stored) {
    unsigned char diff = presented.size() == stored.size() ? 0 : 1;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        diff |= p ^ static_cast<unsigned char>(stored[i]);
    }
    return diff == 0;
}

std::optional<std::size_t> inbound_content_length(std::string_view head) {
    std::size_t pos = 0;
    std::optional<std::size_t> length = 0;
    while (pos < head.size()) {
        auto end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() >= 15 && text::ascii_lower(line.substr(0, 15)) == "content-length:") {
            auto value = util::trim_ascii(line.substr(15));
            auto n = text::parse_unsigned(value, text::Plus::Refused);
            if (!n) return std::nullopt;
            length = static_cast<std::size_t>(*n);
        }
    }
    return length;
}

bool inbound_has_transfer_encoding(std::string_view head) {
    for (std::size_t pos = 0; pos < head.size();) {
        auto end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() >= 18 && text::ascii_lower(line.substr(0, 18)) == "transfer-encoding:") return true;
    }
    return false;
}

InboundReply serve_inbound(shell::App& app, std::string_view raw) {
    const std::string text = unicode::lossy_utf8(raw);
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos <= text.size();) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) {
            lines.emplace_back(std::string_view(text).substr(pos));
            break;
        }
        lines.emplace_back(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<std::string> words;
    {
        std::string word;
        for (char c : lines.empty() ? std::string_view() : lines.front()) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!word.empty()) words.push_back(std::exchange(word, {}));
            } else {
                word += c;
            }
        }
        if (!word.empty()) words.push_back(word);
    }
    if (words.size() < 2 || (words[0] != "OPTIONS" && words[0] != "POST")) return wi_plain("HTTP/1.1 405 Method Not Allowed");
    if (words[0] == "OPTIONS")
        return {"HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
                "Access-Control-Allow-Headers: Content-Type, X-Webhook-Secret, Authorization\r\nContent-Length: 0\r\n\r\n",
                ""};
    constexpr std::string_view PREFIX = "/webhook/";
    std::string_view id = words[1];
    if (!id.starts_with(PREFIX)) return wi_plain("HTTP/1.1 404 Not Found");
    while (id.starts_with(PREFIX)) id.remove_prefix(PREFIX.size());
    while (id.ends_with('/')) id.remove_suffix(1);

    std::string presented;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty() || lines[i] == "\r") break;
        const std::string lower = text::ascii_lower(lines[i]);
        if (lower.starts_with("x-webhook-secret:"))
            presented = util::trim_ascii(lines[i].substr(lines[i].find(':') + 1));
        else if (lower.starts_with("authorization: bearer "))
            presented = util::trim_ascii(lines[i].substr(22));
    }
    const auto blank = text.find("\r\n\r\n");
    const std::string body = blank == std::string::npos ? std::string() : text.substr(blank + 4);

    std::optional<Webhook> hook;
    if (auto state = db::try_db_state(app)) {
        auto conn = state->lock();
        if (auto read = get_webhook(conn, std::string(id))) hook = std::move(*read);
    }
    if (!hook || hook->direction != "incoming" || !hook->enabled)
        return wi_json("HTTP/1.1 404 Not Found", R"({"error":"webhook not found"})");
    if (hook->secret.empty())
        return wi_json("HTTP/1.1 401 Unauthorized", R"({"error":"webhook has no secret configured; refusing to trigger"})");
    if (!secrets_equal(presented, hook->secret)) return wi_json("HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})");

    const std::string delivery_id = util::uuid_v4();
    const std::string now = rt::now_text();
    if (auto state = db::try_db_state(app)) {
        auto conn = state->lock();
        if (auto stmt = db::Statement::prepare(conn,
                                               "INSERT INTO webhook_deliveries (id, webhook_id, event, direction, payload, status, "
                                               "status_code, attempts, created_at, completed_at) VALUES (?1, ?2, 'incoming', 'incoming', "
                                               "?3, 'success', 200, 1, ?4, ?4)")) {
            if (stmt->bind_text(1, delivery_id) && stmt->bind_text(2, hook->id) && stmt->bind_text(3, body) && stmt->bind_text(4, now))
                (void)stmt->step();  // the call is accepted even when the log cannot take it
        }
        trim_deliveries(conn, hook->id);
    }
    json payload = json_depth::parse(body);
    if (payload.is_discarded()) payload = json{{"raw", body}};
    app.emit("webhook-received",
             json{{"delivery_id", delivery_id}, {"payload", payload}, {"webhook_id", hook->id}, {"webhook_name", hook->name}});
    if (auto engine = automations::automation_engine_state(app))
        automations::queue_events(*engine, {{"webhook_received", "webhook:" + hook->id, payload.dump()}});
    return wi_json("HTTP/1.1 200 OK", R"({"status":"received"})");
}

}  // namespace qir::webhooks
