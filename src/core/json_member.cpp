#include "core/json_member.hpp"

#include "core/json_depth.hpp"
#include "core/json_reader.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::json_member {
namespace {

constexpr const char* MISSING = "missing field `{}`";
constexpr const char* NOT_TEXT = "invalid type: {}, expected a string for `{}`";
constexpr const char* WRONG_TYPE = "invalid type: {}, expected {} for `{}`";
constexpr const char* NOT_AN_OBJECT = "invalid type: {}, expected an object{}";
constexpr const char* REPEATED = "duplicate field `{}`";

}  // namespace

std::optional<std::string> text(const nlohmann::json& object, std::string_view name) {
    // find() answers end() for a value that is no object.
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) return fail(fmt::format(MISSING, name));
    if (!it->is_string()) return fail(fmt::format(NOT_TEXT, it->type_name(), name));
    return it->get<std::string>();
}

Result<nlohmann::json> parse_strict(std::string_view text, json_strict::IsRecord is_record) {
    // One pass reads the grammar, the depth and repeated members together. The library reads
    // the text again only for its message about a fault, and for the value when a member is
    // repeated where the records allow it (the one pass then leaves long texts out).
    std::string owned(text);
    nlohmann::json value;
    const json_reader::Read read = json_reader::read(owned, value);
    if (read.status == json_reader::Status::TooDeep) return fail(std::string(json_depth::TOO_DEEP));
    if (read.status == json_reader::Status::NotJson) return json_depth::parse_checked(text);
    if (!read.repeated) return value;
    if (auto repeated = json_strict::repeated_member(text, is_record)) return fail(fmt::format(REPEATED, *repeated));
    return json_depth::parse_checked(text);
}

Result<Record> Record::of(const nlohmann::json& value, std::string path) {
    if (!value.is_object()) return fail(fmt::format(NOT_AN_OBJECT, value.type_name(), path.empty() ? "" : " for `" + path + "`"));
    return Record(value, std::move(path));
}

std::string Record::name(std::string_view member) const {
    return m_path.empty() ? std::string(member) : m_path + "." + std::string(member);
}

const nlohmann::json* Record::optional(std::string_view member) const {
    auto it = m_object->find(member);
    return it == m_object->end() || it->is_null() ? nullptr : &*it;
}

Result<const nlohmann::json*> Record::required(std::string_view member) const {
    auto it = m_object->find(member);
    if (it == m_object->end()) return fail(fmt::format(MISSING, name(member)));
    return &*it;
}

Error Record::wrong(std::string_view member, const nlohmann::json& value, std::string_view expected) const {
    return fail(fmt::format(WRONG_TYPE, value.type_name(), expected, name(member)));
}

Result<std::string> Record::text(std::string_view member) const {
    const nlohmann::json* value = TRY(required(member));
    if (!value->is_string()) return wrong(member, *value, "a string");
    return value->get<std::string>();
}

Result<std::optional<std::string>> Record::optional_text(std::string_view member) const {
    const nlohmann::json* value = optional(member);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return wrong(member, *value, "a string");
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> Record::boolean(std::string_view member) const {
    const nlohmann::json* value = TRY(required(member));
    if (!value->is_boolean()) return wrong(member, *value, "a boolean");
    return value->get<bool>();
}

Result<std::uint64_t> Record::unsigned_number(std::string_view member) const {
    const nlohmann::json* value = TRY(required(member));
    // nlohmann reads a negative number as signed and a fraction as a float: neither is a size.
    if (!value->is_number_unsigned()) return wrong(member, *value, "an unsigned 64-bit integer");
    return value->get<std::uint64_t>();
}

Result<const nlohmann::json*> Record::array(std::string_view member) const {
    const nlohmann::json* value = TRY(required(member));
    if (!value->is_array()) return wrong(member, *value, "a sequence");
    return value;
}

}  // namespace qir::json_member
