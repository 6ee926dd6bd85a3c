#include "shell/ipc.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace qir::shell {
namespace {

// Said instead of the writer's own message, which names the library's internals.
constexpr std::string_view NOT_WRITABLE = "The answer could not be written as JSON: it holds text that is not valid UTF-8.";
// How much of a text argument a reason quotes.
constexpr std::size_t QUOTED_BYTES = 60;

}  // namespace

void Reply::deliver(bool resolved, std::string json_text) {
    if (m_answered.exchange(true)) return;
    if (m_sink) m_sink(resolved, std::move(json_text));
}

void Reply::resolve(const nlohmann::json& value) { resolve_json(value); }
void Reply::resolve(const nlohmann::ordered_json& value) { resolve_json(value); }

template <class Json>
void Reply::resolve_json(const Json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const typename Json::exception&) {
        // Text that is not UTF-8 is the one thing the writer refuses.
        reject(NOT_WRITABLE);
        return;
    }
    deliver(true, std::move(text));
}

void Reply::resolve(WrittenJson written) { deliver(true, std::move(written.text)); }

Result<WrittenJson> written(const nlohmann::ordered_json& value) {
    try {
        return WrittenJson{value.dump()};
    } catch (const nlohmann::ordered_json::exception&) {
        return fail(std::string(NOT_WRITABLE));
    }
}

void Reply::reject(std::string_view message) {
    deliver(false, nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject_value(const nlohmann::ordered_json& value) {
    deliver(false, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void respond(Reply& reply, const std::expected<nlohmann::ordered_json, nlohmann::ordered_json>& result) {
    if (result) reply.resolve(*result);
    else reply.reject_value(result.error());
}

void respond(Reply& reply, Result<WrittenJson>&& result) {
    if (result) reply.resolve(std::move(*result));
    else reply.reject(result.error());
}

void respond(Reply& reply, const Result<nlohmann::json>& result) {
    if (result) reply.resolve(*result);
    else reply.reject(result.error());
}

void respond(Reply& reply, const Result<nlohmann::ordered_json>& result) {
    if (result) reply.resolve(*result);
    else reply.reject(result.error());
}

namespace args_detail {
namespace {

std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Cut on a character boundary; the writer below replaces any invalid byte.
            std::size_t cut = std::min(text.size(), QUOTED_BYTES);
            while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            std::string shown = text.substr(0, cut);
            if (cut < text.size()) shown += "…";
            return "string " + nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "binary data";
    }
}

std::string expected_text(Expected expected) {
    switch (expected.form) {
        case Form::Text: return "a string";
        case Form::Flag: return "a boolean";
        case Form::Signed: return fmt::format("i{}", expected.bits);
        case Form::Unsigned: return fmt::format("u{}", expected.bits);
        case Form::Float: return fmt::format("f{}", expected.bits);
        case Form::Sequence: return "a sequence";
        default: return "a value of another form";
    }
}

std::string wrong_type(const nlohmann::json& value, Expected expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected_text(expected));
}

}  // namespace

std::optional<std::string> mismatch(const nlohmann::json& value, Expected expected) {
    switch (expected.form) {
        case Form::Any:
        case Form::Other: return std::nullopt;
        case Form::Text: return value.is_string() ? std::nullopt : std::optional(wrong_type(value, expected));
        case Form::Flag: return value.is_boolean() ? std::nullopt : std::optional(wrong_type(value, expected));
        case Form::Float: return value.is_number() ? std::nullopt : std::optional(wrong_type(value, expected));
        case Form::Sequence: return value.is_array() ? std::nullopt : std::optional(wrong_type(value, expected));
        case Form::Signed:
        case Form::Unsigned: {
            if (!value.is_number_integer()) return wrong_type(value, expected);
            // Whole numbers outside the argument's range are refused, never wrapped.
            const int bits = expected.bits;
            const std::uint64_t max_unsigned = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
            const std::int64_t max_signed = bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
            const std::int64_t min_signed = bits >= 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bits - 1));
            bool fits;
            if (value.is_number_unsigned()) {
                auto n = value.get<std::uint64_t>();
                fits = expected.form == Form::Signed ? n <= static_cast<std::uint64_t>(max_signed) : n <= max_unsigned;
            } else {
                auto n = value.get<std::int64_t>();
                fits = expected.form == Form::Signed ? (n >= min_signed && n <= max_signed)
                                                     : (n >= 0 && static_cast<std::uint64_t>(n) <= max_unsigned);
            }
            if (fits) return std::nullopt;
            return fmt::format("invalid value: {}, expected {}", describe(value), expected_text(expected));
        }
    }
    return std::nullopt;
}

std::string not_in_form(const nlohmann::json& value) {
    return fmt::format("invalid value: {}, expected the argument's record", describe(value));
}

}  // namespace args_detail

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

Result<std::string> Args::take_text(std::string_view key) const {
    auto member = TRY(find(key, /*required=*/true));
    auto* payload = m_movable ? std::get_if<nlohmann::json>(m_movable) : nullptr;
    if (!payload || !(*member)->is_string()) return decode<std::string>(key, **member);
    return std::exchange(payload->find(key)->get_ref<std::string&>(), std::string());
}

Result<std::optional<const nlohmann::json*>> Args::find(std::string_view key, bool required) const {
    if (std::holds_alternative<BytesPayload>(m_payload))
        return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    const auto& json = std::get<nlohmann::json>(m_payload);
    if (json.is_object()) {
        auto it = json.find(key);
        if (it != json.end()) return std::optional<const nlohmann::json*>(&*it);
    }
    if (required) return fail(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
    return std::optional<const nlohmann::json*>{};
}

}  // namespace qir::shell
