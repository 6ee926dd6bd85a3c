// Building packs piece by piece on a real SQLCipher file: creation and its slug, procedure
// saves with their version snapshots, context files, trigger commands, the index text, the
// pinned list, the one-component rule for every id and file name, and the pack lock under
// concurrent edits and a re-install.
#include "packs/pack_world.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_commands.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_stats.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_transfer.hpp"
#include "storage/settings.hpp"

#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string procedure(const std::string& id, const std::string& name) {
    return json{{"id", id}, {"name", name}, {"description", "d"}, {"trigger", "t"},
                {"steps", json::array({{{"action", "tool"}, {"description", "s"}}})}}
        .dump();
}

class SkillsAuthor : public test::PackWorld {
protected:
    skills::SkillPackManifest create(const std::string& name) {
        auto made = skills::create_pack(*app, name, "About it", {"x"});
        EXPECT_TRUE(made) << made.error();
        return made ? *made : skills::SkillPackManifest{};
    }
    std::vector<std::string> command_triggers(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& c : skills::read_commands(*app, id).value_or(std::vector<skills::SkillCommand>{})) out.push_back(c.trigger);
        return out;
    }
};

TEST_F(SkillsAuthor, CreateMakesTheSlugFolderAndNothingWhenTheNameCannotBeUsed) {
    auto made = skills::create_pack(*app, "My Cool Pack!", "About it", {"sales", "crm"});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->id, "my-cool-pack");
    EXPECT_EQ(made->version, "1.0.0");
    EXPECT_EQ(made->created_at, "2026-05-28T20:26:40.250+00:00");
    EXPECT_EQ(made->updated_at, made->created_at);
    EXPECT_EQ(skills::read_manifest(*app, "my-cool-pack")->tags, (std::vector<std::string>{"sales", "crm"}));
    EXPECT_EQ(test::read_file(packs() / "my-cool-pack" / "index.md"), "# My Cool Pack!\n\nAbout it\n");
    EXPECT_EQ(test::read_file(packs() / "my-cool-pack" / "commands.json"), "{\n  \"commands\": []\n}");
    EXPECT_TRUE(fs::is_directory(packs() / "my-cool-pack" / "procedures"));
    EXPECT_TRUE(fs::is_directory(packs() / "my-cool-pack" / "context"));

    auto before = store_tree();
    struct Case {
        std::string name;
        std::string failure;
    };
    const Case refused[] = {
        {"My-Cool-Pack", "Skill pack 'my-cool-pack' already exists"},
        {"!!!", "Name produces an empty slug"},
        {"  ", "Name produces an empty slug"},
        {std::string(65, 'a'), "Invalid ID: '" + std::string(65, 'a') + "'"},
    };
    for (const Case& c : refused) {
        auto again = skills::create_pack(*app, c.name, "", {});
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), c.failure);
        EXPECT_EQ(store_tree(), before) << c.name << ": a refused create writes nothing";
    }

    // A dangling link at the slug's place is something there too, and is left alone.
    fs::create_symlink(dir.path() / "nowhere", packs() / "taken");
    EXPECT_EQ(skills::create_pack(*app, "Taken", "", {}).error(), "Skill pack 'taken' already exists");
    EXPECT_TRUE(fs::is_symlink(packs() / "taken"));
}

TEST_F(SkillsAuthor, TheCreateCommandReadsAnAbsentTagListAsEmpty) {
    // The chat's create phrase sends a name and an empty description only.
    auto reply = call(skills_commands::skill_create_pack, "skill_create_pack", {{"name", "invoices"}, {"description", ""}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["id"], "invoices");
    EXPECT_EQ((*reply)["tags"], json::array());
    auto wrong = call(skills_commands::skill_create_pack, "skill_create_pack", {{"name", "x"}, {"description", ""}, {"tags", "a"}});
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(), HasSubstr("tags"));
}

