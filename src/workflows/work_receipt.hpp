#pragma once
// Work receipts: a signed statement that a workflow run of a pack procedure ended with a
// given status and step history. The public key a receipt carries lets others check it;
// this device accepts a receipt only when it verifies under this device's own key.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}

namespace qir::work_receipt {

inline constexpr std::string_view RECEIPT_SIGNER = "QIR (this device)";

struct WorkReceipt {
    std::string run_id;
    std::string pack_id;
    std::string procedure_id;
    std::string status;
    std::uint64_t step_count = 0;  // elements of steps_json when it is a JSON array, else 0
    std::string finished_at;
    std::string output_hash;  // SHA-256 of steps_json, lowercase hex
    std::string signature;    // Ed25519 over the receipt text, lowercase hex
    std::string public_key;   // the signer's Ed25519 key, lowercase hex
    std::string signer;
};

// The receipt as a JSON object with its members in the field order above.
nlohmann::ordered_json receipt_json(const WorkReceipt& receipt);

// Body of "get_run_receipt" {runId}: builds and signs the receipt of a recorded run; reads
// the database only, writes nothing.
Result<nlohmann::json> get_run_receipt(shell::App& app, const shell::Args& args);
// Body of "verify_run_receipt" {receipt}: true when the receipt names this device's key and
// its signature holds for its fields under that key; false otherwise (also for undecodable
// hex, and before this device has a key). Fails only when the vault cannot be read.
Result<nlohmann::json> verify_run_receipt(shell::App& app, const shell::Args& args);

}  // namespace qir::work_receipt
