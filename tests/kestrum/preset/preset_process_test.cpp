// The preset commands in the real program (--headless), over its bridge: fixture packs and
// repositories, the list with its detection reasons, the preview with a fingerprint checked
// by a Python script that follows the byte layout, and apply with the test stand-in of the
// device-owner check, the audit rows read back from the SQLCipher file.
#include "kestrum/project_commands/command_reader.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace qir::kestrum::preset::process_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct PresetWorld {
    test::TempDir dir;
    fs::path home = dir.folder("home");
    fs::path bin = dir.folder("bin");
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path data = home / "data" / "com.torvan.qirdesktop";
    fs::path packs = data / "skill-packs";
    fs::path prompts = dir.path() / "prompts";
    fs::path gate = dir.path() / "gate";

    PresetWorld() {
        std::error_code ec;
        fs::create_hard_link(test::desktop_binary(), bin / "qir-desktop", ec);
        if (ec) fs::copy_file(test::desktop_binary(), bin / "qir-desktop");
        fs::copy_file(test::local_auth_testshim(), bin / "libqir_local_auth.so");
        fs::create_directories(data);
        test::write_file(data / "settings.json", json{{"granted_file_roots", {granted.string()}}}.dump());
    }
    void pack(const std::string& id, const std::string& name, const json& preset) {
        json manifest{{"id", id}, {"name", name}, {"description", "d"}};
        if (!preset.is_null()) manifest["kestrum_preset"] = preset;
        test::write_file(packs / id / "manifest.json", manifest.dump(2));
    }
    std::unique_ptr<test::AppProcess> start(const char* answer) {
        test::Launch launch{bin / "qir-desktop",
                            {std::string("QIR_TEST_LOCAL_AUTH_ANSWER=") + answer, "QIR_TEST_LOCAL_AUTH_AVAILABLE=yes",
                             "QIR_TEST_LOCAL_AUTH_CALLS=" + prompts.string(), "QIR_TEST_LOCAL_AUTH_GATE=" + gate.string()}};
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

json invoked(const test::AppProcess& app, const std::string& command, const json& args) {
    auto reply = app.invoke(command, args.dump());
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.json();
}

std::string refused(const test::AppProcess& app, const std::string& command, const json& args) {
    auto reply = app.invoke(command, args.dump());
    EXPECT_NE(reply.status, 200) << reply.body;
    auto body = json::parse(reply.body, nullptr, false);
    return body.is_string() ? body.get<std::string>() : reply.body;
}

json file_entry(const std::string& path, const std::string& content) { return {{"path", path}, {"content", content}}; }

json with(json base, const json& more) {
    base.update(more);
    return base;
}

TEST(KestrumPresetProcess, TheListOrdersPresetsAndGivesTheirReasons) {
    PresetWorld world;
    const fs::path repo = world.granted / "web";
    test::write_file(repo / "package.json", R"({"dependencies": {"react": "18"}, "devDependencies": {"react": "18", "vite": "5"}, "resolutions": {"lodash": "4"}})");
    test::write_file(repo / "src/ui/App.tsx", "");
    test::write_file(repo / "node_modules/x/y.tsx", "");
    test::write_file(repo / ".torvan/project.yml", "environment:\n  git:\n    hosting: bitbucket\n");
    json ci{{"github", "\"on\": push\njobs:\n  a:\n    runs-on: x\n    steps:\n      - run: make\n"}, {"gitlab", "a:\n  script:\n    - make\n"}};
    world.pack("zeta-pack", "Zeta", {{"id", "web"}, {"name", "Web"}, {"version", "2.0.0"}, {"rules", "r"},
                                     {"detect", {{"files", {"package.json", "missing.txt"}}, {"patterns", {"**/*.tsx", "*.py"}},
                                                 {"package_json_deps", {"react", "lodash"}}}},
                                     {"ci", ci}});
    world.pack("alpha-pack", "Alpha", {{"id", "web2"}, {"name", "Web"}, {"version", "1"}, {"rules", "r"}});
    world.pack("Upper", "Upper", {{"id", "up"}, {"name", "Zeta first"}, {"version", "1"}, {"rules", "r"}});
    world.pack("no-preset", "Plain", nullptr);
    world.pack("broken", "Broken", {{"id", "Bad"}, {"name", "B"}, {"version", "1"}, {"rules", "r"}});
    world.pack(".old", "Old", {{"id", "old"}, {"name", "Old"}, {"version", "1"}, {"rules", "r"}});
    test::write_file(repo / ".torvan/presets.json",
                     R"({"schema": 1, "presets": {"zeta-pack/web": {"pack_id": "zeta-pack", "preset_id": "web", "version": "1.5.0",
                         "applied_at": "2026-01-01T00:00:00+00:00", "files": {}}}})");

    auto app = world.start("yes");
    ASSERT_TRUE(app->wait_ready()) << app->output();
    json list = invoked(*app, "kestrum_presets_list", {{"workspace", "  " + repo.string() + " "}});
    std::vector<std::string> order;
    for (const auto& entry : list) order.push_back(entry["pack_id"].get<std::string>() + "/" + entry["id"].get<std::string>());
    // By name, then pack id, byte by byte: "Web" before "Zeta first", "alpha-pack" before "zeta-pack".
    EXPECT_EQ(order, (std::vector<std::string>{"alpha-pack/web2", "zeta-pack/web", "Upper/up"}));
    const json& web = list[1];
    EXPECT_EQ(web["detected"], json({"file package.json", "**/*.tsx matches src/ui/App.tsx", "package.json depends on react"}));
    EXPECT_EQ(web["applied_version"], "1.5.0");
    EXPECT_EQ(web["ci_hosts"], json({"github", "gitlab"}));
    EXPECT_EQ(web["ci_export"].dump(),
              json({{"hosting", "bitbucket"}, {"path", nullptr}, {"forge", nullptr},
                    {"note", "Git hosting is bitbucket: QIR exports CI only for GitHub (Actions) and GitLab (CI)."}})
                  .dump());
    const auto ordered = nlohmann::ordered_json::parse(app->invoke("kestrum_presets_list", json{{"workspace", repo.string()}}.dump()).body);
    std::string keys;
    for (const auto& [key, _] : ordered.at(0).items()) keys += key + " ";
    EXPECT_EQ(keys, "pack_id pack_name id name version description ci_template ci_hosts ci_export has_rules file_count commands tests detected applied_version ");
    EXPECT_EQ(refused(*app, "kestrum_presets_list", {{"workspace", "relative"}}), "workspace must be an absolute path");
    app->terminate();
    EXPECT_EQ(app->wait_exit(), 0);
}

