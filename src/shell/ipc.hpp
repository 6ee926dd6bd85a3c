#pragma once
// One call from the interface, its pending reply, and the argument readers that every
// command entry uses. The readers' rejection texts are part of the bridge's contract.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qir::shell {

class App;

// Raw bytes sent instead of a JSON body; no named argument accepts them.
struct BytesPayload {
    std::string bytes;
};
using Payload = std::variant<nlohmann::json, BytesPayload>;

// The pending answer of one call: resolved with a JSON value or rejected with a JSON
// string, exactly once; later answers are ignored.
class Reply {
public:
    using Sink = std::function<void(bool resolved, std::string json_text)>;
    explicit Reply(Sink sink) : m_sink(std::move(sink)) {}

    void resolve(const nlohmann::json& value);
    void resolve(const nlohmann::ordered_json& value);
    void reject(std::string_view message);
    bool answered() const { return m_answered.load(); }

private:
    template <class Json>
    void resolve_json(const Json& value);
    void deliver(bool resolved, std::string json_text);
    Sink m_sink;
    std::atomic<bool> m_answered{false};
};

struct CommandCall {
    std::string command;
    Payload payload;
    App* app = nullptr;  // the calling window's application
    std::shared_ptr<Reply> reply;
};

// Answers a body's result: a value resolves, a failure text rejects.
void respond(Reply& reply, const Result<nlohmann::json>& result);
void respond(Reply& reply, const Result<nlohmann::ordered_json>& result);

class Args {
public:
    // The payload must outlive the reader; the command name is copied.
    Args(std::string command, const Payload& payload) : m_command(std::move(command)), m_payload(payload) {}
    Args(std::string command, Payload&& payload) = delete;

    // A required argument; fails with the "invalid args" text naming key and command.
    template <class T>
    Result<T> get(std::string_view key) const {
        auto member = TRY(find(key, /*required=*/true));
        return decode<T>(key, *member);
    }

    // An optional argument: absent when missing or null.
    template <class T>
    Result<std::optional<T>> opt(std::string_view key) const {
        auto member = TRY(find(key, /*required=*/false));
        if (!member || (*member)->is_null()) return std::optional<T>{};
        return TRY(decode<T>(key, *member));
    }

    Result<std::string> text(std::string_view key) const { return get<std::string>(key); }

    const std::string& command() const { return m_command; }

private:
    // The member, nothing for an absent optional one, or the rejection.
    Result<std::optional<const nlohmann::json*>> find(std::string_view key, bool required) const;
    std::string invalid(std::string_view key, std::string_view reason) const;

    template <class T>
    Result<T> decode(std::string_view key, const nlohmann::json* value) const {
        try {
            return value->get<T>();
        } catch (const nlohmann::json::exception& e) {
            return fail(invalid(key, e.what()));
        }
    }

    std::string m_command;
    const Payload& m_payload;
};

}  // namespace qir::shell
