#include "mcp/mcp_wire.hpp"

#include "core/log.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <poll.h>
#include <unistd.h>

namespace qir::mcp {

using nlohmann::json;

namespace {

constexpr const char* DIFFERENT_REQUEST = "The MCP server answered a different request (id {}) instead of request {}.";
constexpr const char* ANSWERED = "[mcp] answered {} from the server while waiting for the reply to request {}";
constexpr const char* SKIPPED = "[mcp] skipped {} from the server while waiting for the reply to request {}";
constexpr const char* STALE = "[mcp] dropped a stale reply (id {}) while waiting for request {}";

}  // namespace

std::string timeout_text(long long seconds) { return fmt::format("{} ({}s)", TIMEOUT_TEXT, seconds); }

json request(std::uint64_t id, std::string_view method, const json& params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

json notification(std::string_view method, const json& params) { return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}; }

json initialize_params() {
    return {{"protocolVersion", PROTOCOL_VERSION}, {"capabilities", json::object()}, {"clientInfo", {{"name", "qir-desktop"}, {"version", "0.1.0"}}}};
}

bool reply_id_matches(const json& reply, std::uint64_t id) {
    if (!reply.is_object()) return false;
    auto it = reply.find("id");
    if (it == reply.end()) return false;
    const json& value = *it;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == id;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) == id;
    if (value.is_number_float()) {
        double d = value.get<double>();
        return d >= 0 && std::isfinite(d) && std::floor(d) == d && d == static_cast<double>(id) && d < 18446744073709551616.0 &&
               static_cast<std::uint64_t>(d) == id;
    }
    if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        if (text.empty()) return false;
        std::uint64_t parsed = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            if (parsed > (UINT64_MAX - digit) / 10) return false;
            parsed = parsed * 10 + digit;
        }
        return parsed == id;
    }
    return false;
}

Result<json> check_reply_id(json reply, std::uint64_t id) {
    if (reply.is_object()) {
        auto it = reply.find("id");
        if (it != reply.end() && !it->is_null() && !reply_id_matches(reply, id))
            return fail(fmt::format(DIFFERENT_REQUEST, it->dump(-1, ' ', false, json::error_handler_t::replace), id));
    }
    return reply;
}

Sorted sort_incoming(const json& message, std::uint64_t awaited) {
    Sorted sorted;
    if (!message.is_object()) return sorted;
    auto method = message.find("method");
    auto id = message.find("id");
    bool has_id = id != message.end() && !id->is_null();
    if (method != message.end() && method->is_string()) {
        sorted.method = method->get<std::string>();
        if (has_id) {
            sorted.kind = Incoming::ServerRequest;
            json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
            if (sorted.method == "ping") answer["result"] = json::object();
            else answer["error"] = {{"code", -32601}, {"message", fmt::format("Method not found: {}", sorted.method)}};
            sorted.answer = std::make_shared<json>(std::move(answer));
        } else {
            sorted.kind = Incoming::Notification;
        }
        return sorted;
    }
    if (id == message.end()) return sorted;
    if (has_id) {
        sorted.kind = reply_id_matches(message, awaited) ? Incoming::Reply : Incoming::Stale;
        return sorted;
    }
    if (message.contains("error")) sorted.kind = Incoming::Reply;
    return sorted;
}

void log_incoming(const Sorted& sorted, const json& message, std::uint64_t awaited) {
    switch (sorted.kind) {
        case Incoming::ServerRequest: log::info(LOG_TARGET, ANSWERED, sorted.method, awaited); break;
        case Incoming::Notification: log::info(LOG_TARGET, SKIPPED, sorted.method, awaited); break;
        case Incoming::Stale:
            log::warn(LOG_TARGET, STALE, message.at("id").dump(-1, ' ', false, json::error_handler_t::replace), awaited);
            break;
        default: break;
    }
}

void Deadline::Wake::operator()() const { rt::wake_descriptor(fd); }

Deadline::Deadline(rt::Duration limit, std::stop_token stop)
    : m_limit(limit),
      m_due(limit == rt::Duration::max() ? rt::SteadyTime::max() : rt::clock().steady_now() + limit),
      m_stop(std::move(stop)),
      m_wake(rt::clock_wake_descriptor()) {
    if (m_stop.stop_possible()) m_on_stop.emplace(m_stop, Wake{m_wake});
}

bool Deadline::expired() const { return m_due != rt::SteadyTime::max() && rt::clock().steady_now() >= m_due; }
bool Deadline::stopped() const { return m_stop.stop_requested(); }
int Deadline::poll_limit() const { return rt::poll_limit_until(m_due); }
void Deadline::clear_wake() const { rt::clear_wake_descriptor(m_wake); }

Deadline::Wait Deadline::wait(int fd, short events) const {
    while (true) {
        if (stopped()) return Wait::Stopped;
        if (expired()) return Wait::Expired;
        pollfd entries[2] = {{fd, events, 0}, {m_wake, POLLIN, 0}};
        int ready = ::poll(entries, 2, poll_limit());
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        if (entries[0].revents != 0) return Wait::Ready;
        // The limit passed, the clock moved or a stop came: the loop looks again.
        if (entries[1].revents != 0) clear_wake();
    }
}

}  // namespace qir::mcp
