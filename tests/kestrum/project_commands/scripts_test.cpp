// Following project commands into the package.json scripts they run: the order scripts are
// reached in, and every case where what runs cannot be told.

#include "kestrum/project_commands/scripts.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace qir::kestrum::project_commands {
namespace {

namespace fs = std::filesystem;

// The descriptions of the scripts a command reaches from the folder, or the phrase.
Result<std::vector<std::string>> reached_from(const fs::path& folder, const std::string& command) {
    std::vector<ResolvedScript> scripts;
    VisitedScripts visited;
    if (auto done = resolve_package_scripts(command, folder, fs::path(), 0, scripts, visited); !done) return fail(done.error());
    std::vector<std::string> described;
    for (const auto& script : scripts) described.push_back(script.description);
    return described;
}

std::string script_of(const std::string& name) { return "the package.json script `" + name + "`"; }

TEST(ProjectScripts, ReachedScriptsAndWhatCannotBeTold) {
    test::TempDir dir;
    test::write_file(dir.path() / "package.json", R"({"scripts": {
        "pretest": "echo pre", "test": "npm run db:reset && jest", "db:reset": "node seed.js", "posttest": "echo post",
        "a": "npm run b", "b": "npm run a", "prepare": "husky",
        "l1": "npm run l2", "l2": "npm run l3", "l3": "npm run l4", "l4": "npm run l5", "l5": "npm run l6", "l6": "npm run l7", "l7": "echo end",
        "l3b": "npm run l4b", "l4b": "npm run l5b", "l5b": "npm run l6b", "l6b": "echo end",
        "nested": "bash -c 'cd web && npm run dev'", "all": "run-s lint a", "lint": "eslint ."}})");
    test::write_file(dir.path() / "packages/api/package.json", R"({"scripts": {"test": "vitest"}})");
    test::write_file(dir.path() / "web/package.json", R"({"scripts": {"dev": "vite"}})");
    test::write_file(dir.path() / "node_modules/.bin/eslint", "");
    const std::string NOT_TOLD = "which package.json script `{}` runs";
    const struct {
        std::string command;
        Result<std::vector<std::string>> reached;
    } cases[] = {
        {"npm test", std::vector<std::string>{script_of("pretest"), script_of("test"), script_of("db:reset"), script_of("posttest")}},
        {"npm t", std::vector<std::string>{script_of("pretest"), script_of("test"), script_of("db:reset"), script_of("posttest")}},
        {"npm run a", std::vector<std::string>{script_of("a"), script_of("b")}},
        {"npm run l3b", std::vector<std::string>{script_of("l3b"), script_of("l4b"), script_of("l5b"), script_of("l6b")}},
        {"npm run l1", fail("what runs past 6 levels of package.json scripts calling scripts")},
        {"npm start", std::vector<std::string>{}},
        {"bun run src/seed.ts", std::vector<std::string>{}},
        {"npx eslint .", std::vector<std::string>{}},
        {"yarn", std::vector<std::string>{script_of("prepare")}},
        {"cd packages/api && npm test", std::vector<std::string>{"the packages/api/package.json script `test`"}},
        {"cd packages/api/src && npm test", std::vector<std::string>{"the packages/api/package.json script `test`"}},
        {"npm run nested", std::vector<std::string>{script_of("nested"), "the web/package.json script `dev`"}},
        {"npm run all", std::vector<std::string>{script_of("all"), script_of("lint"), script_of("a"), script_of("b")}},
        {"NODE_ENV=test env -i npm --prefix packages/api test", std::vector<std::string>{"the packages/api/package.json script `test`"}},
        {"npm run lint2", fail("which package.json script `npm run lint2` runs (no script `lint2` was found)")},
        {"cd $DIR && npm test", fail(fmt::format(fmt::runtime(NOT_TOLD), "npm test"))},
        {"cd - && npm test", fail(fmt::format(fmt::runtime(NOT_TOLD), "npm test"))},
        {"npx turbo run build", fail(fmt::format(fmt::runtime(NOT_TOLD), "turbo run build"))},
        {"pnpm -r test", fail(fmt::format(fmt::runtime(NOT_TOLD), "pnpm -r test"))},
        {"npm --workspace=web test", fail(fmt::format(fmt::runtime(NOT_TOLD), "npm --workspace=web test"))},
        {"yarn workspaces run test", fail(fmt::format(fmt::runtime(NOT_TOLD), "yarn workspaces run test"))},
        {"npm --prefix ../elsewhere test", fail(fmt::format(fmt::runtime(NOT_TOLD), "npm --prefix ../elsewhere test"))},
        {"pytest -q", std::vector<std::string>{}},
    };
    for (const auto& c : cases) EXPECT_EQ(reached_from(dir.path(), c.command), c.reached) << c.command;
}

