// Building a chosen panel proposal: the strict proposal reader, the instruction as the coding
// engine reads it, and the task queued through the interface only for a registered folder.
#include "work/ai_farm.hpp"

#include "work/bridge_client.hpp"
#include "work/task_world.hpp"

#include <gtest/gtest.h>
#include <httplib.h>  // through the bridge client: compiled outside the unity batches
#include <nlohmann/json.hpp>

#include <string>

namespace qir::ai_farm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const FARM_PROPOSAL = R"({"id":"proposal-0","title":"Fix the login race","rationale":"Two logins overwrite the token.",
    "category":"bug","effort":"small","risk":"low"})";

const std::string FARM_TAIL =
    "Follow the project's own rules files and existing conventions — match the surrounding code rather than importing a different "
    "style.\n\nWork on a NEW git branch, never directly on main: if you are not already on a task branch, create one before your "
    "first edit. Do not commit or push unless the work is complete and verified.\n\nVERIFY before you claim completion: run the "
    "project's typecheck/build/tests and report the actual output. If you have no shell tool of your own, run them through QIR's "
    "run_system_command tool (the user approves each command); never claim a check passed that you could not run. If something "
    "fails, say so plainly with the error rather than describing the change as done. Finish with a short summary of what changed, "
    "what you verified, and anything you deliberately left out.";

TEST(FarmProposal, ReadingRules) {
    struct Case {
        const char* name;
        json value;
        std::string expected;  // the proposal written back, or the reader's error
    };
    json base = json::parse(FARM_PROPOSAL);
    auto with = [&](const char* key, json value) {
        json changed = base;
        changed[key] = std::move(value);
        return changed;
    };
    json every = with("files", json::array({"a.ts", "b.ts"}));
    every.update(json{{"agreement", 2}, {"sources", json::array({"openai"})}, {"x", 1}});
    json without_title = base;
    without_title.erase("title");
    const std::string plain = R"({"id":"proposal-0","title":"Fix the login race","rationale":"Two logins overwrite the token.",)"
                              R"("category":"bug","effort":"small","risk":"low",)";
    const Case cases[] = {
        {"only the required fields", base, plain + R"("files":[],"agreement":0,"sources":[]})"},
        {"every field and an unknown one", every,
         plain + R"("files":["a.ts","b.ts"],"agreement":2,"sources":["openai"]})"},
        {"texts untrimmed and any category", with("category", " anything "), R"({"id":"proposal-0","title":"Fix the login race",)"
                                                                              R"("rationale":"Two logins overwrite the token.","category":" anything ","effort":"small","risk":"low","files":[],"agreement":0,"sources":[]})"},
        {"the array form", json::array({"p", "t", "r", "c", "e", "k", json::array({"f"}), 3}),
         R"({"id":"p","title":"t","rationale":"r","category":"c","effort":"e","risk":"k","files":["f"],"agreement":3,"sources":[]})"},
        {"title missing", without_title, "missing field `title`"},
        {"a number for a text", with("risk", 1), "invalid type: number, expected a string for `risk`"},
        {"agreement -1", with("agreement", -1), "invalid type: number, expected an unsigned 64-bit integer for `agreement`"},
        {"agreement 1.5", with("agreement", 1.5), "invalid type: number, expected an unsigned 64-bit integer for `agreement`"},
        {"agreement null", with("agreement", nullptr), "invalid type: null, expected an unsigned 64-bit integer for `agreement`"},
        {"files null", with("files", nullptr), "invalid type: null, expected a sequence for `files`"},
        {"a file that is no text", with("files", json::array({"a", 1})), "invalid type: number, expected a sequence of strings for `files`"},
        {"ten array values", json::array({"p", "t", "r", "c", "e", "k", json::array(), 1, json::array(), "x"}),
         "invalid length 10, expected struct Proposal with at most 9 elements"},
        {"five array values", json::array({"p", "t", "r", "c", "e"}), "missing field `risk`"},
        {"a text", "proposal", "invalid type: string, expected struct Proposal"},
    };
    for (const auto& c : cases) {
        auto read = read_proposal(c.value);
        EXPECT_EQ(read ? proposal_json(*read).dump() : read.error(), c.expected) << c.name;
    }
}

TEST(FarmProposal, TheInstructionWithAndWithoutLikelyFiles) {
    Proposal proposal{.id = "p", .title = "Fix the login race", .rationale = "Two logins overwrite the token.", .category = "bug",
                      .effort = "small", .risk = "low"};
    const std::string head = "Implement the following in the project at /w s.\n\nTASK: Fix the login race\nWHY: Two logins overwrite the "
                             "token.\nCATEGORY: bug | EFFORT: small | RISK: low";
    EXPECT_EQ(build_instruction("/w s", proposal), head + "\n" + FARM_TAIL);
    proposal.files = {"src/auth.ts", "src/token.ts"};
    EXPECT_EQ(build_instruction("/w s", proposal), head + "\nLikely files: src/auth.ts, src/token.ts\n\n" + FARM_TAIL);
}

