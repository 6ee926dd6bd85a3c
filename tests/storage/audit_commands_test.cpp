// The audit log commands: listing, the chain walk, the export file, the bounded wait for a
// busy database, and the run-receipt commands' own-device check.
#include "storage/audit_commands.hpp"

#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/signing.hpp"
#include "support/db_keys.hpp"
#include "workflows/work_receipt.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace qir::audit_commands {
namespace {

namespace fs = std::filesystem;

class AuditCommands : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        ASSERT_TRUE(audit::drain_deferred(std::chrono::seconds(30)));
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('8'));
        ASSERT_TRUE(conn) << conn.error().message;
        state = db::manage(*app, std::move(*conn));
    }
    void TearDown() override {
        state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }

    template <class Body>
    auto call(Body body, const char* command, nlohmann::json args = nlohmann::json::object()) {
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args(command, payload));
    }
    Result<nlohmann::ordered_json> list(nlohmann::json args = nlohmann::json::object()) {
        return call(get_audit_log, "get_audit_log", std::move(args));
    }
    Result<nlohmann::json> verify() { return call(verify_audit_log, "verify_audit_log"); }
    Result<nlohmann::json> export_log() { return call(export_audit_log, "export_audit_log"); }

    void write_entries(int count) {
        sql("BEGIN");
        for (int i = 1; i <= count; ++i)
            ASSERT_TRUE(audit::record(*app, "security_setting", fmt::format("t{}", i), fmt::format("detail {}", i), "changed"));
        sql("COMMIT");
    }
    void sql(const std::string& text) {
        auto conn = state->lock();
        test::run_sql(conn, text);
    }
    std::vector<std::string> targets(const nlohmann::ordered_json& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry["target"]);
        return out;
    }

    // Runs `work` while the test holds the connection and moves the clock on until it
    // answers; how far the clock had to move.
    template <class F>
    auto while_busy(F work, std::chrono::milliseconds* moved) {
        auto held = state->lock();
        auto done = std::async(std::launch::async, std::move(work));
        *moved = std::chrono::milliseconds(0);
        for (int i = 0; i < 2000 && done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
            clock->advance(std::chrono::milliseconds(250));
            *moved += std::chrono::milliseconds(250);
        }
        return done.get();
    }

    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;
};

TEST_F(AuditCommands, ListsTheNewestEntriesFirstWithinTheLimit) {
    write_entries(205);
    struct Case {
        const char* what;
        nlohmann::json args;
        std::size_t count;
        const char* newest;
    };
    const Case cases[] = {
        {"absent", nlohmann::json::object(), 200, "t205"},
        {"null", {{"limit", nullptr}}, 200, "t205"},
        {"zero", {{"limit", 0}}, 0, nullptr},
        {"negative: all", {{"limit", -1}}, 205, "t205"},
        {"two", {{"limit", 2}}, 2, "t205"},
        {"more than there are", {{"limit", 10000}}, 205, "t205"},
    };
    for (const Case& c : cases) {
        auto entries = list(c.args);
        ASSERT_TRUE(entries) << c.what << ": " << entries.error();
        ASSERT_EQ(entries->size(), c.count) << c.what;
        if (c.newest) {
            EXPECT_EQ((*entries)[0]["target"], c.newest) << c.what;
        }
    }
    auto two = list({{"limit", 2}}).value();
    EXPECT_EQ(targets(two), (std::vector<std::string>{"t205", "t204"}));
    std::vector<std::string> members;
    for (const auto& [key, value] : two[0].items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"ts", "action_type", "target", "detail", "outcome"}));
    EXPECT_EQ(two[0]["ts"], "2026-12-12T18:31:00.250+00:00");
    EXPECT_EQ(two[0]["detail"], "detail 205");
    EXPECT_EQ(two[0]["outcome"], "changed");
}

