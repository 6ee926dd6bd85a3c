// The destructive-database guard: the commands it refuses and those it lets run, with real
// shells and the sqlcipher shell showing that each hiding trick still reaches the database
// word; the package.json scripts a command runs; and a screen that cannot finish.

#include "kestrum/project_commands/db_guard.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdlib>

namespace qir::kestrum::project_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* GUARD_NOTE =
    "QIR never runs destructive database commands for a project, approved or not, and has no override. Run it yourself in a "
    "terminal if you really mean it, after a backup.";

// Which real program shows that the trick of a row is not just a spelling: a shell that
// echoes the text, or the sqlcipher shell running it.
enum class Peer { none, shells, sqlcipher };

struct GuardCase {
    std::string command;
    std::string refused_as;  // the label, or "" when the command runs
    Peer peer = Peer::none;
};

std::string looks_like(const std::string& label) { return fmt::format("Refused: this command looks like {}. {}", label, GUARD_NOTE); }

// What `shell -c 'echo <command>'` prints.
std::string echoed_by(const std::string& shell, const std::string& command) {
    auto run = test::run_program({shell, "-c", "echo " + command});
    EXPECT_EQ(run.status, 0) << shell << ": " << run.errors;
    return run.output;
}

TEST(DbGuard, RefusesDestructiveCommandsHoweverTheyAreSpelled) {
    const std::string DROP = "DROP TABLE / DATABASE / SCHEMA / INDEX";
    const std::string DELETE = "DELETE without a tight WHERE";
    const GuardCase cases[] = {
        {"psql -c 'drop table users'", DROP},
        {"sqlite3 app.db \"DrOp TaBlE users\"", DROP},
        {"D\"R\"OP TABLE x", DROP, Peer::shells},
        {"DR'O'P TA\\BLE x", DROP, Peer::shells},
        {"DROP \\\n   TABLE x", DROP, Peer::shells},
        {"DROP \\\r\n\tTABLE x", DROP},
        {"DROP${IFS}TABLE x", DROP, Peer::shells},
        {"DROP$IFS$9TABLE x", DROP, Peer::shells},
        {"DROP/**/TABLE scratch;", DROP, Peer::sqlcipher},
        {"D^ROP TABLE x", DROP},
        {"DELETE FROM x", DELETE},
        {"DELETE FROM x WHERE 1", DELETE},
        {"DELETE FROM x WHERE (true) LIMIT 5", DELETE},
        {"DELETE FROM x WHERE id = id", DELETE},
        {"DELETE FROM x WHERE a = 1 OR 1=1", DELETE},
        {"DELETE LOW_PRIORITY FROM x WHERE not false", DELETE},
        {"DELETE FROM x WHERE id = 5; DELETE FROM y", DELETE},
        {"python manage.py test --noinput", "a Django test run with --noinput (it destroys an existing test database without asking; add --keepdb)"},
        {"docker compose down -v", "docker compose down -v"},
        {"rm -rf ./pgdata", "removing a database data directory"},
        {"rm db.sqlite3", "removing a SQLite database file"},
        {"psql mydb < backup.sql", "restoring a dump over a database"},
        {"gunzip -c dump.sql.gz | psql mydb", "restoring a dump over a database"},
        {"redis-cli FLUSHALL", "Redis FLUSHALL / FLUSHDB"},
        {"truncate table x", "TRUNCATE"},
        {"python manage.py flush", "Django flush / sqlflush / reset_db"},
        {"./manage.py migrate shop zero", "migrate <app> zero"},
        {"npx prisma migrate reset --force", "prisma migrate reset / db push --force-reset"},
        {"bin/rails db:reset", "Rails db:drop / reset / purge / create / setup / schema load"},
        {"php artisan migrate:fresh --seed", "Laravel migrate:fresh / reset / refresh / rollback or db:wipe"},
        {"mongo app --eval 'db.dropDatabase()'", "dropping a MongoDB database or collection"},
        {"createdb shop_test", "createdb"},
        {"docker volume prune -f", "docker volume rm / prune"},
        {"alembic downgrade base", "sequelize db:drop / typeorm schema:drop / knex rollback --all / alembic downgrade base"},
        // These run.
        {"psql -c 'DELETE FROM x WHERE id = 5'", ""},
        {"DELETE FROM x WHERE name = 'x'", ""},
        {"python manage.py test --noinput --keepdb", ""},
        {"python manage.py test", ""},
        {"docker compose down", ""},
        {"rm -rf node_modules", ""},
        {"pytest -q tests/", ""},
        {"cargo test --workspace", ""},
    };
    test::TempDir dir;
    const std::string sqlcipher = test::sqlcipher_shell().string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(check_command(c.command, dir.path()), c.refused_as.empty() ? std::nullopt : std::optional(looks_like(c.refused_as)));
        if (c.peer == Peer::shells) {
            for (const char* shell : {"dash", "bash"}) EXPECT_NE(echoed_by(shell, c.command).find("DROP TABLE"), std::string::npos) << shell;
        } else if (c.peer == Peer::sqlcipher) {
            auto run = test::run_program({sqlcipher, "-batch", (dir.path() / "scratch.db").string(),
                                          "CREATE TABLE scratch(a); " + c.command + " SELECT count(*) FROM sqlite_master WHERE name = 'scratch';"});
            EXPECT_EQ(run.output, "0\n") << run.errors << ": the comment did not keep the table";
        }
    }
}