class FarmBuild : public test::TaskWorld {};

TEST_F(FarmBuild, AProposalBecomesATaskOnlyInARegisteredFolder) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    fs::path ws = dir.folder("ws");
    fs::path hidden = dir.folder("hidden");
    fs::path slashed = dir.folder("slashed");
    json registry = {{"workspaces",
                      {{{"id", "w1"}, {"path", ws.string()}},
                       {{"id", "w2"}, {"path", hidden.string()}, {"hidden", true}},
                       {{"id", "w3"}, {"path", slashed.string() + "/"}}}}};
    ASSERT_TRUE(settings::write_string(app, "qir_workspaces", registry.dump()));
    auto tasks_now = [&] { return tasks::list_background_tasks(app).value_or(std::vector<tasks::BackgroundTask>{}).size(); };

    json no_title = json::parse(FARM_PROPOSAL);
    no_title.erase("title");
    json negative = json::parse(FARM_PROPOSAL);
    negative["agreement"] = -1;
    struct Refusal {
        const char* name;
        json args;
        std::string error;
    };
    const Refusal refusals[] = {
        {"not a directory", {{"workspacePath", (ws / "missing").string()}, {"proposal", json::parse(FARM_PROPOSAL)}},
         "Not a directory: " + (ws / "missing").string()},
        {"registered only with a trailing slash", {{"workspacePath", slashed.string()}, {"proposal", json::parse(FARM_PROPOSAL)}},
         slashed.string() + " is not a registered workspace. Add it on the Code page first."},
        {"an unregistered folder", {{"workspacePath", dir.path().string()}, {"proposal", json::parse(FARM_PROPOSAL)}},
         dir.path().string() + " is not a registered workspace. Add it on the Code page first."},
        {"title missing", {{"workspacePath", ws.string()}, {"proposal", no_title}},
         "invalid args `proposal` for command `ai_farm_build`: missing field `title`"},
        {"agreement -1", {{"workspacePath", ws.string()}, {"proposal", negative}},
         "invalid args `proposal` for command `ai_farm_build`: invalid type: number, expected an unsigned 64-bit integer for `agreement`"},
    };
    for (const auto& r : refusals) {
        auto answer = ui.call("ai_farm_build", r.args);
        EXPECT_NE(answer.status, 200) << r.name;
        EXPECT_EQ(answer.body, r.error) << r.name;
    }
    EXPECT_EQ(tasks_now(), 0u) << "no task for any refusal";

    auto built = ui.call("ai_farm_build", {{"workspacePath", hidden.string()}, {"proposal", json::parse(FARM_PROPOSAL)}, {"engine", "claude"}});
    ASSERT_EQ(built.status, 200) << built.body;
    ASSERT_TRUE(built.body.is_string());
    std::string id = built.body.get<std::string>();
    ASSERT_TRUE(ui.wait_for([&](const auto& e) { return e.name == "bg-task-created" && e.data["task"]["id"] == id; }));
    auto created = ui.events();
    for (const auto& e : created)
        if (e.name == "bg-task-created") {
            EXPECT_EQ(e.data["task"]["task_type"], "ai_farm");
            EXPECT_EQ(e.data["task"]["title"], "Farm: Fix the login race");
        }
    auto row = tasks::get_task_result(app, id);
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->task_type, "ai_farm");
    EXPECT_EQ(row->engine, std::optional<std::string>("claude"));
    EXPECT_EQ(row->workspace_path, std::optional<std::string>(hidden.string()));
    EXPECT_EQ(row->prompt, "Implement the following in the project at " + hidden.string() +
                                                      ".\n\nTASK: Fix the login race\nWHY: Two logins overwrite the token.\n"
                                                      "CATEGORY: bug | EFFORT: small | RISK: low\n" + FARM_TAIL);
    EXPECT_EQ(tasks_now(), 1u);
}

TEST_F(FarmBuild, ReleaseDropsOnlyThatTasksFolder) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    tasks::set_conversation_folder("bg-task-task-farm-1", "/w/one");
    tasks::set_conversation_folder("bg-task-task-farm-2", "/w/two");
    EXPECT_EQ(ui.call("ai_farm_release", {{"taskId", "task-farm-1"}}).body, nullptr);
    EXPECT_EQ(tasks::conversation_folder("bg-task-task-farm-1"), std::nullopt);
    EXPECT_EQ(tasks::conversation_folder("bg-task-task-farm-2"), std::optional<std::string>("/w/two"));
    auto again = ui.call("ai_farm_release", {{"taskId", "task-farm-1"}});
    EXPECT_EQ(again.status, 200) << "an entry that is gone is no error";
    tasks::clear_conversation_folder("bg-task-task-farm-2");
}

}  // namespace
}  // namespace qir::ai_farm
