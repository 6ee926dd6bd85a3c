// Long-term memory: the credential test shared with the interface, single writes, import with
// its duplicate and credential rules, the portable bundle's round trip, and the import file reader.
#include "conversation/memory.hpp"

#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace qir::memory {
namespace fs = std::filesystem;
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// The interface filters an import with the same test before the user reviews it; both read
// this one table of cases, so the two cannot drift apart.
TEST(MemoryCredentials, TheInterfacesTestCatchesKeysPasswordsAndTokens) {
    json cases = json::parse(qir::test::read_file(qir::test::source_dir() / "tests" / "conversation" / "credential-cases.json"));
    ASSERT_TRUE(cases.is_array());
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        std::string text = c.at("text").get<std::string>();
        EXPECT_EQ(looks_like_credential(text), c.at("credential").get<bool>()) << text;
    }
}

TEST(MemoryDuplicates, CaseAndSpacingDoNotMakeANewMemory) {
    EXPECT_EQ(duplicate_key("  Likes  TEA\n\tin the morning "), "likes tea in the morning");
    EXPECT_EQ(duplicate_key("likes tea in the morning"), duplicate_key("Likes tea\u00a0in the morning"));
}

class Memory : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('b'));
        ASSERT_TRUE(conn) << conn.error().message;
        db::manage(app, std::move(*conn));
    }
    void TearDown() override { rt::set_clock(nullptr); }

    template <class Body>
    Result<json> call(Body body, json args) {
        shell::Payload payload = std::move(args);
        auto answer = body(app, shell::Args("memory", payload));
        if (!answer) return fail(answer.error());
        return json::parse(answer->dump());
    }
    std::vector<std::string> contents() {
        std::vector<std::string> out;
        for (const Fact& fact : list(app, 1000)) out.push_back(fact.content);
        return out;
    }

    // 2026-03-15T12:00:00Z
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(1773576000));
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(Memory, SingleWritesAreTrimmedKindedAndNeverKeepCredentials) {
    auto added = call(memory_add, {{"content", "  Weekly review is on Monday  "}, {"kind", "preference"}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["content"], "Weekly review is on Monday");
    EXPECT_EQ((*added)["kind"], "preference");
    EXPECT_EQ((*added)["source"], "user");
    EXPECT_EQ((*added)["created_at"], "2026-03-15T12:00:00+00:00");
    EXPECT_EQ((*added)["id"].get<std::string>().size(), 36u);

    EXPECT_EQ(call(memory_add, {{"content", "Uses a standing desk"}, {"kind", "hobby"}}).value()["kind"], "fact");

    auto secret = call(memory_add, {{"content", "The staging password: s3cret!"}});
    ASSERT_FALSE(secret);
    EXPECT_THAT(secret.error(), HasSubstr("credentials"));
    auto model_write = remember(app, "remember ghp_0123456789abcdefXYZ for deploys", "fact", "assistant");
    ASSERT_FALSE(model_write);
    EXPECT_FALSE(call(memory_add, {{"content", " \n "}}));
    EXPECT_EQ(contents(), (std::vector<std::string>{"Uses a standing desk", "Weekly review is on Monday"}));
}

TEST_F(Memory, ListingIsNewestFirstUpToTheLimitAndDeletingRemovesOne) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(remember(app, "memory number " + std::to_string(i), "fact", "user"));
        clock->advance(std::chrono::seconds(1));
    }
    auto listed = call(memory_list, {{"limit", 3}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0]["content"], "memory number 4");
    EXPECT_EQ((*listed)[2]["content"], "memory number 2");
    EXPECT_EQ((*listed)[0].size(), 6u);  // id, kind, content, source, created_at, updated_at
    EXPECT_EQ(call(memory_list, json::object()).value().size(), 5u);
    EXPECT_EQ(call(memory_list, {{"limit", 0}}).value().size(), 0u);

    std::string id = (*listed)[1]["id"];
    EXPECT_EQ(call(memory_delete, {{"id", id}}).value(), nullptr);
    EXPECT_EQ(call(memory_delete, {{"id", "no-such-id"}}).value(), nullptr);
    EXPECT_EQ(contents().size(), 4u);
    for (const std::string& text : contents()) EXPECT_NE(text, "memory number 3");
}