TEST_F(AuditCommands, MalformedLimitsAreRejectedBeforeAnythingIsRead) {
    const std::pair<nlohmann::json, const char*> cases[] = {
        {2.5, "invalid type: floating point `2.5`, expected i64"},
        {"10", "invalid type: string \"10\", expected i64"},
        {nlohmann::json(9223372036854775808ull), "invalid value: integer `9223372036854775808`, expected i64"},
        {true, "invalid type: boolean `true`, expected i64"},
    };
    for (const auto& [limit, reason] : cases) {
        auto answer = list({{"limit", limit}});
        ASSERT_FALSE(answer) << limit;
        EXPECT_EQ(answer.error(), fmt::format("invalid args `limit` for command `get_audit_log`: {}", reason));
    }
    EXPECT_TRUE(list({{"limit", nlohmann::json(9223372036854775807ll)}})) << "the largest i64 is accepted";
}

TEST_F(AuditCommands, AFreshDatabaseListsNothingVerifiesNothingAndExportsAnEmptyArray) {
    EXPECT_EQ(list().value(), nlohmann::ordered_json::array());
    EXPECT_EQ(verify().value(), 0);
    auto path = export_log();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (data / "audit-log-export.json").string());
    EXPECT_EQ(test::read_file(data / "audit-log-export.json"), "[]");
}

TEST_F(AuditCommands, VerifyWalksTheChainAndNamesTheFirstBrokenEntry) {
    struct Case {
        const char* what;
        const char* tamper;
        std::optional<int> broken_at;
        std::int64_t walked;
        std::size_t listed;
    };
    const Case cases[] = {
        {"untouched", nullptr, std::nullopt, 3, 3},
        {"detail of the second changed", "UPDATE audit_log SET detail = 'nothing to see' WHERE id = 2", 2, 0, 3},
        {"outcome of the first changed", "UPDATE audit_log SET outcome = 'refused' WHERE id = 1", 1, 0, 3},
        {"second deleted", "DELETE FROM audit_log WHERE id = 2", 3, 0, 2},
        {"newest deleted", "DELETE FROM audit_log WHERE id = 3", std::nullopt, 2, 2},
    };
    for (const Case& c : cases) {
        sql("DROP TABLE IF EXISTS audit_log");
        write_entries(3);
        if (c.tamper) sql(c.tamper);
        auto answer = verify();
        if (c.broken_at) {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error(), fmt::format("audit chain broken at entry id {} (tampered or deleted history)", *c.broken_at))
                << c.what;
        } else {
            ASSERT_TRUE(answer) << c.what << ": " << answer.error();
            EXPECT_EQ(*answer, c.walked) << c.what;
        }
        EXPECT_EQ(list({{"limit", -1}}).value().size(), c.listed) << c.what << ": listing does not depend on the chain";
    }
}

TEST_F(AuditCommands, ARowSlippedInWithAGoodHashBreaksTheRowAfterIt) {
    write_entries(2);
    auto first_hash = [&] {
        auto conn = state->lock();
        return test::query_text(conn, "SELECT hash FROM audit_log WHERE id = 1").value();
    }();
    sql("UPDATE audit_log SET id = 10 WHERE id = 2");
    std::string ts = "2026-12-12T18:31:00+00:00";
    sql(fmt::format("INSERT INTO audit_log (id, ts, action_type, target, detail, outcome, hash) VALUES (2, '{}', 'app_lock', 'app', '', "
                    "'unlocked', '{}')",
                    ts, audit::row_hash(first_hash, ts, "app_lock", "app", "", "unlocked")));
    EXPECT_EQ(verify().error(), "audit chain broken at entry id 10 (tampered or deleted history)");
}

TEST_F(AuditCommands, TheExportHoldsWhatTheListShowsAndNeitherCarriesIdOrHash) {
    write_entries(3);
    auto path = export_log();
    ASSERT_TRUE(path) << path.error();
    std::string text = test::read_file(path->get<std::string>());
    auto listed = list({{"limit", -1}}).value();
    EXPECT_EQ(text, listed.dump(2)) << "two-space indentation, newest first, no final newline";
    EXPECT_NE(text.back(), '\n');
    for (const auto& entry : nlohmann::ordered_json::parse(text)) {
        EXPECT_FALSE(entry.contains("id"));
        EXPECT_FALSE(entry.contains("hash"));
        EXPECT_EQ(entry.size(), 5u);
    }

    shell::App no_folder(shell::Paths{});
    auto other = db::open_encrypted(dir.path() / "other.db", test::raw_db_key('9'));
    ASSERT_TRUE(other) << other.error().message;
    db::manage(no_folder, std::move(*other));
    shell::Payload payload = nlohmann::json::object();
    auto unresolved = export_audit_log(no_folder, shell::Args("export_audit_log", payload));
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), NO_DATA_FOLDER);

    fs::remove(data / "audit-log-export.json");
    fs::create_directory(data / "audit-log-export.json");  // a folder where the file should go
    auto blocked = export_log();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Is a directory (os error 21)");
}

