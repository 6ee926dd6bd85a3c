// The pack listing: display categories, the name order, and which folders are listed.
#include "packs/skills.hpp"

#include "packs/skills_format.hpp"
#include "packs/skills_list.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"

#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

namespace qir {
namespace {

namespace fs = std::filesystem;

TEST(SkillsList, DisplayCategoriesFollowTheTorvanPrefixThenTagGroupsThenIdParts) {
    struct Case {
        std::string id;
        std::vector<std::string> tags;
        const char* category;
    };
    const Case cases[] = {
        {"p", {"python"}, "Development"},
        {"p", {"c++"}, "Development"},
        {"p", {"react", "python"}, "Development"},  // group order decides, not tag order
        {"p", {"clickhouse"}, "Frameworks"},
        {"p", {"homelab"}, "DevOps & Infra"},
        {"p", {"machine-learning"}, "AI & ML"},
        {"p", {"seo", "testing"}, "Business"},
        {"p", {"ui", "security"}, "Design & Frontend"},
        {"p", {"e2e"}, "Quality & Security"},
        {"p", {"React"}, "Other"},             // case-sensitive
        {"p", {" react"}, "Other"},            // no trimming
        {"p", {"machine learning"}, "Other"},  // the hyphen is part of the tag
        {"torvan-tools", {"python"}, "Torvan"},
        {"torvan", {}, "Other"},
        {"torvan-", {}, "Torvan"},
        {"sales-agent-kit", {}, "AI & ML"},
        {"aim-tools", {}, "Other"},  // "ai-" needs the hyphen
        {"web-design-agent", {}, "Design & Frontend"},
        {"my-css", {"notes"}, "Design & Frontend"},
        {"llm-helper", {}, "AI & ML"},
        {"fintech-app", {}, "Business"},
        {"Frontend", {}, "Other"},  // id parts are case-sensitive too
    };
    for (const Case& c : cases) {
        skills::SkillPackManifest m;
        m.id = c.id;
        m.tags = c.tags;
        EXPECT_EQ(skills::display_category(m), c.category) << c.id << " " << ::testing::PrintToString(c.tags);
    }
}

class SkillsListing : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
    }

    void write_manifest(const std::string& folder, const std::string& text) {
        test::write_file(data / "skill-packs" / folder / "manifest.json", text);
    }
    void write_pack(const std::string& folder, const std::string& name, const std::string& extra = "") {
        write_manifest(folder, R"({"id":")" + folder + R"(","name":")" + name + R"(","description":"d")" + extra + "}");
    }

    std::vector<std::string> listed_names() {
        auto packs = skills::list_packs(*app);
        EXPECT_TRUE(packs) << packs.error();
        std::vector<std::string> names;
        if (packs)
            for (const auto& p : *packs) names.push_back(p.name);
        return names;
    }

    test::TempDir dir;
    fs::path data;
    std::unique_ptr<shell::App> app;
};

TEST_F(SkillsListing, AnEmptyStoreListsNothingAndMakesTheRoot) {
    EXPECT_TRUE(listed_names().empty());
    EXPECT_TRUE(fs::is_directory(data / "skill-packs"));
}

TEST_F(SkillsListing, NamesAreSortedByTheirBytesAndEqualNamesKeepTheFolderOrder) {
    const std::string names[] = {"beta", "Alpha", "alpha", "Ångström", "Zed", "al", "Same"};
    for (const auto& name : names) write_pack("p-" + std::to_string(&name - names), name);
    write_pack("same-2", "Same");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Alpha", "Same", "Same", "Zed", "al", "alpha", "beta", "Ångström"}));

    // The two packs named alike come in the order the folder listing gives them.
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(data / "skill-packs")) listing.push_back(entry.path().filename().string());
    std::vector<std::string> expected;
    for (const auto& folder : listing)
        if (folder == "p-6" || folder == "same-2") expected.push_back(folder);
    std::vector<std::string> ids;
    // Kept in a variable: a range over the dereferenced temporary would outlive it.
    auto packs = skills::list_packs(*app);
    ASSERT_TRUE(packs) << packs.error();
    for (const auto& p : *packs)
        if (p.name == "Same") ids.push_back(p.id);
    EXPECT_EQ(ids, expected);
}