TEST_F(Memory, ImportSkipsDuplicatesCredentialsAndMalformedItems) {
    ASSERT_TRUE(remember(app, "Works at Acme Corp", "business", "user"));
    json items = json::array({
        {{"kind", "business"}, {"content", "works at  ACME corp"}},          // duplicate of a stored one
        {{"kind", "preference"}, {"content", "Prefers bullet points"}},
        {{"kind", "preference"}, {"content", "prefers   bullet points "}},   // duplicate of an earlier item
        {{"kind", "fact"}, {"content", "My OpenAI key is sk-abcdefghijklmnop1234"}},
        {{"kind", "fact"}, {"content", "-----BEGIN PRIVATE KEY-----\nabc"}},
        {{"kind", "fact"}, {"content", "   "}},
        {{"kind", "fact"}},                                                  // no content
        "just a string",
        {{"kind", "wish"}, {"content", "Lives in Lisbon"}},
    });
    auto outcome = call(memory_import, {{"source", "chatgpt"}, {"items", items}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (json{{"added", 2}, {"skipped", 7}}));
    auto listed = list(app, 100);
    ASSERT_EQ(listed.size(), 3u);
    for (const Fact& fact : listed) {
        if (fact.content == "Prefers bullet points") {
            EXPECT_EQ(fact.kind, "preference");
            EXPECT_EQ(fact.source, "import:chatgpt");
        } else if (fact.content == "Lives in Lisbon") {
            EXPECT_EQ(fact.kind, "fact");
        } else {
            EXPECT_EQ(fact.content, "Works at Acme Corp");
        }
    }
    auto wrong = call(memory_import, {{"source", "x"}, {"items", "nope"}});
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(), HasSubstr("items"));
}

TEST_F(Memory, TheExportedBundleImportsBackIntoAnEmptyMemory) {
    ASSERT_TRUE(remember(app, "Weekly review is on Monday", "preference", "user"));
    ASSERT_TRUE(remember(app, "Main client is Globex", "business", "user"));
    ASSERT_TRUE(remember(app, "Has two cats", "fact", "import:claude"));
    auto path = dir.path() / "export" / "qir-memory-2026-03-15.json";
    json profile = {{"summary", "Runs a design studio"}, {"skills", {"UX"}}};
    auto written = call(memory_export_to_path, {{"path", path.string()}, {"profile", profile}});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 3);

    auto text = read_import_file(path);
    ASSERT_TRUE(text) << text.error();
    json bundle = json::parse(*text);
    EXPECT_EQ(bundle["schema"], "qir.memory-portability/v1");
    EXPECT_EQ(bundle["source"], "qir");
    EXPECT_EQ(bundle["exported_at"], "2026-03-15T12:00:00+00:00");
    EXPECT_EQ(bundle["profile"], profile);
    ASSERT_EQ(bundle["memories"].size(), 3u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another installation reads the bundle's memories back as import items.
    test::TempDir other_dir;
    shell::App other(shell::Paths{other_dir.path(), other_dir.path() / "logs"});
    auto conn = db::open_encrypted(other_dir.path() / "qir_cache.db", test::raw_db_key('c'));
    ASSERT_TRUE(conn);
    db::manage(other, std::move(*conn));
    std::vector<ImportItem> items;
    for (const json& memory : bundle["memories"]) items.push_back({memory["kind"], memory["content"]});
    auto imported = import_items(other, bundle["source"].get<std::string>(), items);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->added, 3u);
    std::set<std::pair<std::string, std::string>> before, after;
    for (const Fact& f : list(app, 100)) before.emplace(f.kind, f.content);
    for (const Fact& f : list(other, 100)) after.emplace(f.kind, f.content);
    EXPECT_EQ(before, after);
    // Importing the same bundle again adds nothing.
    EXPECT_EQ(import_items(other, "qir", items).value().skipped, 3u);
}