// A busy database used to read as an empty log: [] from the list, 0 from the check and a
// successful export of [] — all of which look like "nothing happened".
TEST_F(AuditCommands, ABusyDatabaseIsWaitedForThenRefusedInPlainWords) {
    write_entries(3);
    struct Case {
        const char* command;
        std::function<std::optional<std::string>()> run;  // the failure text, if any
    };
    const Case cases[] = {
        {"get_audit_log", [this] { auto r = list(); return r ? std::nullopt : std::optional(r.error()); }},
        {"verify_audit_log", [this] { auto r = verify(); return r ? std::nullopt : std::optional(r.error()); }},
        {"export_audit_log", [this] { auto r = export_log(); return r ? std::nullopt : std::optional(r.error()); }},
    };
    for (const Case& c : cases) {
        std::chrono::milliseconds moved{};
        auto failure = while_busy(c.run, &moved);
        ASSERT_TRUE(failure) << c.command << " answered while the database was busy";
        EXPECT_EQ(*failure, BUSY) << c.command;
        EXPECT_GE(moved, BUSY_WAIT) << c.command << " gave up before its time limit";
    }
    EXPECT_FALSE(fs::exists(data / "audit-log-export.json")) << "no export was written";
}

TEST_F(AuditCommands, ADatabaseFreedWithinTheWaitGivesTheRealAnswer) {
    write_entries(3);
    std::optional<db::DbState::Guard> held(state->lock());
    auto listed = std::async(std::launch::async, [&] { return list(); });
    auto verified = std::async(std::launch::async, [&] { return verify(); });
    for (int i = 0; i < 8; ++i) {
        clock->advance(std::chrono::milliseconds(500));  // 4 s of the 5 s limit
        EXPECT_NE(listed.wait_for(std::chrono::milliseconds(5)), std::future_status::ready) << "answered while busy";
    }
    held.reset();
    auto entries = listed.get();
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(targets(*entries), (std::vector<std::string>{"t3", "t2", "t1"}));
    EXPECT_EQ(verified.get().value(), 3);
}

TEST_F(AuditCommands, WithoutADatabaseTheCommandsRefuse) {
    shell::App bare(shell::Paths{data, dir.path() / "logs"});
    shell::Payload payload = nlohmann::json::object();
    EXPECT_EQ(get_audit_log(bare, shell::Args("get_audit_log", payload)).error(), NO_DATABASE);
    EXPECT_EQ(verify_audit_log(bare, shell::Args("verify_audit_log", payload)).error(), NO_DATABASE);
    EXPECT_EQ(export_audit_log(bare, shell::Args("export_audit_log", payload)).error(), NO_DATABASE);
}

// ---- run receipts ----