TEST_F(SkillsAuthor, EachProcedureSaveFirstKeepsThePackAsItWasWithItsSuccessRate) {
    create("Report");
    add_runs("report", 3, 4);
    ASSERT_TRUE(skills::save_procedure(*app, "report", procedure("weekly", "First")));
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(skills::save_procedure(*app, "report", procedure("weekly", "Second")));

    auto manifest = skills::read_manifest(*app, "report");
    EXPECT_EQ(manifest->procedure_count, 1u) << "the same id replaces its file";
    EXPECT_EQ(manifest->updated_at, "2026-05-28T20:26:45.250+00:00");
    EXPECT_EQ(skills::parse_procedure(test::read_file(packs() / "report" / "procedures" / "weekly.json"))->name, "Second");

    auto versions = skills::list_pack_versions(*app, "report");
    ASSERT_TRUE(versions) << versions.error();
    ASSERT_EQ(versions->size(), 2u);
    EXPECT_EQ((*versions)[0].version_num, 2);
    EXPECT_EQ((*versions)[1].version_num, 1);
    auto first = skills::parse_pack_content((*versions)[1].content_json);
    auto second = skills::parse_pack_content((*versions)[0].content_json);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->procedures.empty()) << "version 1 is the pack before its first procedure";
    ASSERT_EQ(second->procedures.size(), 1u);
    EXPECT_EQ(second->procedures[0].name, "First");
    EXPECT_EQ((*versions)[0].prev_success_rate, 0.75);
    EXPECT_EQ((*versions)[1].created_at, "2026-05-28T20:26:40.250+00:00");
}

TEST_F(SkillsAuthor, AProcedureThatCannotBeSavedWritesNeitherAFileNorAVersion) {
    create("Report");
    auto before = store_tree();
    struct Case {
        std::string text;
        std::string failure;
    };
    const Case refused[] = {
        // The empty id would be a file named ".json" that no count or listing sees.
        {procedure("", "Nameless"), "Invalid ID: ''"},
        {procedure("../escape", "Out"), "Invalid ID: '../escape'"},
        {procedure("a/b", "Nested"), "Invalid ID: 'a/b'"},
        {procedure("a.b", "Dotted"), "Invalid ID: 'a.b'"},
        {R"({"id":"x","name":"x","description":"","trigger":""})", "Invalid procedure JSON: missing field `steps`"},
    };
    for (const Case& c : refused) {
        auto saved = skills::save_procedure(*app, "report", c.text);
        ASSERT_FALSE(saved) << c.text;
        EXPECT_THAT(saved.error(), StartsWith(c.failure));
        EXPECT_EQ(store_tree(), before) << c.text;
    }
    EXPECT_TRUE(rows("SELECT pack_id FROM pack_versions").empty());
}

