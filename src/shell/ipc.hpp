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
#include <type_traits>
#include <variant>
#include <vector>

namespace qir::shell {

class App;

// Raw bytes sent instead of a JSON body; no named argument accepts them.
struct BytesPayload {
    std::string bytes;
};
using Payload = std::variant<nlohmann::json, BytesPayload>;

// A reply already written as JSON text, sent as it stands (a body whose reply carries a large
// text writes it once, in place, instead of building a value that is then written again).
struct WrittenJson {
    std::string text;
};
// `value` written as a reply, or the sentence a reply gives for a value holding text that is
// not valid UTF-8 (the one thing the writer refuses).
Result<WrittenJson> written(const nlohmann::ordered_json& value);

// The pending answer of one call: resolved with a JSON value or rejected with a JSON
// string, exactly once; later answers are ignored.
class Reply {
public:
    using Sink = std::function<void(bool resolved, std::string json_text)>;
    explicit Reply(Sink sink) : m_sink(std::move(sink)) {}

    void resolve(const nlohmann::json& value);
    void resolve(const nlohmann::ordered_json& value);
    void resolve(WrittenJson written);
    void reject(std::string_view message);
    // Rejects with a JSON value of the body's own (a record the interface reads by member).
    void reject_value(const nlohmann::ordered_json& value);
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
void respond(Reply& reply, const std::expected<nlohmann::ordered_json, nlohmann::ordered_json>& result);
void respond(Reply& reply, Result<WrittenJson>&& result);

// How the argument readers name what an argument must be.
namespace args_detail {

enum class Form { Any, Text, Flag, Signed, Unsigned, Float, Sequence, Other };

struct Expected {
    Form form = Form::Other;
    int bits = 0;
};

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
constexpr Expected expected_form() {
    if constexpr (std::is_same_v<T, nlohmann::json>) return {Form::Any, 0};
    else if constexpr (std::is_same_v<T, std::string>) return {Form::Text, 0};
    else if constexpr (std::is_same_v<T, bool>) return {Form::Flag, 0};
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return {Form::Signed, int(sizeof(T) * 8)};
    else if constexpr (std::is_integral_v<T>) return {Form::Unsigned, int(sizeof(T) * 8)};
    else if constexpr (std::is_floating_point_v<T>) return {Form::Float, int(sizeof(T) * 8)};
    else if constexpr (IsVector<T>::value) return {Form::Sequence, 0};
    else return {Form::Other, 0};
}

// The reader's reason when `value` does not have the expected form; nothing when it has.
std::optional<std::string> mismatch(const nlohmann::json& value, Expected expected);
// The reason for a value that the library could not convert to a record.
std::string not_in_form(const nlohmann::json& value);

}  // namespace args_detail

class Args {
public:
    // The payload must outlive the reader; the command name is copied. Given a payload it may
    // change, the reader can move a text out of it (take_text).
    Args(std::string command, const Payload& payload) : m_command(std::move(command)), m_payload(payload) {}
    Args(std::string command, Payload& payload) : m_command(std::move(command)), m_payload(payload), m_movable(&payload) {}
    Args(std::string command, Payload&& payload) = delete;

    // A required argument; fails with the "invalid args" text naming key and command.
    template <class T>
    Result<T> get(std::string_view key) const {
        auto member = TRY(find(key, /*required=*/true));
        return decode<T>(key, **member);
    }

    // An optional argument: absent when missing or null.
    template <class T>
    Result<std::optional<T>> opt(std::string_view key) const {
        auto member = TRY(find(key, /*required=*/false));
        if (!member || (*member)->is_null()) return std::optional<T>{};
        return TRY(decode<T>(key, **member));
    }

    Result<std::string> text(std::string_view key) const { return get<std::string>(key); }
    // The same text, moved out of the payload when the reader may change it (the payload then
    // holds an empty text there), so a large argument is never copied; copied otherwise.
    Result<std::string> take_text(std::string_view key) const;

    // A required argument of any JSON form, read in place: a nested argument is never copied.
    Result<const nlohmann::json*> value(std::string_view key) const {
        auto member = TRY(find(key, /*required=*/true));
        return *member;
    }
    // The same for an optional argument: nullptr when it is missing or null.
    Result<const nlohmann::json*> opt_value(std::string_view key) const {
        auto member = TRY(find(key, /*required=*/false));
        if (!member || (*member)->is_null()) return nullptr;
        return *member;
    }

    const std::string& command() const { return m_command; }
    // The "invalid args" text naming key and command, for a record that a body reads itself.
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    // The member, nothing for an absent optional one, or the rejection.
    Result<std::optional<const nlohmann::json*>> find(std::string_view key, bool required) const;

    // The reasons are the readers' own sentences: the library's messages name its internals.
    template <class T>
    Result<T> decode(std::string_view key, const nlohmann::json& value) const {
        constexpr auto expected = args_detail::expected_form<T>();
        if (auto reason = args_detail::mismatch(value, expected)) return fail(invalid(key, *reason));
        if constexpr (args_detail::IsVector<T>::value) {
            constexpr auto element = args_detail::expected_form<typename T::value_type>();
            for (const auto& item : value)
                if (auto reason = args_detail::mismatch(item, element)) return fail(invalid(key, *reason));
        }
        try {
            return value.get<T>();
        } catch (const nlohmann::json::exception&) {
            return fail(invalid(key, args_detail::not_in_form(value)));
        }
    }

    std::string m_command;
    const Payload& m_payload;
    Payload* m_movable = nullptr;  // the same payload, when the reader may change it
};

}  // namespace qir::shell
