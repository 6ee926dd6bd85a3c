#pragma once
// The JSON forms of the pack records. Records are read by a strict reader of our own rather
// than through a generic document, because the format refuses repeated keys (which a
// generic reader silently collapses) and every failure must say where reading stopped.
#include "packs/skills.hpp"

namespace qir::skills {

// Readers take the whole text; a failure is the reader's description with its position.
Result<SkillPackManifest> parse_manifest(std::string_view text);
Result<Procedure> parse_procedure(std::string_view text);
// The text is a commands file {"commands": [...]}; the bare list is returned.
Result<std::vector<SkillCommand>> parse_commands(std::string_view text);
Result<SkillPackContent> parse_pack_content(std::string_view text);

// The pretty forms of the pack-folder files (two-space indentation, no final newline).
Result<std::string> manifest_to_json(const SkillPackManifest& manifest);
// The manifest's fields in declaration order, as the interface receives a listed pack.
Result<nlohmann::ordered_json> manifest_to_value(const SkillPackManifest& manifest);
// Appends the compact text that value is written as, built straight from the record (a listing
// of many packs writes no value first). False, and `out` as it was, when a text in it is not
// UTF-8 or its preset is not JSON: only the value's own writer says what is wrong.
bool append_manifest_text(std::string& out, const SkillPackManifest& manifest);
Result<std::string> procedure_to_json(const Procedure& procedure);
// The pretty form of {"commands": [...]}.
Result<std::string> commands_to_json(const std::vector<SkillCommand>& commands);
// The compact form of a whole pack (no whitespace, members in declaration order).
Result<std::string> serialize_pack_content(const SkillPackContent& content);
// A whole pack with its members in declaration order at every level, as the interface
// receives a loaded pack.
Result<nlohmann::ordered_json> pack_content_to_value(const SkillPackContent& content);
// The file form of a whole pack (the body of an unsigned ".qirpack" file): the same members,
// indented by two spaces.
Result<std::string> pack_file_text(const SkillPackContent& content);
// The pack as a generic JSON value: members of every object in byte order of their names
// (the `content` of a signed archive).
Result<nlohmann::json> pack_content_to_json(const SkillPackContent& content);

}  // namespace qir::skills