TEST(KestrumPresetProcess, PreviewThenApplyWritesWhatWasShownAfterTheOwnerConfirms) {
    PresetWorld world;
    const fs::path repo = world.granted / "shop";
    test::write_file(repo / "README.md", "the user's own\n");
    const std::string project_yml = "\xEF\xBB\xBF# our project\r\nname: \"Shop\"\r\ncommands:\r\n  lint: \"eslint .\"  # keep\r\nenvironment:\r\n  git:\r\n    hosting: gitlab\r\n";
    test::write_file(repo / ".torvan/project.yml", project_yml);
    json preset{{"id", "shop"},
                {"name", "Shop"},
                {"version", "1.0.0"},
                {"files", {file_entry("README.md", "# {{project_name}}\n"), file_entry("docs/guide.md", "Guide\n"), file_entry("scripts/setup.sh", "echo\n")}},
                {"rules", "Be kind."},
                {"ci", {{"github", "\"on\": push\njobs:\n  a:\n    runs-on: x\n    steps:\n      - run: npm test\n"},
                        {"gitlab", "unit:\n  script:\n    - npm test\n"}}},
                {"project_yml", {{"commands", {{{"name", "build"}, {"command", "make"}}}}, {"tests", {{{"name", "unit"}, {"command", "npm test"}}}}}}};
    preset["files"][0]["template"] = true;
    world.pack("shop-pack", "Shop Pack", preset);
    const json where{{"workspace", repo.string()}, {"packId", "shop-pack"}};
    auto apply = [&](const test::AppProcess& app, const json& plan, std::vector<std::string> ticks) {
        json args = where;
        args["sha256"] = plan["sha256"];
        args["overwrite"] = ticks;
        return app.invoke("kestrum_apply_preset", args.dump());
    };

    auto app = world.start("no");
    ASSERT_TRUE(app->wait_ready()) << app->output();
    json plan = invoked(*app, "kestrum_preset_preview", where);
    std::vector<std::string> statuses;
    for (const auto& f : plan["files"])
        statuses.push_back(f["path"].get<std::string>() + " " + f["status"].get<std::string>() + (f["needs_consent"].get<bool>() ? " tick" : ""));
    EXPECT_EQ(statuses, (std::vector<std::string>{"README.md conflict tick", "docs/guide.md new", "scripts/setup.sh new tick",
                                                  ".torvan/rules/preset-shop.md new", ".gitlab-ci.yml new tick", ".torvan/project.yml merge tick"}));
    EXPECT_EQ(plan["project_yml"]["added"], json::parse(R"([{"key":"commands.build","command":"make"},{"key":"environment.tests.unit","command":"npm test"}])"));
    EXPECT_EQ(plan["nothing_to_do"], false);
    test::write_file(world.dir.path() / "preview.json", plan.dump());
    auto oracle = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/oracles/presets/plan_fingerprint.py").string(), repo.string(),
                                     "shop-pack", (world.dir.path() / "preview.json").string()});
    ASSERT_EQ(oracle.status, 0) << oracle.errors;
    EXPECT_EQ(oracle.output, plan["sha256"].get<std::string>() + "\n");

    // A project whose CI folder differs from the host's only in letter case gets no CI export.
    const fs::path site = world.granted / "site";
    test::write_file(site / ".torvan/project.yml", "environment:\n  git:\n    hosting: github\n");
    fs::create_directories(site / ".GitHub/workflows");
    json site_plan = invoked(*app, "kestrum_preset_preview", {{"workspace", site.string()}, {"packId", "shop-pack"}});
    const json* ci = nullptr;
    for (const auto& f : site_plan["files"])
        if (f["source"] == "ci") ci = &f;
    ASSERT_NE(ci, nullptr) << site_plan.dump();
    EXPECT_EQ((*ci)["path"], ".github/workflows/qir-lite.yml");
    EXPECT_EQ((*ci)["status"], "blocked");
    EXPECT_EQ((*ci)["needs_consent"], false);
    EXPECT_EQ((*ci)["reason"], "This project has the folder .GitHub where your git host expects another letter case; QIR does not export CI into it.");

    // Refused before any prompt: a tick the preview did not ask about, a stale fingerprint.
    EXPECT_EQ(refused(*app, "kestrum_apply_preset", with(where, {{"sha256", plan["sha256"]}, {"overwrite", {"docs/guide.md"}}})),
              "Not applied: docs/guide.md is not a file of yours that this preview asks about.");
    test::write_file(repo / "notes.txt", "unrelated\n");
    test::write_file(repo / "docs/guide.md", "meanwhile\n");
    EXPECT_EQ(refused(*app, "kestrum_apply_preset", with(where, {{"sha256", plan["sha256"]}, {"overwrite", json::array()}})),
              "Not applied: the project or the preset changed since this preview was shown. Preview it again.");
    fs::remove_all(repo / "docs");
    EXPECT_EQ(world.prompt_count(), 0u);
    // The owner declines.
    auto declined = apply(*app, plan, {".torvan/project.yml"});
    EXPECT_NE(declined.status, 200);
    EXPECT_EQ(declined.json(), "Not applied: The password was not accepted (Authentication failure)");
    EXPECT_FALSE(fs::exists(repo / "docs"));
    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);

    app = world.start("delay");
    ASSERT_TRUE(app->wait_ready()) << app->output();
    // A file edited while the owner's prompt is open: refused after the confirmation.
    plan = invoked(*app, "kestrum_preset_preview", where);
    auto pending = std::async(std::launch::async, [&] { return apply(*app, plan, {}); });
    while (world.prompt_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test::write_file(repo / "docs/guide.md", "mine now\n");
    test::write_file(world.gate, "");
    auto late = pending.get();
    EXPECT_EQ(late.json(), "Not applied: the project or the preset changed since this preview was shown. Preview it again.");
    EXPECT_EQ(test::read_file(repo / "docs/guide.md"), "mine now\n");
    fs::remove_all(repo / "docs");

    plan = invoked(*app, "kestrum_preset_preview", where);
    auto written = apply(*app, plan, {".torvan/project.yml", "scripts/setup.sh"});
    ASSERT_EQ(written.status, 200) << written.body;
    json result = written.json();
    EXPECT_EQ(result["written"], json({"docs/guide.md", "scripts/setup.sh", ".torvan/rules/preset-shop.md", ".torvan/project.yml"}));
    EXPECT_EQ(result["skipped"], json::parse(R"J([{"path":"README.md","reason":"your file, left as it is (not ticked)"},
                                                  {"path":".gitlab-ci.yml","reason":"not written (not ticked)"}])J"));
    EXPECT_EQ(result["record_written"], true);
    EXPECT_EQ(result["commands_added"], json({"commands.build", "environment.tests.unit"}));
    EXPECT_EQ(test::read_file(repo / "README.md"), "the user's own\n");
    EXPECT_FALSE(fs::exists(repo / ".gitlab-ci.yml"));

    // The merged project file keeps its byte-order mark, line endings and comments.
    const std::string merged = test::read_file(repo / ".torvan/project.yml");
    EXPECT_TRUE(merged.starts_with("\xEF\xBB\xBF# our project\r\n"));
    EXPECT_NE(merged.find("  lint: \"eslint .\"  # keep\r\n  build: \"make\"\r\n"), std::string::npos) << merged;
    auto yaml = test::run_program({"/usr/bin/python3", "-c",
                                   "import json,sys,yaml; d=yaml.safe_load(open(sys.argv[1],encoding='utf-8-sig')); "
                                   "print(json.dumps([d['commands'], d['environment']['tests']], sort_keys=True))",
                                   (repo / ".torvan/project.yml").string()});
    ASSERT_EQ(yaml.status, 0) << yaml.errors;
    EXPECT_EQ(yaml.output, "[{\"build\": \"make\", \"lint\": \"eslint .\"}, {\"unit\": \"npm test\"}]\n");
    auto commands = project_commands::parse_commands(std::string_view(merged).substr(3));
    ASSERT_TRUE(commands) << commands.error();
    std::vector<std::string> keys;
    for (const auto& entry : *commands) keys.push_back(entry.key + "=" + entry.command);
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"commands.build=make", "commands.lint=eslint .", "environment.tests.unit=npm test"}));

    // The record and the device ledger list what was written.
    json record = json::parse(test::read_file(repo / ".torvan/presets.json"));
    const json& entry = record["presets"]["shop-pack/shop"];
    EXPECT_EQ(entry["version"], "1.0.0");
    EXPECT_EQ(entry["commands"], json({"commands.build", "environment.tests.unit"}));
    EXPECT_TRUE(entry["files"].contains("docs/guide.md"));
    EXPECT_FALSE(entry["files"].contains("README.md"));
    json ledger = json::parse(test::read_file(world.data / "kestrum-preset-ledger.json"));
    EXPECT_EQ(ledger[repo.string()]["shop-pack/shop"]["docs/guide.md"], entry["files"]["docs/guide.md"]);

    // Nothing left to write: unchanged, and no prompt.
    const std::size_t prompts = world.prompt_count();
    plan = invoked(*app, "kestrum_preset_preview", where);
    EXPECT_EQ(plan["nothing_to_do"], true) << plan.dump();
    auto again = apply(*app, plan, {});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["unchanged"], true);
    EXPECT_EQ(world.prompt_count(), prompts);

    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);
    EXPECT_EQ(world.audit_rows(), "kestrum_preset|refused\nkestrum_preset|changed\nkestrum_preset|refused\nkestrum_preset|changed\n");
}

}  // namespace
}  // namespace qir::kestrum::preset::process_tests