class AuditCommandsReceipts : public AuditCommands {
protected:
    void SetUp() override {
        AuditCommands::SetUp();
        sql("CREATE TABLE workflow_runs (run_id TEXT PRIMARY KEY, pack_id TEXT, procedure_id TEXT, status TEXT, "
            "steps_json TEXT, started_at TEXT, finished_at TEXT)");
        sql("INSERT INTO workflow_runs VALUES ('run-1', 'pack-a', 'proc-1', 'completed', '[1,2]', 's', 'f')");
    }
    Result<nlohmann::json> verify_receipt(const nlohmann::json& receipt) {
        return call(work_receipt::verify_run_receipt, "verify_run_receipt", {{"receipt", receipt}});
    }
    // The text a receipt's signature covers: the label, then the run's fields in the receipt's
    // own order (the finishing time before the output hash), as other verifiers rebuild it.
    static std::string signed_text(const nlohmann::json& r) {
        return fmt::format("qir-rcpt/1|{}|{}|{}|{}|{}|{}|{}", r["run_id"].get<std::string>(), r["pack_id"].get<std::string>(),
                           r["procedure_id"].get<std::string>(), r["status"].get<std::string>(), r["step_count"].get<std::uint64_t>(),
                           r["finished_at"].get<std::string>(), r["output_hash"].get<std::string>());
    }
    // The receipt signed again by another key, which it then carries.
    static nlohmann::json forged(nlohmann::json r, const nlohmann::json& changes) {
        std::array<unsigned char, 32> seed;
        seed.fill(7);
        auto key = signing::SigningKey::from_seed(seed).value();
        for (const auto& [member, value] : changes.items()) r[member] = value;
        r["public_key"] = key.public_key_hex();
        r["signature"] = key.sign_hex(signed_text(r)).value();
        return r;
    }
};

TEST_F(AuditCommandsReceipts, OnlyReceiptsSignedByThisDeviceVerify) {
    auto genuine = call(work_receipt::get_run_receipt, "get_run_receipt", {{"runId", "run-1"}});
    ASSERT_TRUE(genuine) << genuine.error();
    ASSERT_TRUE(signing::verify_hex((*genuine)["public_key"].get<std::string>(), signed_text(*genuine),
                                    (*genuine)["signature"].get<std::string>()))
        << "the test's idea of the signed text is the real one";
    EXPECT_EQ(verify_receipt(*genuine).value(), true);

    nlohmann::json upper = *genuine;
    std::string key = upper["public_key"];
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["public_key"] = key;
    EXPECT_EQ(verify_receipt(upper).value(), true) << "the same key in capitals";

    struct Case {
        const char* what;
        nlohmann::json receipt;
    };
    const Case cases[] = {
        {"re-signed unchanged by another key", forged(*genuine, nlohmann::json::object())},
        {"status changed and re-signed by another key", forged(*genuine, {{"status", "failed"}})},
        {"status changed", [&] { auto r = *genuine; r["status"] = "failed"; return r; }()},
    };
    for (const Case& c : cases) {
        if (c.receipt["public_key"] != (*genuine)["public_key"]) {
            ASSERT_TRUE(signing::verify_hex(c.receipt["public_key"].get<std::string>(), signed_text(c.receipt),
                                            c.receipt["signature"].get<std::string>()))
                << c.what << ": consistent under the key it carries";
        }
        auto answer = verify_receipt(c.receipt);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ(*answer, false) << c.what;
    }

    // A foreign key's signature presented under this device's key fails too.
    nlohmann::json swapped = forged(*genuine, nlohmann::json::object());
    swapped["public_key"] = (*genuine)["public_key"];
    EXPECT_EQ(verify_receipt(swapped).value(), false);

    nlohmann::json missing = *genuine;
    missing.erase("signature");
    EXPECT_EQ(verify_receipt(missing).error(), "invalid args `receipt` for command `verify_run_receipt`: missing field `signature`");
}

TEST_F(AuditCommandsReceipts, ADeviceWithoutAKeyVerifiesNothingAndMakesNoKey) {
    auto receipt = forged(nlohmann::json{{"run_id", "r"}, {"pack_id", "p"}, {"procedure_id", "q"}, {"status", "completed"},
                                         {"step_count", 0}, {"finished_at", "f"}, {"output_hash", util::sha256_hex("[]")},
                                         {"signer", "QIR (this device)"}},
                          nlohmann::json::object());
    EXPECT_EQ(verify_receipt(receipt).value(), false);
    auto item = vault->item_text();
    EXPECT_TRUE(!item || item->find(signing::SEED_ENTRY) == std::string::npos) << "verifying made a device key";

    vault = test::install_memory_vault();  // forgets what the vault read before
    fail_vault_reads("The keyring is locked.");
    auto refused = verify_receipt(receipt);
    ASSERT_FALSE(refused) << "an unreadable vault is not a verdict";
    EXPECT_NE(refused.error().find("locked"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace qir::audit_commands
