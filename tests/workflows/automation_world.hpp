#pragma once
// What the automation tests share: the account fixture (fake platform, vault, manual clock)
// with a real SQLCipher database holding the application's schema, a notification recorder,
// the events emitted, and the command bodies called the way the router calls them.
#include "account/platform_fixture.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "support/db_keys.hpp"
#include "support/sqlite_probe.hpp"
#include "work/task_world.hpp"
#include "workflows/automation_commands.hpp"
#include "workflows/automations.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace qir::test {

class AutomationWorld : public PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", db_key);
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        state = db::manage(app, std::move(*conn));
        app.state().manage<shell::Notifier>(notifier);
    }
    void TearDown() override {
        state.reset();
        PlatformFixture::TearDown();
    }

    using Body = Result<nlohmann::json> (*)(shell::App&, const shell::Args&);
    Result<nlohmann::json> call(Body body, const char* command, nlohmann::json args = nlohmann::json::object()) {
        std::string name = command;
        shell::Payload payload = std::move(args);
        return body(app, shell::Args(name, payload));
    }
    Result<nlohmann::json> create(const nlohmann::json& data) {
        return call(automation_commands::create_automation, "create_automation", {{"data", data.dump()}});
    }
    // The id of a new automation with these actions and a trigger that never fires.
    std::string create_with(const nlohmann::json& actions, bool enabled = true) {
        auto made = create({{"name", "a"}, {"trigger", {{"type", "manual"}, {"config", nullptr}}}, {"actions", actions},
                            {"enabled", enabled}});
        EXPECT_TRUE(made) << made.error();
        return made ? (*made)["id"].get<std::string>() : std::string{};
    }

    void sql(const std::string& text) {
        auto conn = state->lock();
        run_sql(conn, text);
    }
    std::optional<std::string> text(const std::string& query) {
        auto conn = state->lock();
        return query_text(conn, query);
    }
    std::string count(const std::string& table, const std::string& where = "1") {
        return text("SELECT count(*) FROM " + table + " WHERE " + where).value_or("?");
    }

    const std::string db_key = raw_db_key('7');
    std::shared_ptr<db::DbState> state;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

}  // namespace qir::test
