#include "workflows/work_receipt.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/keystore.hpp"
#include "storage/signing.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace qir::work_receipt {
namespace {

// Opens the signed text and names its layout; the same label signs and checks, so a future
// layout gets a new label instead of silently changing what old signatures mean.
constexpr std::string_view RECEIPT_VERSION = "qir-rcpt/1";
static_assert(RECEIPT_VERSION.size() == 10);

constexpr std::string_view RUN_QUERY =
    "SELECT pack_id, procedure_id, status, steps_json, finished_at FROM workflow_runs WHERE run_id = ?1";
constexpr const char* RUN_COLUMNS[] = {"pack_id", "procedure_id", "status", "steps_json", "finished_at"};

// The seven signed members in the receipt's own order, after the label.
std::string receipt_text(const WorkReceipt& r) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", RECEIPT_VERSION, r.run_id, r.pack_id, r.procedure_id, r.status,
                       r.step_count, r.finished_at, r.output_hash);
}

// Receipts made by earlier builds were signed with the output hash before the finishing time,
// under the same label; they are still accepted when read back, and never made any more.
// Swapping the two values of a current receipt gives that same text, so the earlier order
// is taken only for an output hash that is one (a finishing time never is).
bool is_output_hash(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string earlier_receipt_text(const WorkReceipt& r) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", RECEIPT_VERSION, r.run_id, r.pack_id, r.procedure_id, r.status,
                       r.step_count, r.output_hash, r.finished_at);
}

// The run's five columns, or the database's description of why they cannot be read.
Result<std::array<std::string, 5>> read_run(sqlite3* conn, const std::string& run_id) {
    auto statement = TRY(db::Statement::prepare(conn, RUN_QUERY));
    TRY_VOID(statement.bind_text(1, run_id));
    if (!TRY(statement.step())) return fail("Query returned no rows");
    std::array<std::string, 5> columns;
    for (int i = 0; i < 5; ++i) {
        auto text = statement.column_text(i);
        if (!text) return fail(fmt::format("Invalid column type at index: {}, name: {} (text expected)", i, RUN_COLUMNS[i]));
        columns[i] = std::move(*text);
    }
    return columns;
}

}  // namespace

nlohmann::ordered_json receipt_json(const WorkReceipt& r) {
    nlohmann::ordered_json out;
    out["run_id"] = r.run_id;
    out["pack_id"] = r.pack_id;
    out["procedure_id"] = r.procedure_id;
    out["status"] = r.status;
    out["step_count"] = r.step_count;
    out["finished_at"] = r.finished_at;
    out["output_hash"] = r.output_hash;
    out["signature"] = r.signature;
    out["public_key"] = r.public_key;
    out["signer"] = r.signer;
    return out;
}

Result<nlohmann::json> get_run_receipt(shell::App& app, const shell::Args& args) {
    auto run_id = TRY(args.text("runId"));
    auto state = db::try_db_state(app);
    if (!state) return fail("The local database is not available.");
    std::array<std::string, 5> run;
    {
        auto conn = state->lock();  // held for the one query only
        auto read = read_run(conn, run_id);
        if (!read) return fail("Run not found: " + read.error());
        run = std::move(*read);
    }

    WorkReceipt receipt;
    receipt.run_id = run_id;
    receipt.pack_id = run[0];
    receipt.procedure_id = run[1];
    receipt.status = run[2];
    auto steps = json_depth::parse(run[3]);
    receipt.step_count = steps.is_array() ? steps.size() : 0;
    receipt.finished_at = run[4];
    receipt.output_hash = util::sha256_hex(run[3]);

    auto key = TRY(signing::device_signing_key());
    receipt.signature = TRY(key.sign_hex(receipt_text(receipt)));
    receipt.public_key = key.public_key_hex();
    receipt.signer = std::string(RECEIPT_SIGNER);
    return nlohmann::json(receipt_json(receipt));
}

Result<nlohmann::json> verify_run_receipt(shell::App&, const shell::Args& args) {
    const nlohmann::json& value = *TRY(args.value("receipt"));
    auto invalid = [&](std::string reason) {
        return fmt::format("invalid args `receipt` for command `{}`: {}", args.command(), reason);
    };
    if (!value.is_object()) return fail(invalid("invalid type: expected struct WorkReceipt"));
    WorkReceipt receipt;
    struct TextField {
        const char* name;
        std::string* target;
    };
    const TextField fields[] = {
        {"run_id", &receipt.run_id},         {"pack_id", &receipt.pack_id},
        {"procedure_id", &receipt.procedure_id}, {"status", &receipt.status},
        {"finished_at", &receipt.finished_at}, {"output_hash", &receipt.output_hash},
        {"signature", &receipt.signature},   {"public_key", &receipt.public_key},
        {"signer", &receipt.signer},
    };
    // Members in the receipt's own order, so the first missing one named is the first listed.
    for (const char* name : {"run_id", "pack_id", "procedure_id", "status", "step_count", "finished_at", "output_hash",
                             "signature", "public_key", "signer"}) {
        if (!value.contains(name)) return fail(invalid(fmt::format("missing field `{}`", name)));
    }
    for (const TextField& field : fields) {
        auto text = json_member::text(value, field.name);
        if (!text) return fail(invalid(fmt::format("invalid type for field `{}`: expected a string", field.name)));
        *field.target = std::move(*text);
    }
    const auto& step_count = value["step_count"];
    if (!step_count.is_number_integer() || (!step_count.is_number_unsigned() && step_count.get<std::int64_t>() < 0))
        return fail(invalid("invalid type for field `step_count`: expected an unsigned integer"));
    receipt.step_count = step_count.get<std::uint64_t>();

    // The key a receipt carries proves only that whoever made it held that key; a receipt
    // is this device's only when it verifies under this device's own key.
    auto seed = TRY(keystore::lookup_secret(signing::SEED_ENTRY));
    bool has_key = seed && !seed->empty();
    if (seed) keystore::wipe(*seed);
    if (!has_key) return false;  // no key yet: this device has signed nothing
    auto device_key = TRY(signing::device_signing_key()).public_key_hex();
    // The device key is lower-case hexadecimal; a receipt may carry it in either case.
    if (qir::text::ascii_lower(receipt.public_key) != device_key) return false;
    if (signing::verify_hex(device_key, receipt_text(receipt), receipt.signature)) return true;
    return is_output_hash(receipt.output_hash) && signing::verify_hex(device_key, earlier_receipt_text(receipt), receipt.signature);
}

}  // namespace qir::work_receipt
