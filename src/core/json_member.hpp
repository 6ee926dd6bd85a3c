#pragma once
// The text members of JSON objects, read one way wherever a record, a reply or a tool's
// arguments are taken apart: a member that is missing and one that holds another kind of
// value are both "no text", and a value that is no object has no members.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qir::json_member {

// The member `name` when it is a text; nothing otherwise.
std::optional<std::string> text(const nlohmann::json& object, std::string_view name);

// The member `name`, which must be a text. Fails with "missing field `name`" or with
// "invalid type: <kind>, expected a string for `name`", the kind as JSON names it
// ("number", "null", "object"...).
Result<std::string> required_text(const nlohmann::json& object, std::string_view name);

}  // namespace qir::json_member
