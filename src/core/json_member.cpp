#include "core/json_member.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::json_member {
namespace {

constexpr const char* MISSING = "missing field `{}`";
constexpr const char* NOT_TEXT = "invalid type: {}, expected a string for `{}`";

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

}  // namespace qir::json_member
