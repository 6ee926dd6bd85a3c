#pragma once
// What the business-intelligence tests share: an application on a real SQLCipher file, a
// manual clock, the hosted API's stand-in with a provider key in the vault, and a recorder of
// the events.
#include "engines/hosted/cost.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/db_keys.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"
#include "work/task_world.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qir::test {

// 2026-03-14T12:00:00Z, a Saturday.
inline rt::WallTime saturday_noon() { return rt::WallTime{} + std::chrono::seconds(1773489600); }

class IntelligenceWorld : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", db_key);
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        vault = install_memory_vault(nlohmann::json{{"cloud.anthropic.api_key", "sk-ant-intel-0123456789"}}.dump());
        app.state().manage(std::make_shared<cost::BudgetState>())->month_spend.lock()->month = "2026-03";
        ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", model.url("/v1/messages")));
    }
    void TearDown() override {
        rt::settle();
        rt::set_clock(nullptr);
        install_memory_vault();
    }

    void sql(const std::string& text) {
        auto conn = database->lock();
        auto done = db::exec(conn, text);
        ASSERT_TRUE(done) << done.error() << "\n" << text;
    }
    std::string scalar(const std::string& text) {
        auto conn = database->lock();
        auto stmt = db::Statement::prepare(conn, text);
        if (!stmt) return "error: " + stmt.error();
        auto row = stmt->step();
        if (!row || !*row) return "no row";
        if (stmt->column_is_null(0)) return "NULL";
        if (stmt->column_is_integer(0)) return std::to_string(stmt->column_int64(0));
        return stmt->column_text(0).value_or("not text");
    }
    void answer(const std::string& text) { model.push({.chunks = anthropic_text_stream({text}, 100, 20)}); }
    std::string user_message(std::size_t request) {
        return model.requests().at(request).json()["messages"][0]["content"].get<std::string>();
    }

    const std::string db_key = raw_db_key('1');
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(saturday_noon());
    TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    FakeLlmServer model;
    std::shared_ptr<db::DbState> database;
    std::shared_ptr<MemoryVaultState> vault;
    EventLog events{app};
};

}  // namespace qir::test
