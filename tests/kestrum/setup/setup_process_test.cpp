// The set-up wizard's three commands in the real program (--headless), over its bridge: the
// status of fixture folders made with real git, and preview then save with the test
// stand-in of the device-owner check, the audit log read back from the SQLCipher file.
#include "kestrum/repo/contract.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

namespace qir::kestrum::setup::process_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void git(const fs::path& folder, std::vector<std::string> args) {
    std::vector<std::string> command{"git", "-C", folder.string(), "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                                     "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
    command.insert(command.end(), args.begin(), args.end());
    auto run = test::run_program(command);
    ASSERT_EQ(run.status, 0) << run.errors;
}

void commit_all(const fs::path& folder) {
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "--allow-empty", "-m", "start"});
}

const char* LITE_FILE =
    "name: \"client\"\nprofile: lite\nlite_contract: 1\nenvironment:\n  git:\n    hosting: none\n    default_branch: \"main\"\n"
    "    branch_policy: ticket-branch\n    push: never\n    pull: never\n    pr: never\n  local_dev:\n    method: other\n"
    "    notes: \"Run it by hand.\"\n  tests:\n    unit: \"  npm test  \"\n  deploy:\n    method: manual\n    notes: \"By hand.\"\n";

struct SetupWorld {
    test::TempDir dir;
    fs::path home = dir.folder("home");
    fs::path bin = dir.folder("bin");
    fs::path fake_tools = dir.folder("tools");
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path data = home / "data" / "com.torvan.qirdesktop";
    fs::path prompts = dir.path() / "prompts";
    fs::path gate = dir.path() / "gate";
    fs::path watched;  // when set, each prompt notes whether it existed at the prompt

    SetupWorld() {
        std::error_code ec;
        fs::create_hard_link(test::desktop_binary(), bin / "qir-desktop", ec);
        if (ec) fs::copy_file(test::desktop_binary(), bin / "qir-desktop");
        fs::copy_file(test::local_auth_testshim(), bin / "libqir_local_auth.so");
        fs::create_directories(data);
    }
    void grant(std::vector<fs::path> roots) {
        json list = json::array();
        for (const auto& root : roots) list.push_back(root.string());
        test::write_file(data / "settings.json", json{{"granted_file_roots", list}}.dump());
    }
    std::unique_ptr<test::AppProcess> start(const char* answer) {
        test::Launch launch{bin / "qir-desktop",
                            {std::string("QIR_TEST_LOCAL_AUTH_ANSWER=") + answer, "QIR_TEST_LOCAL_AUTH_AVAILABLE=yes",
                             "QIR_TEST_LOCAL_AUTH_CALLS=" + prompts.string(), "QIR_TEST_LOCAL_AUTH_GATE=" + gate.string(),
                             "PATH=" + fake_tools.string() + ":/usr/local/bin:/usr/bin:/bin"}};
        if (!watched.empty()) launch.env.push_back("QIR_TEST_LOCAL_AUTH_WATCH=" + watched.string());
        return std::make_unique<test::AppProcess>(home, std::vector<std::string>{"--password-store=basic"}, std::string{}, launch);
    }
    std::size_t prompt_count() const {
        std::ifstream in(prompts);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    // "target|outcome" of every "security_setting" row, in order.
    std::string audit_rows() const {
        auto vault = json::parse(test::read_file(data / "vault.json"));
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd",
                                      "PRAGMA key = '" + vault["db.encryption_key"].get<std::string>() + "';", (data / "qir_cache.db").string(),
                                      "SELECT target || '|' || outcome FROM audit_log WHERE action_type = 'security_setting' ORDER BY id;"});
        EXPECT_EQ(run.status, 0) << run.errors;
        return run.output.substr(run.output.find('\n') + 1);
    }
};

