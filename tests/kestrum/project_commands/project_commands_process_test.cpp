// Approving a repository's project commands in the real program (--headless), over its
// bridge, with the test stand-in of the device-owner check beside it and the audit log read
// back from the program's SQLCipher file.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ApprovalWorld {
    test::TempDir dir;
    fs::path home = dir.folder("home");
    fs::path bin = dir.folder("bin");
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path repo = granted / "repo";
    fs::path data = home / "data" / "com.torvan.qirdesktop";
    fs::path prompts = dir.path() / "prompts";

    ApprovalWorld() {
        std::error_code ec;
        fs::create_hard_link(test::desktop_binary(), bin / "qir-desktop", ec);
        if (ec) fs::copy_file(test::desktop_binary(), bin / "qir-desktop");
        fs::copy_file(test::local_auth_testshim(), bin / "libqir_local_auth.so");
        test::write_file(repo / ".torvan/project.yml", "commands:\n  test: npm test\n");
        test::write_file(repo / "package.json", R"({"scripts": {"test": "jest"}})");
        fs::create_directories(data);
        test::write_file(data / "settings.json", json{{"granted_file_roots", json::array({granted.string()})}}.dump());
    }
    // The program, with the owner answering `answer` to every prompt.
    std::unique_ptr<test::AppProcess> start(const char* answer) {
        test::Launch launch{bin / "qir-desktop", {std::string("QIR_TEST_LOCAL_AUTH_ANSWER=") + answer, "QIR_TEST_LOCAL_AUTH_AVAILABLE=yes",
                                                  "QIR_TEST_LOCAL_AUTH_CALLS=" + prompts.string(),
                                                  "QIR_TEST_LOCAL_AUTH_GATE=" + (dir.path() / "gate").string()}};
        return std::make_unique<test::AppProcess>(home, std::vector<std::string>{"--password-store=basic"}, std::string{}, launch);
    }
    std::size_t prompt_count() const {
        std::ifstream in(prompts);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    json pins() const {
        auto settings = json::parse(test::read_file(data / "settings.json"));
        return settings.contains("kestrum_command_pins") ? json::parse(settings["kestrum_command_pins"].get<std::string>()) : json();
    }
    // "target|outcome" of every "security_setting" row, in order.
    std::string audit_rows() const {
        auto vault = json::parse(test::read_file(data / "vault.json"));
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd",
                                      "PRAGMA key = '" + vault["db.encryption_key"].get<std::string>() + "';", (data / "qir_cache.db").string(),
                                      "SELECT target || '|' || outcome FROM audit_log WHERE action_type = 'security_setting' ORDER BY id;"});
        EXPECT_EQ(run.status, 0) << run.errors;
        return run.output.substr(run.output.find('\n') + 1);  // after the key pragma's "ok"
    }
};

TEST(ProjectCommandsProcess, TheOwnerApprovesThroughTheBridge) {
    ApprovalWorld world;
    const std::string workspace = json{{"workspace", world.repo.string()}}.dump();
    std::string sha256;
    {
        auto app = world.start("no");
        ASSERT_TRUE(app->wait_ready()) << app->output();
        auto status = app->invoke("project_commands_status", workspace);
        ASSERT_EQ(status.status, 200) << status.body;
        EXPECT_EQ(status.json()["state"], "unapproved");
        sha256 = status.json()["sha256"].get<std::string>();
        auto refused = app->invoke("approve_project_commands", json{{"workspace", world.repo.string()}, {"sha256", sha256}}.dump());
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json(), "Not approved: The password was not accepted (Authentication failure)");
        EXPECT_TRUE(world.pins().is_null());
        app->terminate();
        ASSERT_EQ(app->wait_exit(), 0);
    }
    auto app = world.start("yes");
    ASSERT_TRUE(app->wait_ready()) << app->output();
    auto approved = app->invoke("approve_project_commands", json{{"workspace", world.repo.string()}, {"sha256", sha256}}.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.json()["state"], "approved");
    EXPECT_EQ(world.pins()[world.repo.string()]["sha256"], sha256);
    auto again = app->invoke("approve_project_commands", json{{"workspace", world.repo.string()}, {"sha256", sha256}}.dump());
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(world.prompt_count(), 2u) << "the same set approved again asks nothing";
    EXPECT_EQ(app->invoke("project_commands_status", workspace).json()["state"], "approved");
    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);
    EXPECT_EQ(world.audit_rows(), "kestrum_command_pins|refused\nkestrum_command_pins|changed\n");
}

}  // namespace
}  // namespace qir