TEST_F(SkillsAuthor, PackIdsAndContextFileNamesMustBeOnePlainComponent) {
    create("Report");
    auto before = store_tree();
    for (std::string id : {"../report", "report/..", ".", "..", "", "a b", "/tmp"}) {
        SCOPED_TRACE(id);
        EXPECT_THAT(skills::write_context_file(*app, id, "a.md", "x").error(), StartsWith("Invalid ID"));
        EXPECT_THAT(skills::save_procedure(*app, id, procedure("p", "P")).error(), StartsWith("Invalid ID"));
        EXPECT_THAT(skills::add_command(*app, id, "t", "p", "").error(), StartsWith("Invalid ID"));
        EXPECT_THAT(skills::update_index_text(*app, id, "x").error(), StartsWith("Invalid ID"));
        EXPECT_THAT(skills::delete_pack(*app, id).error(), StartsWith("Invalid ID"));
    }
    for (std::string name : {"../x", "a/b", "..", ".env", "", " x", "a\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(skills::write_context_file(*app, "report", name, "secret").error(), "Invalid filename");
    }
    EXPECT_EQ(store_tree(), before);
    EXPECT_FALSE(fs::exists(data / "x"));
}

TEST_F(SkillsAuthor, ContextFilesCountTheRegularFilesOfTheFolder) {
    create("Report");
    fs::path context = packs() / "report" / "context";
    test::write_file(context / "a.md", "A");
    test::write_file(context / "b.md", "B");
    fs::create_directories(context / "sub");
    ASSERT_TRUE(skills::write_context_file(*app, "report", "c.md", "C"));
    EXPECT_EQ(skills::read_manifest(*app, "report")->context_file_count, 3u);
    ASSERT_TRUE(skills::write_context_file(*app, "report", "c.md", "C2"));
    EXPECT_EQ(skills::read_manifest(*app, "report")->context_file_count, 3u);
    EXPECT_EQ(test::read_file(context / "c.md"), "C2");
    for (const auto& entry : fs::directory_iterator(context))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "nothing is left beside the files";
}

// A pack's own folders are written into and read only when they are the pack's: one that is
// a link leads out of the store, to files the pack must neither change nor bring to the model.
TEST_F(SkillsAuthor, APacksFoldersAreNeverFollowedOutOfIt) {
    create("Report");
    ASSERT_TRUE(skills::save_procedure(*app, "report", procedure("kept", "Kept")));
    const fs::path outside = dir.folder("outside");
    test::write_file(outside / "notes.md", "outside notes");
    test::write_file(outside / "stolen.json", procedure("stolen", "Stolen"));
    fs::remove_all(packs() / "report" / "context");
    fs::create_directory_symlink(outside, packs() / "report" / "context");
    // A file in the pack's own folder that links out is left out as well.
    fs::create_symlink(outside / "stolen.json", packs() / "report" / "procedures" / "linked.json");

    auto written = skills::write_context_file(*app, "report", "a.md", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to write context file: " + (packs() / "report" / "context").string() +
                                   " is a link, and a pack's folders are never followed out of it");
    EXPECT_FALSE(fs::exists(outside / "a.md"));

    auto content = skills::load_pack_content(*app, "report");
    ASSERT_TRUE(content) << content.error();
    EXPECT_TRUE(content->context_files.empty());
    ASSERT_EQ(content->procedures.size(), 1u);
    EXPECT_EQ(content->procedures[0].id, "kept");

    fs::remove(packs() / "report" / "procedures" / "linked.json");
    fs::rename(packs() / "report" / "procedures", dir / "moved");
    fs::create_directory_symlink(outside, packs() / "report" / "procedures");
    EXPECT_THAT(skills::save_procedure(*app, "report", procedure("p", "P")).error(), HasSubstr("is a link"));
    EXPECT_FALSE(fs::exists(outside / "p.json"));
}

TEST_F(SkillsAuthor, CommandsAppendAndNeedTheirFile) {
    create("Report");
    ASSERT_TRUE(skills::add_command(*app, "report", "run it", "weekly", "first"));
    ASSERT_TRUE(skills::add_command(*app, "report", "run it", "weekly", "second"));
    auto commands = skills::read_commands(*app, "report");
    ASSERT_EQ(commands->size(), 2u);
    EXPECT_EQ((*commands)[0].description, "first");
    EXPECT_EQ((*commands)[1].description, "second");

    fs::remove(packs() / "report" / "commands.json");
    auto added = skills::add_command(*app, "report", "t", "p", "");
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error(), StartsWith("Failed to read commands.json: "));
    EXPECT_FALSE(fs::exists(packs() / "report" / "commands.json")) << "nothing is created";
}

TEST_F(SkillsAuthor, TheIndexTextIsReplacedOnlyInAPackThatExists) {
    create("Report");
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(skills::update_index_text(*app, "report", "# New\n"));
    EXPECT_EQ(test::read_file(packs() / "report" / "index.md"), "# New\n");
    EXPECT_EQ(skills::read_manifest(*app, "report")->updated_at, "2026-05-28T20:26:41.250+00:00");
    EXPECT_EQ(skills::update_index_text(*app, "missing", "x").error(), "Skill pack 'missing' not found");
    EXPECT_FALSE(fs::exists(packs() / "missing"));
}

TEST(SkillsAuthorWithoutDatabase, AProcedureSaveSucceedsWithoutASnapshot) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path() / "data", dir.path() / "logs"});
    ASSERT_TRUE(skills::create_pack(app, "Solo", "", {}));
    ASSERT_TRUE(skills::save_procedure(app, "solo", procedure("only", "Only")));
    EXPECT_EQ(skills::read_manifest(app, "solo")->procedure_count, 1u);
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "skill-packs" / "solo" / "procedures" / "only.json"));
    EXPECT_EQ(skills::list_pack_versions(app, "solo").error(), "The local database is not available.");
}