json status_of(const test::AppProcess& app, const fs::path& folder) {
    auto reply = app.invoke("project_setup_status", json{{"workspace", folder.string()}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
}

json answers(std::vector<std::pair<std::string, std::string>> tests) {
    json gates = json::array();
    for (const auto& [name, command] : tests) gates.push_back({{"name", name}, {"command", command}});
    return {{"name", "shop"},
            {"git", {{"hosting", "none"}, {"remote", ""}, {"default_branch", "main"}, {"branch_policy", "ticket-branch"}, {"push", "never"}, {"pull", "never"}, {"pr", "never"}}},
            {"local_dev", {{"method", "other"}, {"notes", "Run it by hand."}}},
            {"tests", gates},
            {"deploy", {{"method", "manual"}, {"notes", "By hand."}}}};
}

TEST(ProjectSetupProcess, StatusOfFixtureFolders) {
    SetupWorld world;
    const fs::path& g = world.granted;
    // WordPress theme, no git.
    test::write_file(g / "My Theme" / "style.css", "/*\nTheme Name: Shop Theme\n*/\n");
    // Next.js with a pnpm lock, an scp remote on github.com, a valid lite file, committed on main.
    const fs::path next = g / "next";
    test::write_file(next / "package.json",
                     R"({"dependencies": {"next": "14", "vite": "5"}, "scripts": {"dev": "next dev", "lint": "next lint", "test": "jest", "type-check": "tsc"}})");
    test::write_file(next / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    test::write_file(next / ".torvan" / "project.yml", LITE_FILE);
    git(next, {"init", "-q"});
    git(next, {"remote", "add", "origin", "git@github.com:acme/shop.git"});
    commit_all(next);
    git(next, {"worktree", "add", "-q", (g / "next-wt").string()});
    // Django with a compose file and a gitlab host, not named origin.
    const fs::path django = g / "django";
    test::write_file(django / "manage.py", "");
    test::write_file(django / "docker-compose.yml", "services: {}\n");
    git(django, {"init", "-q"});
    git(django, {"remote", "add", "upstream", "https://code.gitlab.example.com/team/app.git"});
    // Laravel with a password in its remote, in .git/config and in the project file.
    const fs::path laravel = g / "laravel";
    test::write_file(laravel / "artisan", "");
    test::write_file(laravel / "composer.json", R"({"scripts": {"test": "phpunit"}})");
    std::string with_password = LITE_FILE;
    with_password.replace(with_password.find("hosting: none"), 13, "hosting: github\n    remote: \"https://deploy:s3cret@github.com/acme/laravel.git\"");
    test::write_file(laravel / ".torvan" / "project.yml", with_password);
    git(laravel, {"init", "-q"});
    git(laravel, {"remote", "add", "origin", "https://deploy:s3cret@github.com/acme/laravel.git"});
    // A static site whose only branch is trunk.
    const fs::path site = g / "site";
    test::write_file(site / "index.html", "<h1>hi</h1>\n");
    git(site, {"init", "-q", "-b", "trunk"});
    commit_all(site);
    // A folder inside a full-pipeline repository, with its own file that is not YAML.
    const fs::path full = g / "full";
    test::write_file(full / ".torvan" / "project.yml", "profile: full\n");
    git(full, {"init", "-q"});
    test::write_file(full / "apps" / "client" / ".torvan" / "project.yml", "name: [unclosed\n");
    // A .torvan link, and a project file with contract errors.
    test::write_file(g / "elsewhere" / "project.yml", LITE_FILE);
    fs::create_directories(g / "linked");
    fs::create_directory_symlink(g / "elsewhere", g / "linked" / ".torvan");
    test::write_file(g / "errors" / ".torvan" / "project.yml", "name: broken\nprofile: lite\nlite_contract: 2\n");
    // A folder directly inside a HOME that is itself a repository.
    git(world.home, {"init", "-q"});
    const fs::path in_home = world.home / "proj";
    fs::create_directories(in_home);
    // Tools: php only on the fake tree first on PATH; node in an nvm folder of HOME.
    test::write_file(world.fake_tools / "php", "");
    test::write_file(world.home / ".nvm" / "versions" / "node" / "v20.1.0" / "bin" / "node", "");
    test::write_file(world.home / ".nvm" / "versions" / "node" / "v18.0.0" / "bin" / "node", "");

    world.grant({g, in_home});
    auto app = world.start("no");
    ASSERT_TRUE(app->wait_ready()) << app->output();

    // The Next.js folder, whole.
    json status = status_of(*app, next);
    EXPECT_EQ(status["workspace"], next.string());
    EXPECT_EQ(status["os"], "linux");
    EXPECT_EQ(status["eligible"], true);
    EXPECT_EQ(status["refused"], nullptr);
    EXPECT_EQ(status["exists"], true);
    EXPECT_EQ(status["is_lite"], true);
    EXPECT_EQ(status["contract_errors"], json::array());
    EXPECT_EQ(status["saved"]["tests"], json::parse(R"([{"name": "unit", "command": "npm test"}])"));
    EXPECT_EQ(status["detected"].dump(), json::parse(R"({"stacks": [{"id": "nextjs", "label": "Next.js", "evidence": ["package.json depends on next"]}],
                                                     "primary": "nextjs", "package_manager": "pnpm"})").dump());
    EXPECT_EQ(status["git"].dump(), json::parse(R"({"is_repo": true, "remote": "git@github.com:acme/shop.git", "remote_note": null,
                                                "default_branch": "main", "branch_guessed": false, "hosting": "github"})").dump());
    const json suggested = json::parse(R"({"name": "next",
        "git": {"hosting": "github", "remote": "git@github.com:acme/shop.git", "default_branch": "main", "branch_policy": "ticket-branch",
                "push": "ask", "pull": "ask", "pr": "ask"},
        "local_dev": {"method": "npm-dev", "start_command": "pnpm dev", "url": "http://localhost:3000", "notes": ""},
        "tests": [{"name": "lint", "command": "pnpm lint"}, {"name": "typecheck", "command": "pnpm type-check"}, {"name": "unit", "command": "pnpm test"}],
        "deploy": {"method": "", "notes": ""}})");
    EXPECT_EQ(status["suggested"].dump(), suggested.dump());
    // The members in the order the wizard reads them.
    auto in_order = [](const nlohmann::ordered_json& object) {
        std::string keys;
        for (const auto& [key, _] : object.items()) keys += key + " ";
        return keys;
    };
    const auto ordered = nlohmann::ordered_json::parse(app->invoke("project_setup_status", json{{"workspace", next.string()}}.dump()).body);
    EXPECT_EQ(in_order(ordered), "workspace os eligible refused full_kestrum exists is_lite contract_errors saved detected git suggested tools ");
    EXPECT_EQ(in_order(ordered["git"]), "is_repo remote remote_note default_branch branch_guessed hosting ");
    EXPECT_EQ(in_order(ordered["suggested"]), "name git local_dev tests deploy ");
    EXPECT_EQ(in_order(ordered["suggested"]["git"]), "hosting remote default_branch branch_policy push pull pr ");
    EXPECT_EQ(in_order(ordered["tools"][0]), "id label path install_url note ");
    const json& tools = status["tools"];
    ASSERT_EQ(tools.size(), 5u);
    EXPECT_EQ(tools[0]["id"], "git");
    EXPECT_EQ(tools[0]["path"], "/usr/bin/git");
    EXPECT_EQ(tools[0]["note"], nullptr);
    // The nvm folder that sorts last, unless an install place that comes before it holds a node.
    if (!fs::exists("/usr/local/bin/node") && !fs::exists("/home/linuxbrew/.linuxbrew/bin/node")) {
        EXPECT_EQ(tools[1]["path"], (world.home / ".nvm/versions/node/v20.1.0/bin/node").string());
    }
    EXPECT_EQ(tools[2]["id"], "php");
    EXPECT_EQ(tools[2]["path"], (world.fake_tools / "php").string());
    EXPECT_EQ(tools[2]["install_url"], "https://www.php.net/manual/en/install.unix.php");
    EXPECT_EQ(tools[4]["id"], "python");

    struct Case {
        fs::path folder;
        json expected;  // members of the reply that must hold these values
    };
    const std::string client = (full / "apps" / "client").string();
    const std::vector<Case> cases = {
        {g / "My Theme",
         {{"eligible", true}, {"exists", false}, {"saved", nullptr}, {"detected", {{"stacks", {{{"id", "wordpress"}, {"label", "WordPress"}, {"evidence", {"style.css has a WordPress theme header"}}}}}, {"primary", "wordpress"}, {"package_manager", nullptr}}},
          {"git", {{"is_repo", false}, {"remote", nullptr}, {"remote_note", nullptr}, {"default_branch", nullptr}, {"branch_guessed", false}, {"hosting", "none"}}}}},
        {g / "next-wt",
         {{"eligible", false}, {"is_lite", true}, {"refused", "This folder is a linked git worktree or a submodule. Set up the main repository folder instead."}}},
        {django,
         {{"eligible", true}, {"detected", {{"stacks", {{{"id", "django"}, {"label", "Django"}, {"evidence", {"manage.py exists"}}}, {{"id", "docker-compose"}, {"label", "Docker Compose"}, {"evidence", {"docker-compose.yml exists"}}}}}, {"primary", "django"}, {"package_manager", nullptr}}},
          {"git", {{"is_repo", true}, {"remote", "https://code.gitlab.example.com/team/app.git"}, {"remote_note", nullptr}, {"default_branch", "main"}, {"branch_guessed", true}, {"hosting", "gitlab"}}}}},
        {laravel,
         {{"eligible", true}, {"is_lite", false}, {"contract_errors", {"environment.git.remote.credentials"}},
          {"git", {{"is_repo", true}, {"remote", nullptr}, {"remote_note", "The remote in .git/config carries a password or token, so QIR did not copy it. Enter it without credentials."}, {"default_branch", "main"}, {"branch_guessed", true}, {"hosting", "none"}}}}},
        {site, {{"eligible", true}, {"detected", {{"stacks", {{{"id", "static"}, {"label", "Static site"}, {"evidence", {"index.html exists, no package.json"}}}}}, {"primary", "static"}, {"package_manager", nullptr}}},
                {"git", {{"is_repo", true}, {"remote", nullptr}, {"remote_note", nullptr}, {"default_branch", "trunk"}, {"branch_guessed", true}, {"hosting", "none"}}}}},
        {full / "apps" / "client",
         {{"eligible", false}, {"full_kestrum", true}, {"exists", true}, {"saved", nullptr},
          {"refused", "This folder is inside " + full.string() + ", which uses the full Torvan Kestrum. Kestrum Lite set-up is for client projects."}}},
        {g / "linked",
         {{"eligible", false}, {"exists", false}, {"refused", "QIR can't read .torvan/project.yml: " + (g / "linked" / ".torvan").string() + " is a symlink; QIR never writes through a symlink"}}},
        {g / "errors",
         {{"eligible", true}, {"exists", true}, {"is_lite", false}, {"contract_errors", repo::validate("name: broken\nprofile: lite\nlite_contract: 2\n")}}},
        {in_home,
         {{"eligible", false}, {"refused", "This folder has no git repository of its own (git would treat it as part of " + world.home.string() + "). Run `git init` in this folder first."}}},
    };
    for (const auto& c : cases) {
        json reply = status_of(*app, c.folder);
        EXPECT_EQ(reply["os"], "linux");
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(reply[key].dump(), value.dump()) << c.folder << " " << key;
    }
    // The suggestions that the folders' files make.
    json theme = status_of(*app, g / "My Theme")["suggested"]["local_dev"];
    EXPECT_EQ(theme.dump(), json({{"method", "other"}, {"start_command", ""}, {"url", "http://my-theme.local"}, {"notes", "Start the site in the Local app."}}).dump());
    json dj = status_of(*app, django)["suggested"];
    EXPECT_EQ(dj["local_dev"]["method"], "docker-compose");
    EXPECT_EQ(dj["tests"], json::parse(R"([{"name":"unit","command":"python manage.py test"}])"));
    EXPECT_EQ(dj["git"]["pr"], "ask");
    json lv = status_of(*app, laravel);
    EXPECT_EQ(lv["detected"]["stacks"].size(), 1u) << "a Laravel folder is not also a Composer one";
    EXPECT_EQ(lv["suggested"]["local_dev"].dump(), json({{"method", "valet"}, {"start_command", "valet link"}, {"url", "http://laravel.test"}, {"notes", ""}}).dump());
    EXPECT_EQ(lv["suggested"]["tests"], json::parse(R"([{"name":"unit","command":"composer test"}])"));
    EXPECT_EQ(lv["suggested"]["git"]["push"], "never");
    EXPECT_EQ(lv["suggested"]["git"]["remote"], "");
    EXPECT_EQ(lv["saved"]["git"]["remote"], "") << "a saved remote with a password is not shown";
    EXPECT_EQ(lv["saved"]["name"], "client");

    auto relative = app->invoke("project_setup_status", R"({"workspace": "relative/path"})");
    EXPECT_EQ(relative.status, 400);
    EXPECT_EQ(relative.json(), "workspace must be an absolute path");
    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);
}

TEST(ProjectSetupProcess, PreviewThenSaveWithTheOwnersConfirmation) {
    SetupWorld world;
    const fs::path shop = world.granted / "shop";
    fs::create_directories(shop);
    git(shop, {"init", "-q"});
    const fs::path file = shop / ".torvan" / "project.yml";
    world.grant({world.granted});
    // Each prompt notes whether the other folder's project file, which the first of the two
    // saves at the end writes, was there yet.
    const fs::path other = world.granted / "other";
    fs::create_directories(other);
    world.watched = other / ".torvan" / "project.yml";
    const std::string folder = shop.string();
    auto preview = [&](const test::AppProcess& app, const json& a) {
        auto reply = app.invoke("project_setup_preview", json{{"workspace", folder}, {"answers", a}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    };
    auto save = [&](const test::AppProcess& app, const json& a, const std::string& sha) {
        auto reply = app.invoke("project_setup_save", json{{"workspace", folder}, {"answers", a}, {"sha256", sha}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    };
    const json first = answers({{"unit", "make test"}, {"reset", "bin/rails db:reset"}});

    {
        auto app = world.start("no");
        ASSERT_TRUE(app->wait_ready()) << app->output();
        json plan = preview(*app, first);
        EXPECT_EQ(plan["status"], "new");
        EXPECT_EQ(plan["old_sha256"], nullptr);
        EXPECT_EQ(plan["can_save"], true) << plan.dump();
        EXPECT_EQ(plan["warnings"].size(), 1u);
        EXPECT_EQ(plan["warnings"][0]["key"], "environment.tests.reset");
        EXPECT_EQ(plan["diff"][0]["kind"], "add");
        const auto ordered = nlohmann::ordered_json::parse(app->invoke("project_setup_preview", json{{"workspace", folder}, {"answers", first}}.dump()).body);
        std::string keys;
        for (const auto& [key, _] : ordered.items()) keys += key + " ";
        EXPECT_EQ(keys, "workspace path status reason diff old_sha256 new_sha256 sha256 contract_errors warnings can_save ");
        // The owner declines: nothing is written, the refusal is audited.
        EXPECT_EQ(save(*app, first, plan["sha256"]), "Not saved: The password was not accepted (Authentication failure)");
        EXPECT_FALSE(fs::exists(file));
        // A record the interface got wrong is refused before the body.
        json wrong = first;
        wrong["git"]["remote"] = nullptr;
        auto rejected = app->invoke("project_setup_preview", json{{"workspace", folder}, {"answers", wrong}}.dump());
        EXPECT_EQ(rejected.status, 400);
        EXPECT_EQ(rejected.json(), "invalid args `answers` for command `project_setup_preview`: invalid type: null, expected a string for `git.remote`");
        app->terminate();
        ASSERT_EQ(app->wait_exit(), 0);
    }
    EXPECT_EQ(world.audit_rows(), "project_setup|refused\n");

    auto app = world.start("delay");
    ASSERT_TRUE(app->wait_ready()) << app->output();
    test::write_file(world.gate, "");
    json plan = preview(*app, first);
    json written = save(*app, first, "  " + plan["sha256"].get<std::string>() + "\n");
    EXPECT_EQ(written.dump(), json({{"workspace", folder}, {"path", ".torvan/project.yml"}, {"written", true}}).dump());
    auto sum = test::run_program({"sha256sum", file.string()});
    EXPECT_EQ(sum.output.substr(0, 64), plan["new_sha256"]);
    EXPECT_EQ(world.prompt_count(), 2u);

    // Nothing changed: "same", and the save asks nothing.
    json same = preview(*app, first);
    EXPECT_EQ(same["status"], "same");
    EXPECT_EQ(same["diff"], json::array());
    EXPECT_EQ(same["can_save"], false);
    EXPECT_EQ(save(*app, first, same["sha256"]).dump(), json({{"workspace", folder}, {"path", ".torvan/project.yml"}, {"written", false}}).dump());
    EXPECT_EQ(world.prompt_count(), 2u);

    // An edit by hand after the preview: refused before any prompt.
    const json second = answers({{"unit", "make check"}});
    json update = preview(*app, second);
    EXPECT_EQ(update["status"], "update");
    test::write_file(file, test::read_file(file) + "# edited by hand\n");
    const std::string edited = test::read_file(file);
    EXPECT_EQ(save(*app, second, update["sha256"]), "Not saved: project.yml or your answers changed since this preview was shown. Preview it again.");
    EXPECT_EQ(world.prompt_count(), 2u);
    EXPECT_EQ(test::read_file(file), edited);

    // An edit while the owner's prompt is open.
    fs::remove(world.gate);
    update = preview(*app, second);
    auto pending = std::async(std::launch::async, [&] { return save(*app, second, update["sha256"]); });
    while (world.prompt_count() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test::write_file(file, edited + "# edited again\n");
    test::write_file(world.gate, "");
    EXPECT_EQ(pending.get(), "Not saved: project.yml or your answers changed since this preview was shown. Preview it again.");
    EXPECT_EQ(test::read_file(file), edited + "# edited again\n");

    // Two saves: the second one's prompt comes after the first one's write, which the
    // prompts' own notes tell.
    fs::remove(world.gate);
    json other_plan = app->invoke("project_setup_preview", json{{"workspace", other.string()}, {"answers", first}}.dump()).json();
    update = preview(*app, second);
    auto first_save = std::async(std::launch::async, [&] {
        return app->invoke("project_setup_save", json{{"workspace", other.string()}, {"answers", first}, {"sha256", other_plan["sha256"]}}.dump()).json();
    });
    while (world.prompt_count() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second_save = std::async(std::launch::async, [&] { return save(*app, second, update["sha256"]); });
    test::write_file(world.gate, "");
    EXPECT_EQ(first_save.get()["written"], true);
    EXPECT_EQ(second_save.get()["written"], true);
    std::vector<std::string> noted;
    {
        std::ifstream in(world.prompts);
        for (std::string line; std::getline(in, line);) noted.push_back(line.substr(line.rfind('\t') + 1));
    }
    EXPECT_EQ(noted, (std::vector<std::string>{"absent", "absent", "absent", "absent", "present"}))
        << "the second save's prompt came before the first save's write";

    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);
    EXPECT_EQ(world.audit_rows(),
              "project_setup|refused\nproject_setup|changed\nproject_setup|changed\nproject_setup|refused\nproject_setup|changed\nproject_setup|changed\n");
}

}  // namespace
}  // namespace qir::kestrum::setup::process_tests
