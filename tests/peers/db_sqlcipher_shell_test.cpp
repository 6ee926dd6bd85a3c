// The database against SQLCipher's own `sqlcipher` shell: the shell opens our files with
// the key as a passphrase, an audit row it edits breaks the chain check, and a shell that
// holds the file makes our opening report the in-use outcome.
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"

#include "shell/app.hpp"
#include "storage/db_support.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qir {
namespace {

namespace fs = std::filesystem;

const std::string SHELL = test::sqlcipher_shell().string();

// The shell on a database file, fed through its standard input; output goes to a file.
class ShellProcess {
public:
    ShellProcess(const fs::path& db, const fs::path& output) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> argv = {SHELL, "-batch", db.string()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, SHELL.c_str(), &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        m_stdin = in[1];
    }
    ~ShellProcess() { finish(); }

    void send(const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            auto n = write(m_stdin, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Ends the input and waits for the shell; its exit status, or -1.
    int finish() {
        if (m_stdin >= 0) close(std::exchange(m_stdin, -1));
        if (m_pid <= 0) return -1;
        int status = 0;
        waitpid(std::exchange(m_pid, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

// Runs one script to the end; what the shell printed.
std::string run_script(const fs::path& db, const fs::path& output, const std::string& script) {
    ShellProcess shell(db, output);
    EXPECT_TRUE(shell.started());
    shell.send(script);
    shell.finish();
    return test::read_file(output);
}

// Waits for another process to reach a point it marks with a file; bounded so a fault
// shows as a failure rather than a hung test.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

using DbPeer = test::DbFixture;

TEST_F(DbPeer, AnAuditRowEditedThroughTheShellBreaksTheChain) {
    ASSERT_TRUE(fs::exists(SHELL)) << SHELL;
    shell::App app(shell::Paths{data, dir.path() / "logs"});
    ASSERT_TRUE(db::open_and_manage(app));
    for (const char* target : {"phone_approval_keys", "deployer_url", "app"})
        ASSERT_TRUE(audit::record(app, "security_setting", target, "changed by the owner", "changed"));
    ASSERT_EQ(audit::verify_chain(app), 3);
    auto key = vault_key();
    ASSERT_TRUE(key);

    // The raw-key form names the key bytes directly; ours is a passphrase, so only the
    // passphrase form opens the file.
    std::string raw = run_script(db_path, dir / "raw.txt", "PRAGMA key = \"x'" + *key + "'\";\nSELECT count(*) FROM audit_log;\n");
    EXPECT_NE(raw.find("file is not a database"), std::string::npos) << raw;

    std::string edited = run_script(db_path, dir / "edit.txt",
                                    "PRAGMA key = '" + *key + "';\n"
                                    "UPDATE audit_log SET detail = 'nothing to see' WHERE id = 2;\n"
                                    "SELECT count(*) || ' rows, ' || detail FROM audit_log WHERE id = 2;\n");
    EXPECT_NE(edited.find("1 rows, nothing to see"), std::string::npos) << edited;

    auto verdict = audit::verify_chain(app);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "audit chain broken at entry id 2 (tampered or deleted history)");
}

TEST_F(DbPeer, AKeyWithAnApostropheMatchesTheDoubledPragma) {
    ASSERT_TRUE(fs::exists(SHELL)) << SHELL;
    ASSERT_TRUE(db::open_encrypted(db_path, "it's the key"));
    std::string doubled = run_script(db_path, dir / "doubled.txt", "PRAGMA key = 'it''s the key';\nSELECT 'tables: ' || count(*) FROM sqlite_master WHERE name = 'clients';\n");
    EXPECT_NE(doubled.find("tables: 1"), std::string::npos) << doubled;
    std::string other = run_script(db_path, dir / "other.txt", "PRAGMA key = 'its the key';\nSELECT count(*) FROM sqlite_master;\n");
    EXPECT_NE(other.find("file is not a database"), std::string::npos) << other;
}

TEST_F(DbPeer, AFileHeldByAnotherProcessIsInUse) {
    ASSERT_TRUE(fs::exists(SHELL)) << SHELL;
    test::ShortBusyWait busy_wait;
    const std::string key = std::string(64, 'a');
    set_vault_key(key);
    test::make_db_file(db_path, key, "held elsewhere");

    ShellProcess holder(db_path, dir / "holder.txt");
    ASSERT_TRUE(holder.started());
    fs::path locked = dir / "locked";
    holder.send("PRAGMA key = '" + key + "';\nPRAGMA locking_mode = EXCLUSIVE;\nSELECT count(*) FROM sync_meta;\n"
                ".shell touch '" + locked.string() + "'\n");
    ASSERT_TRUE(wait_for_file(locked)) << test::read_file(dir / "holder.txt");

    auto held = db::open_or_recover(data, db::machine_fallback_key());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, db::OpenFailure::Kind::InUse);
    EXPECT_TRUE(held.error().message.starts_with(db::IN_USE_PREFIX)) << held.error().message;
    EXPECT_EQ(holder.finish(), 0);

    auto free = db::open_or_recover(data, db::machine_fallback_key());
    ASSERT_TRUE(free) << free.error().message;
    EXPECT_EQ(test::marker(free->get()), "held elsewhere");
}

}  // namespace
}  // namespace qir
