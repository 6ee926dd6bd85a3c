#pragma once
// The text members of JSON objects, read one way wherever a record, a reply or a tool's
// arguments are taken apart: a member that is missing and one that holds another kind of
// value are both "no text", and a value that is no object has no members.
//
// Records that must be read strictly (a peer's replies, a document compiled into the program)
// go through parse_strict and Record instead: a required member that is missing, a member of
// the wrong type, or a member listed twice makes the record unreadable, and the message names
// the fault and where it is ("missing field `models[1].size`").
#include "core/json_strict.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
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

// ---- strict records ----

// The value of `text`: fails with the reader's message when it is not one JSON value (it
// names the line and column), with json_depth's sentence when it is nested too deep, and with
// "duplicate field `name`" when an object that `is_record` accepts lists a member twice.
Result<nlohmann::json> parse_strict(std::string_view text, json_strict::IsRecord is_record);

// The members of one record, read by name. `path` names the record in the messages ("" for
// the outermost one). The value must outlive the reader.
class Record {
public:
    // Fails with "invalid type: <kind>, expected an object" when the value is no object.
    static Result<Record> of(const nlohmann::json& value, std::string path = {});

    // The member's name as messages show it: "path.member".
    std::string name(std::string_view member) const;
    // The member, or null when it is absent or JSON null.
    const nlohmann::json* optional(std::string_view member) const;
    // The member, which must be there: "missing field `…`" otherwise.
    Result<const nlohmann::json*> required(std::string_view member) const;
    // "invalid type: <kind>, expected <expected> for `…`".
    Error wrong(std::string_view member, const nlohmann::json& value, std::string_view expected) const;

    Result<std::string> text(std::string_view member) const;
    // Absent or null: none.
    Result<std::optional<std::string>> optional_text(std::string_view member) const;
    Result<bool> boolean(std::string_view member) const;
    Result<std::uint64_t> unsigned_number(std::string_view member) const;
    // A required array.
    Result<const nlohmann::json*> array(std::string_view member) const;

private:
    Record(const nlohmann::json& object, std::string path) : m_object(&object), m_path(std::move(path)) {}
    const nlohmann::json* m_object;
    std::string m_path;
};

}  // namespace qir::json_member
