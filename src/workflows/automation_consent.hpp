#pragma once
// The device owner's approval of what an automation may run unattended. An approval holds
// only for the definition it was given for: editing the automation withdraws it, deleting
// the automation removes it.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

struct sqlite3;

namespace qir::automations {
struct Automation;
}

namespace qir::automation_consent {

// The canonical text of a JSON value (the same text signed packs and receipts use): compact,
// members in ascending byte order of their keys, numbers as Python's json module writes them.
std::string canonical_json(const nlohmann::json& value);
// SHA-256 of the canonical text, 64 lowercase hexadecimal characters.
std::string canonical_sha256(const nlohmann::json& value);
// The automation's definition: id, name, description, site, trigger and actions. Switching it
// on or off, or running it, leaves this unchanged.
nlohmann::json definition_value(const automations::Automation& automation);
std::string definition_hash(const automations::Automation& automation);

// Marks the automation's active approval withdrawn, on a connection the caller holds locked;
// true when there was one. A withdrawn approval keeps the time it was first withdrawn.
Result<bool> revoke_consent(sqlite3* conn, const std::string& automation_id);
// Deletes the automation's approval row, withdrawn or not; true when there was one.
Result<bool> remove_consent(sqlite3* conn, const std::string& automation_id);

}  // namespace qir::automation_consent
