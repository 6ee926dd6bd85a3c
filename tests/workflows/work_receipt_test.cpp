#include "workflows/work_receipt.hpp"

#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/signing.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace qir::work_receipt {
namespace {

class RunReceipts : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('5'));
        ASSERT_TRUE(conn) << conn.error().message;
        state = db::manage(*app, std::move(*conn));
        sql("CREATE TABLE workflow_runs (run_id TEXT PRIMARY KEY, pack_id TEXT, procedure_id TEXT, status TEXT, "
            "steps_json TEXT, started_at TEXT, finished_at TEXT)");
        sql("INSERT INTO workflow_runs VALUES ('run-1', 'pack-a', 'proc-1', 'completed', "
            "'[{\"step\":1},{\"step\":2}]', 's', '2026-12-12T18:31:00+00:00')");
        sql("INSERT INTO workflow_runs VALUES ('run-2', 'pack-a', 'proc-2', 'failed', '[]', 's', 't')");
        sql("INSERT INTO workflow_runs VALUES ('run-3', 'pack-a', 'proc-3', 'completed', '{\"steps\":[1,2,3]}', 's', 't')");
        sql("INSERT INTO workflow_runs VALUES ('running', 'pack-a', 'proc-4', 'running', '[]', 's', NULL)");
    }
    void TearDown() override {
        state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }
    void sql(const std::string& text) {
        auto conn = state->lock();
        test::run_sql(conn, text);
    }
    Result<nlohmann::json> call(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), const char* command,
                                nlohmann::json args) {
        std::string name = command;
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args(name, payload));
    }
    Result<nlohmann::json> receipt(const char* run_id) { return call(get_run_receipt, "get_run_receipt", {{"runId", run_id}}); }
    Result<nlohmann::json> verify(nlohmann::json receipt) {
        return call(verify_run_receipt, "verify_run_receipt", {{"receipt", std::move(receipt)}});
    }

    // The answer of the check written in Python from the receipt's description alone.
    std::string python_verdict(const nlohmann::json& receipt) {
        auto file = dir.path() / "receipt.json";
        test::write_file(file, receipt.dump());
        auto run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/workflows/receipt_verifier.py").string(),
                                      "qir-rcpt/1", file.string()});
        EXPECT_EQ(run.status, 0) << run.errors;
        return run.output;
    }

    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;
};

TEST_F(RunReceipts, ReceiptOfARunIsSignedByThisDeviceAndVerifies) {
    auto made = receipt("run-1");
    ASSERT_TRUE(made) << made.error();
    const auto& r = *made;
    EXPECT_EQ(r["run_id"], "run-1");
    EXPECT_EQ(r["pack_id"], "pack-a");
    EXPECT_EQ(r["procedure_id"], "proc-1");
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["step_count"], 2);
    EXPECT_EQ(r["finished_at"], "2026-12-12T18:31:00+00:00");
    EXPECT_EQ(r["output_hash"], util::sha256_hex(R"([{"step":1},{"step":2}])"));
    EXPECT_EQ(r["signer"], "QIR (this device)");
    EXPECT_EQ(r["public_key"], signing::device_signing_key()->public_key_hex());
    EXPECT_EQ(r["signature"].get<std::string>().size(), 128u);
    EXPECT_EQ(verify(r).value(), true);

    // Ed25519 is deterministic: an unchanged run gives the same receipt.
    EXPECT_EQ(receipt("run-1").value(), r);
}

TEST_F(RunReceipts, StepCountCountsOnlyAJsonArray) {
    auto empty = receipt("run-2");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)["step_count"], 0);
    EXPECT_EQ((*empty)["output_hash"], util::sha256_hex("[]"));
    auto object = receipt("run-3");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ((*object)["step_count"], 0);
}

TEST_F(RunReceipts, AnyChangedSignedFieldFailsVerification) {
    const nlohmann::json r = receipt("run-1").value();
    struct Change {
        const char* member;
        nlohmann::json value;
        bool still_verifies;
    };
    const Change changes[] = {
        {"status", "failed", false},
        {"run_id", "run-9", false},
        {"pack_id", "pack-b", false},
        {"procedure_id", "proc-2", false},
        {"step_count", 3, false},
        {"finished_at", "2027-01-01T00:00:00+00:00", false},
        {"output_hash", util::sha256_hex("[]"), false},
        {"public_key", std::string(64, 'a'), false},  // another key, same signature
        {"public_key", "not hex", false},
        {"signature", std::string(128, '0'), false},
        {"signature", "zz", false},
        {"signer", "someone else", true},  // not part of the signed text
    };
    for (const Change& c : changes) {
        nlohmann::json changed = r;
        changed[c.member] = c.value;
        auto answer = verify(changed);
        ASSERT_TRUE(answer) << c.member << ": " << answer.error();
        EXPECT_EQ(*answer, c.still_verifies) << c.member << " = " << c.value;
    }
}

TEST_F(RunReceipts, AnOutsideCheckerBuiltFromTheDescriptionAgrees) {
    const nlohmann::json r = receipt("run-1").value();
    EXPECT_EQ(python_verdict(r), "valid\n");
    nlohmann::json upgraded = r;
    upgraded["status"] = "failed";
    EXPECT_EQ(python_verdict(upgraded), "invalid\n");
    // Either order of the two last members gives a different text: only one is the receipt's.
    nlohmann::json swapped = r;
    swapped["finished_at"] = r["output_hash"];
    swapped["output_hash"] = r["finished_at"];
    EXPECT_EQ(python_verdict(swapped), "invalid\n");
    EXPECT_EQ(verify(swapped).value(), false);
}

TEST_F(RunReceipts, ReceiptsSignedByEarlierBuildsStillVerify) {
    // Earlier builds signed the output hash before the finishing time.
    nlohmann::json earlier = receipt("run-1").value();
    auto key = signing::device_signing_key();
    ASSERT_TRUE(key) << key.error();
    std::string text = fmt::format("qir-rcpt/1|run-1|pack-a|proc-1|completed|2|{}|{}", earlier["output_hash"].get<std::string>(),
                                   earlier["finished_at"].get<std::string>());
    earlier["signature"] = key->sign_hex(text).value();
    EXPECT_NE(earlier["signature"], receipt("run-1").value()["signature"]);
    EXPECT_EQ(verify(earlier).value(), true);
    nlohmann::json changed = earlier;
    changed["status"] = "failed";
    EXPECT_EQ(verify(changed).value(), false);
}

TEST_F(RunReceipts, VerifyRejectsAReceiptThatLacksAMemberBeforeChecking) {
    nlohmann::json r = receipt("run-1").value();
    r.erase("output_hash");
    auto answer = verify(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "invalid args `receipt` for command `verify_run_receipt`: missing field `output_hash`");

    nlohmann::json negative = receipt("run-1").value();
    negative["step_count"] = -1;
    EXPECT_FALSE(verify(negative));
}

TEST_F(RunReceipts, UnreadableRunsAreNotFound) {
    auto unknown = receipt("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Run not found: Query returned no rows");

    // A run still going has no finished_at and cannot be receipted.
    auto running = receipt("running");
    ASSERT_FALSE(running);
    EXPECT_TRUE(running.error().starts_with("Run not found: ")) << running.error();
    EXPECT_NE(running.error().find("finished_at"), std::string::npos) << running.error();
}

}  // namespace
}  // namespace qir::work_receipt
