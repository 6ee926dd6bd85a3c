// The audit log commands against SQLCipher's own `sqlcipher` shell: a row that the shell
// edits in the encrypted file is what verify_audit_log reports, while the list and the
// export show the edited text as it now stands.
#include "storage/audit_commands.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>

namespace qir::audit_commands {
namespace {

namespace fs = std::filesystem;

const std::string SHELL = test::sqlcipher_shell().string();

using AuditCommandsShell = test::DbFixture;

TEST_F(AuditCommandsShell, ARowEditedInTheEncryptedFileIsReportedByTheChainCheck) {
    ASSERT_TRUE(fs::exists(SHELL)) << SHELL;
    shell::App app(shell::Paths{data, dir.path() / "logs"});
    ASSERT_TRUE(db::open_and_manage(app));
    for (const char* target : {"phone_approval_keys", "deployer_url", "app"})
        ASSERT_TRUE(audit::record(app, "security_setting", target, "changed by the owner", "changed"));
    shell::Payload none = nlohmann::json::object();
    ASSERT_EQ(verify_audit_log(app, shell::Args("verify_audit_log", none)).value(), 3);
    auto key = vault_key();
    ASSERT_TRUE(key);

    // The shell opens the file with the vault's key as a passphrase and edits one detail.
    auto edit = test::run_program({SHELL, "-batch", "-cmd", "PRAGMA key = '" + *key + "';", db_path.string(),
                                   "UPDATE audit_log SET detail = 'nothing to see' WHERE id = 2; SELECT 'edited ' || changes();"});
    ASSERT_EQ(edit.status, 0) << edit.errors;
    ASSERT_NE(edit.output.find("edited 1"), std::string::npos) << edit.output << edit.errors;

    auto verdict = verify_audit_log(app, shell::Args("verify_audit_log", none));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "audit chain broken at entry id 2 (tampered or deleted history)");

    auto listed = get_audit_log(app, shell::Args("get_audit_log", none));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[1]["target"], "deployer_url");
    EXPECT_EQ((*listed)[1]["detail"], "nothing to see");

    auto exported = export_audit_log(app, shell::Args("export_audit_log", none));
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_NE(test::read_file(exported->get<std::string>()).find("nothing to see"), std::string::npos);
}

}  // namespace
}  // namespace qir::audit_commands