TEST_F(SkillsListing, BrokenFoldersAndPlainFilesAreLeftOutWithoutFailing) {
    write_pack("good", "Good");
    fs::create_directories(data / "skill-packs" / "no-manifest");
    write_manifest("bad-json", "{ nope");
    write_manifest("no-name", R"({"id":"no-name","description":"d"})");
    // Bytes that are not UTF-8 wherever they stand: in a text, a name, between members, in a
    // member the listing skips, in a preset it keeps as written, after the object.
    const std::string not_utf8[] = {
        "{\"id\":\"x\",\"name\":\"\xe9\",\"description\":\"d\"}",
        "{\"id\":\"x\",\"na\xe9me\":\"N\",\"name\":\"N\",\"description\":\"d\"}",
        "{\"id\":\"x\",\xe9\"name\":\"N\",\"description\":\"d\"}",
        "{\"id\":\"x\",\"name\":\"N\",\"description\":\"d\",\"extra\":[\"\xc3\"]}",
        "{\"id\":\"x\",\"name\":\"N\",\"description\":\"d\",\"kestrum_preset\":{\"a\":\"\xed\xa0\x80\"}}",
        "{\"id\":\"x\",\"name\":\"N\",\"description\":\"d\"} \xff",
    };
    for (const std::string& text : not_utf8) write_manifest("latin1-" + std::to_string(&text - not_utf8), text);
    test::write_file(data / "skill-packs" / "stray.json", R"({"id":"stray","name":"Stray","description":"d"})");
    write_pack(".staging-good", "Unfinished");  // an install in progress
    // A folder reached through a link counts like any folder.
    test::write_file(data / "elsewhere" / "manifest.json", R"({"id":"linked","name":"Linked","description":"d"})");
    fs::create_directory_symlink(data / "elsewhere", data / "skill-packs" / "linked");
    // A manifest's id is what later calls use to find the pack: one that is a path would send
    // them out of the store.
    const std::string climbers[] = {"../../../etc", "..", "a/b", "a\\b"};
    for (const std::string& id : climbers)
        write_manifest("climber-" + std::to_string(&id - climbers), nlohmann::json{{"id", id}, {"name", "Climber " + id}, {"description", "d"}}.dump());
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Good", "Linked"}));
}

// A manifest that is a FIFO would block a plain open until a writer came, and a huge one
// would be read whole at every listing: both are left out at once, with the others listed.
TEST_F(SkillsListing, ManifestsThatAreNotSmallRegularFilesAreLeftOutAtOnce) {
    write_pack("good", "Good");
    fs::create_directories(data / "skill-packs" / "fifo");
    const fs::path fifo = data / "skill-packs" / "fifo" / "manifest.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // White space after the object is allowed, so only the size tells these two apart.
    auto padded = [](const std::string& id, const std::string& name, std::size_t size) {
        std::string text = R"({"id":")" + id + R"(","name":")" + name + R"(","description":"d"})";
        return text + std::string(size - text.size(), ' ');
    };
    write_manifest("huge", padded("huge", "Huge", skills::text::MAX_FILE_BYTES + 1));
    write_manifest("at-limit", padded("at-limit", "At the limit", skills::text::MAX_FILE_BYTES));

    auto listing = std::async(std::launch::async, [&] { return listed_names(); });
    bool ended = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        // Lets a reader stuck in the FIFO's open go, so that the test can end.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended) << "the listing waited on the FIFO";
    EXPECT_EQ(listing.get(), (std::vector<std::string>{"At the limit", "Good"}));
}

TEST_F(SkillsListing, CategoriesAreFilledOnlyWhenEmptyAndPresetsAreDropped) {
    write_pack("own", "Own", R"(,"category":"Mine","tags":["python"])");
    write_pack("tagged", "Tagged", R"(,"tags":["python"],"kestrum_preset":{"id":"x","files":[]})");
    auto packs = skills::list_packs(*app);
    ASSERT_TRUE(packs) << packs.error();
    ASSERT_EQ(packs->size(), 2u);
    EXPECT_EQ((*packs)[0].category, "Mine");
    EXPECT_EQ((*packs)[1].category, "Development");
    EXPECT_FALSE((*packs)[1].kestrum_preset);
    auto value = skills::manifest_to_value((*packs)[1]);
    ASSERT_TRUE(value) << value.error();
    EXPECT_FALSE(value->contains("kestrum_preset"));

    // The folder itself still carries the preset.
    auto stored = skills::read_manifest(*app, "tagged");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->kestrum_preset, R"({"id":"x","files":[]})");
    EXPECT_EQ(stored->category, "");
}

TEST_F(SkillsListing, AnUnreadableRootFailsWithTheSystemsText) {
    fs::create_directories(data);
    test::write_file(data / "skill-packs", "a file where the folder belongs");
    auto packs = skills::list_packs(*app);
    ASSERT_FALSE(packs);
    EXPECT_EQ(packs.error(), "Failed to read skill-packs dir: Not a directory");
}

}  // namespace
}  // namespace qir