TEST_F(SkillsAuthor, ThePinnedListKeepsFiveAndReadsOnlyItsOwnForms) {
    const std::vector<std::string> five{"a", "b", "c", "d", "e"};
    ASSERT_TRUE(skills::set_loaded_pack_ids(*app, five));
    EXPECT_EQ(*skills::loaded_pack_ids(*app), five);
    auto six = skills::set_loaded_pack_ids(*app, {"a", "b", "c", "d", "e", "f"});
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error(), "Cannot load more than 5 skill packs at once");
    EXPECT_EQ(*skills::loaded_pack_ids(*app), five) << "a refusal leaves the list";
    EXPECT_EQ(settings::get_string(*app, "pinned_skill_packs"), R"(["a","b","c","d","e"])");

    struct Case {
        const char* what;
        std::optional<json> pinned;
        std::optional<json> older;
        std::vector<std::string> read;
    };
    const Case cases[] = {
        {"only the older key", std::nullopt, R"(["old"])", {"old"}},
        {"the newer key wins, even empty", R"([])", R"(["old"])", {}},
        {"a list stored as an array", json::array({"x"}), std::nullopt, {}},
        {"a string that is no list", "not json", std::nullopt, {}},
        {"a list of other things", R"([1,2])", std::nullopt, {}},
        {"neither", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(settings::store_delete(*app, "pinned_skill_packs"));
        ASSERT_TRUE(settings::store_delete(*app, "loaded_skill_packs"));
        if (c.pinned) {
            ASSERT_TRUE(settings::store_set(*app, "pinned_skill_packs", *c.pinned));
        }
        if (c.older) {
            ASSERT_TRUE(settings::store_set(*app, "loaded_skill_packs", *c.older));
        }
        auto read = skills::loaded_pack_ids(*app);
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(*read, c.read) << c.what;
    }
}

TEST_F(SkillsAuthor, FiftyConcurrentCommandsAreAllKept) {
    create("Busy");
    std::vector<std::future<Result<void>>> adds;
    for (int i = 0; i < 50; ++i)
        adds.push_back(std::async(std::launch::async, [this, i] {
            return skills::add_command(*app, "busy", "trigger " + std::to_string(i), "p", "");
        }));
    for (auto& add : adds) ASSERT_TRUE(add.get());
    auto triggers = command_triggers("busy");
    EXPECT_EQ(triggers.size(), 50u);
    std::sort(triggers.begin(), triggers.end());
    EXPECT_EQ(std::unique(triggers.begin(), triggers.end()), triggers.end());
    for (const auto& entry : fs::directory_iterator(packs() / "busy"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
}

TEST_F(SkillsAuthor, AReinstallRacingAnAddNeverMixesTheTwoFolders) {
    auto old_document = test::pack_document("race", "Race", {});
    old_document["index"] = "old";
    old_document["commands"] = ordered_json::array({{{"trigger", "old"}, {"procedure_id", "run"}, {"description", ""}}});
    auto new_document = old_document;
    new_document["index"] = "new";
    new_document["commands"] = ordered_json::array({{{"trigger", "new"}, {"procedure_id", "run"}, {"description", ""}}});
    fs::path old_file = write_pack_document("old.qirpack", old_document);
    fs::path new_file = write_pack_document("new.qirpack", new_document);

    int added_after = 0;
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(skills::install_pack_file(*app, old_file));
        std::promise<void> go;
        auto start = go.get_future().share();
        auto install = std::async(std::launch::async, [&, start] {
            start.wait();
            return skills::install_pack_file(*app, new_file);
        });
        auto add = std::async(std::launch::async, [&, start] {
            start.wait();
            return skills::add_command(*app, "race", "added", "run", "");
        });
        go.set_value();
        ASSERT_TRUE(install.get());
        ASSERT_TRUE(add.get());
        auto triggers = command_triggers("race");
        EXPECT_EQ(test::read_file(packs() / "race" / "index.md"), "new") << "round " << round;
        // As installed (the add went to the folder that was replaced), or as installed plus the command.
        EXPECT_TRUE(triggers == std::vector<std::string>{"new"} || triggers == (std::vector<std::string>{"new", "added"}))
            << "round " << round << ": " << ::testing::PrintToString(triggers);
        if (triggers.size() == 2) ++added_after;
    }
    RecordProperty("adds_after_the_install", added_after);
}

}  // namespace
}  // namespace qir
