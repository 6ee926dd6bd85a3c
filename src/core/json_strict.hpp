#pragma once
// Stored JSON records that must not list a member twice. nlohmann keeps the last of two equal
// keys silently, so a second "sha256" or "id" could override the one a reviewer saw; this
// walks the text first and says whether any record repeats a member.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qir::json_strict {

// One container open at the moment a member name is read, outermost first: an object with
// the name of its member being read (the innermost one's is the name just met), or an array
// with the position of its element being read.
struct Level {
    bool object = false;
    std::string key;
    std::size_t index = 0;
};

// Whether the innermost open object (the last level) is a record whose members must be unique.
using IsRecord = bool (*)(std::span<const Level> open);

// True when `text` is one JSON value and no object that `is_record` accepts lists a member twice.
bool members_unique(std::string_view text, IsRecord is_record);

// The name of the first member that an object `is_record` accepts lists twice; none when no
// record repeats a member, and when `text` is not one JSON value.
std::optional<std::string> repeated_member(std::string_view text, IsRecord is_record);

// Each member that an object `is_record` accepts lists twice, as the text is read: the open
// levels at that moment (the record last) and the member's name. In a text that is not one
// JSON value, only the repeats before its fault are met.
using OnRepeat = std::function<void(std::span<const Level> at, const std::string& name)>;
void each_repeat(std::string_view text, IsRecord is_record, const OnRepeat& on_repeat);

// Whether no object of `text` lists a member twice, where `parsed` is `text` already parsed:
// one pass over the text's bytes, comparing its member count with the parsed value's.
bool no_member_repeated(std::string_view text, const nlohmann::json& parsed);

// The name of the first member that any object of `text` lists twice, where `parsed` is
// `text` already parsed (which kept one of the two). Costs one pass over the text's bytes
// when no member repeats: the text's member count is compared with the parsed value's first.
std::optional<std::string> repeated_member_in(std::string_view text, const nlohmann::json& parsed);

}  // namespace qir::json_strict