TEST(ProjectScripts, UnreadablePackageFilesSayWhy) {
    test::TempDir dir;
    test::write_file(dir.path() / "package.json", "{ not json");
    EXPECT_EQ(reached_from(dir.path(), "npm test"), Result<std::vector<std::string>>(fail("what " + (dir.path() / "package.json").string() + " runs (not valid JSON)")));
    fs::remove(dir.path() / "package.json");
    fs::create_symlink("/etc/hostname", dir.path() / "package.json");
    auto linked = reached_from(dir.path(), "npm test");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with("what " + dir.path().string() + "/package.json runs (")) << linked.error();
}

TEST(ProjectScripts, FoldersAreResolvedOnlyWhenCertain) {
    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"web", fs::path("a/web")}, {"./web/../api", fs::path("a/api")}, {"..", fs::path()}, {"../..", std::nullopt},
        {"$HOME", std::nullopt},    {"/tmp", std::nullopt},              {"~/x", std::nullopt}, {"we*", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [argument, folder] : cases) EXPECT_EQ(resolve_folder("a", argument), folder) << argument;
    EXPECT_TRUE(same_path_and_name({"a/../package.json", "x"}, {"a/../package.json", "x"}));
    EXPECT_FALSE(same_path_and_name({"package.json", "x"}, {"package.json", "y"}));
}

}  // namespace
}  // namespace qir::kestrum::project_commands

namespace qir::kestrum::project_commands {
namespace {

// The script names among the descriptions of reached scripts.
std::vector<std::string> reached_names(const fs::path& folder, const std::string& command) {
    std::vector<std::string> names;
    auto reached = reached_from(folder, command);
    EXPECT_TRUE(reached) << command << ": " << reached.error();
    for (const auto& description : reached.value_or(std::vector<std::string>{})) {
        auto open = description.find('`');
        names.push_back(description.substr(open + 1, description.size() - open - 2));
    }
    return names;
}

// Whether `ran` appears in `listed` in the same order (other entries may stand between).
bool in_order_within(const std::vector<std::string>& ran, const std::vector<std::string>& listed) {
    std::size_t at = 0;
    for (const auto& name : listed)
        if (at < ran.size() && ran[at] == name) ++at;
    return at == ran.size();
}

TEST(ProjectScripts, EveryScriptARealPackageManagerRunsIsFollowed) {
    const fs::path peers = test::source_dir() / "tests" / "peers" / "packagers" / "node_modules" / ".bin";
    nlohmann::json scripts = nlohmann::json::object();
    for (const char* name : {"pretest", "test", "posttest", "prex", "postx", "y", "preinstall", "install", "postinstall", "prepublish",
                             "preprepare", "prepare", "postprepare", "prepublishOnly", "prepack", "postpack"})
        scripts[name] = std::string("echo ") + name + " >> \"$RAN_LOG\"";
    scripts["x"] = "echo x >> \"$RAN_LOG\" && npm run y";
    const std::string package = nlohmann::json{{"name", "fixture"}, {"version", "1.0.0"}, {"private", true}, {"scripts", scripts}}.dump();

    const struct {
        std::string shown;  // the command as a project file would name it
        std::vector<std::string> run;
    } cases[] = {
        {"npm test", {"npm", "test"}},
        {"npm run x", {"npm", "run", "x"}},
        {"npm install --offline", {"npm", "install", "--offline"}},
        {"pnpm test", {(peers / "pnpm").string(), "test"}},
        {"pnpm run x", {(peers / "pnpm").string(), "run", "x"}},
        {"pnpm install --offline", {(peers / "pnpm").string(), "install", "--offline"}},
        {"yarn test", {(peers / "yarn").string(), "test"}},
        {"yarn run x", {(peers / "yarn").string(), "run", "x"}},
        {"yarn --offline", {(peers / "yarn").string(), "--offline"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        test::TempDir dir;
        const fs::path project = dir.folder("project");
        test::write_file(project / "package.json", package);
        const fs::path log = dir.path() / "ran.log";
        auto runs = test::run_program([&] {
            std::vector<std::string> args{"sh", "-c", "cd \"$0\" && exec \"$@\"", project.string()};
            args.insert(args.end(), c.run.begin(), c.run.end());
            return args;
        }(), {{"RAN_LOG", log.string()}, {"HOME", dir.folder("home").string()}, {"CI", "1"}, {"npm_config_update_notifier", "false"}});
        ASSERT_EQ(runs.status, 0) << runs.output << runs.errors;
        std::vector<std::string> ran;
        std::istringstream lines(test::read_file(log));
        for (std::string line; std::getline(lines, line);) ran.push_back(line);
        ASSERT_FALSE(ran.empty());
        auto listed = reached_names(project, c.shown);
        EXPECT_TRUE(in_order_within(ran, listed)) << "ran: " << nlohmann::json(ran) << " listed: " << nlohmann::json(listed);
    }
}

}  // namespace
}  // namespace qir::kestrum::project_commands