// Words the shell builds while it runs, and SQL that only a decoder writes: each refused row
// really drops the table when dash (or bash, for its own quoting) runs it against the sqlcipher
// shell standing in for sqlite3.
TEST(DbGuard, RefusesWhatOnlyTheShellOrADecoderSpells) {
    const std::string in_word = fmt::format(
        "Refused: this command builds a word from a shell expansion or a command's output (`DR${{X}}OP`, `DR$(…)OP`, backticks), which "
        "QIR can't check for destructive database commands. {}", GUARD_NOTE);
    const std::string decoded = fmt::format(
        "Refused: this command feeds decoded or generated text to a database client, which QIR can't check for destructive database "
        "commands. {}", GUARD_NOTE);
    const struct {
        std::string command;
        std::optional<std::string> refusal;
        const char* shell;  // the shell that shows the drop, or none for a row that runs
    } cases[] = {
        {"sqlite3 scratch.db \"DR${Z}OP TABLE scratch;\"", in_word, "dash"},
        {"sqlite3 scratch.db \"DR$(true)OP TABLE scratch;\"", in_word, "dash"},
        {"sqlite3 scratch.db \"DR`true`OP TABLE scratch;\"", in_word, "dash"},
        {"sqlite3 scratch.db DR$Z\"OP TABLE scratch;\"", in_word, "dash"},
        {"sqlite3 scratch.db \\\n  \"DR${Z}OP TABLE scratch;\"", in_word, "dash"},
        {"sqlite3 scratch.db $'\\x44ROP TABLE scratch;'", in_word, "bash"},
        {"echo RFJPUCBUQUJMRSBzY3JhdGNoOw== | base64 -d | sqlite3 scratch.db", decoded, "dash"},
        {"sqlite3 scratch.db \"$(echo RFJPUCBUQUJMRSBzY3JhdGNoOw== | base64 --decode)\"", decoded, "dash"},
        {"printf '\\104ROP TABLE scratch;' | sqlite3 scratch.db", decoded, "dash"},
        {"echo ';hctarcs ELBAT PORD' | rev | sqlite3 scratch.db", decoded, "dash"},
        // These run.
        {"echo 'SELECT 1;' | sqlite3 scratch.db", std::nullopt, nullptr},
        {"make -C ${SRC_DIR} check", std::nullopt, nullptr},
        {"pytest --basetemp=$TMPDIR/run -q", std::nullopt, nullptr},
        {"base64 -d seed.b64 > seed.bin && pytest -q", std::nullopt, nullptr},
    };
    test::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(test::sqlcipher_shell(), bin / "sqlite3");
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(check_command(c.command, dir.path()), c.refusal);
        if (!c.shell) continue;
        const std::string db = (dir.path() / "scratch.db").string();
        fs::remove(db);
        ASSERT_EQ(test::run_program({test::sqlcipher_shell().string(), db, "CREATE TABLE scratch(a);"}).status, 0);
        auto run = test::run_program({c.shell, "-c", fmt::format("cd '{}' && {}", dir.path().string(), c.command)}, {{"PATH", path}});
        auto left = test::run_program({test::sqlcipher_shell().string(), db, "SELECT count(*) FROM sqlite_master WHERE name = 'scratch';"});
        EXPECT_EQ(left.output, "0\n") << c.shell << " did not drop the table: " << run.errors;
    }
}

TEST(DbGuard, FollowsCommandsIntoTheScriptsTheyRun) {
    test::TempDir dir;
    test::write_file(dir.path() / "package.json", R"({"scripts": {"test": "npm run db:reset && jest", "db:reset": "prisma migrate reset --force",
                                                      "lint": "eslint .", "cmd": "echo %PATH:~0,5%"}})");
    const struct {
        std::string command;
        std::optional<std::string> refusal;
    } cases[] = {
        {"npm test", fmt::format("Refused: this command runs the package.json script `db:reset`, which looks like prisma migrate reset / db "
                                 "push --force-reset. {}", GUARD_NOTE)},
        {"npm run lint", std::nullopt},
        {"npm run typo",
         "Refused: QIR can't tell which package.json script `npm run typo` runs (no script `typo` was found), so it can't check it for "
         "destructive database commands. Name the script plainly (`npm run <script>`, after `cd <folder>` if needed)."},
        {"echo %PATH:~0,5%", fmt::format("Refused: this command uses cmd.exe variable editing (`%NAME:…%`), which QIR can't check for "
                                         "destructive database commands. {}", GUARD_NOTE)},
        {"npm run cmd", fmt::format("Refused: this command uses cmd.exe variable editing (`%NAME:…%`), which QIR can't check for "
                                    "destructive database commands. {} (in the package.json script `cmd`)", GUARD_NOTE)},
    };
    for (const auto& c : cases) EXPECT_EQ(check_command(c.command, dir.path()), c.refusal) << c.command;
}

TEST(DbGuard, AScreenThatCannotFinishRefuses) {
    // Each "-r" is a place where the data-folder rule may begin its options: the engine's
    // step limit ends the search long before it has tried them all.
    std::string command = "rm";
    for (int i = 0; i < 3000; ++i) command += " -r";
    test::TempDir dir;
    EXPECT_EQ(check_command(command, dir.path()),
              fmt::format("Refused: QIR could not finish checking this command for destructive database commands, so it does not run it. {}", GUARD_NOTE));
    EXPECT_EQ(check_command("rm -r -r build", dir.path()), std::nullopt) << "a short one is judged";
}

TEST(DbGuard, TautologiesOpenTheCondition) {
    const std::pair<const char*, bool> cases[] = {
        {" 1=1", true}, {" id = id", true}, {"('a'='a')", true}, {" a = b", false}, {" x and 1=1", false}, {" ", false},
    };
    for (const auto& [condition, expected] : cases) EXPECT_EQ(is_tautology(condition), expected) << condition;
}

}  // namespace
}  // namespace qir::kestrum::project_commands