TEST_F(Memory, AnExportThatCannotBeWrittenSaysWhy) {
    test::write_file(dir.path() / "blocker", "a file, not a folder");
    auto written = call(memory_export_to_path, {{"path", (dir.path() / "blocker" / "out.json").string()}, {"profile", nullptr}});
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr("Could not save the memory export: "));
}

// The export is written only to a full path that is not a link: a relative path would land
// in the process's working folder, a link wherever it points, and a FIFO would be replaced.
TEST_F(Memory, AnExportGoesOnlyToAFullPathThatIsNotALink) {
    ASSERT_TRUE(call(memory_add, {{"content", "Invoices go out on the 1st"}}));
    const fs::path target = dir.path() / "elsewhere.json";
    test::write_file(target, "kept");
    const fs::path link = dir.path() / "export-link.json";
    fs::create_symlink(target, link);
    const fs::path fifo = dir.path() / "export-pipe.json";
    test::make_fifo(fifo);
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"qir-memory.json", "Could not save the memory export: \"qir-memory.json\" is not a full path."},
        {"exports/../qir-memory.json", "Could not save the memory export: \"exports/../qir-memory.json\" is not a full path."},
        {link.string(), "Could not save the memory export: \"" + link.string() + "\" is a link; choose the file itself."},
        {fifo.string(), "Could not save the memory export: \"" + fifo.string() + "\" is not a regular file; choose a file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto written = call(memory_export_to_path, {{"path", c.path}, {"profile", nullptr}});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "qir-memory.json"));
    EXPECT_EQ(test::read_file(target), "kept");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(Memory, ImportFilesAreCheckedBeforeTheirTextIsGiven) {
    auto file = [&](const std::string& name, const std::string& bytes) {
        auto path = dir.path() / name;
        test::write_file(path, bytes);
        return path;
    };
    EXPECT_EQ(read_import_file(file("summary.MD", "# Me\n- likes tea")).value(), "# Me\n- likes tea");
    EXPECT_EQ(read_import_file(file("notes.txt", "")).value(), "");

    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    std::filesystem::create_directories(dir.path() / "folder.json");
    const Case cases[] = {
        {dir.path() / "missing.json", "The selected path is not a file."},
        {dir.path() / "folder.json", "The selected path is not a file."},
        {file("big.json", std::string(MAX_IMPORT_FILE_BYTES, 'a')), "Memory files must be smaller than 5 MB."},
        {file("memories.csv", "a,b"), "Choose an QIR JSON bundle, Markdown summary, or text summary."},
        {file("noext", "text"), "Choose an QIR JSON bundle, Markdown summary, or text summary."},
        {file("latin1.txt", "caf\xe9"), "Could not read the selected memory file as UTF-8 text: invalid UTF-8 sequence at byte 3"},
    };
    for (const Case& c : cases) {
        auto text = call(memory_read_import_file, {{"path", c.path.string()}});
        ASSERT_FALSE(text) << c.path;
        EXPECT_EQ(text.error(), c.error) << c.path;
    }
    auto unreadable = file("locked.txt", "secret");
    ::chmod(unreadable.c_str(), 0);
    if (::geteuid() != 0) {
        auto text = read_import_file(unreadable);
        ASSERT_FALSE(text);
        EXPECT_THAT(text.error(), HasSubstr("Could not open the selected memory file: "));
    }
}

TEST(MemoryWithoutDatabase, WritesFailWithAPlainSentence) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto added = remember(app, "A fact", "fact", "user");
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error(), HasSubstr("database is not open"));
    EXPECT_TRUE(list(app, 10).empty());
}

}  // namespace
}  // namespace qir::memory
