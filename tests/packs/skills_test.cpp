// Skill packs: reading and writing the pack records, the naming rules, the pack limits and
// the pack search index against a real database.
#include "packs/skills.hpp"

#include "packs/skills_archive.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_store.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "support/db_keys.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The failure text, or empty text when the call succeeded.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

// ---- records ----

TEST(Skills, AManifestWithOnlyItsRequiredFieldsReadsWithDefaultsAndWritesEighteenKeys) {
    auto m = skills::parse_manifest(R"({"id": "p", "name": "N", "description": "D"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "");
    EXPECT_TRUE(m->tags.empty());
    EXPECT_FALSE(m->pack_type);
    EXPECT_EQ(m->procedure_count, 0u);
    EXPECT_FALSE(m->always_loaded);
    EXPECT_FALSE(m->on_install);
    EXPECT_FALSE(m->permissions);
    EXPECT_FALSE(m->kestrum_preset);

    auto text = skills::manifest_to_json(*m);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "{\n"
              "  \"id\": \"p\",\n"
              "  \"name\": \"N\",\n"
              "  \"description\": \"D\",\n"
              "  \"version\": \"\",\n"
              "  \"author\": \"\",\n"
              "  \"tags\": [],\n"
              "  \"category\": \"\",\n"
              "  \"pack_type\": null,\n"
              "  \"icon\": \"\",\n"
              "  \"created_at\": \"\",\n"
              "  \"updated_at\": \"\",\n"
              "  \"required_mcp_servers\": [],\n"
              "  \"optional_mcp_servers\": [],\n"
              "  \"procedure_count\": 0,\n"
              "  \"context_file_count\": 0,\n"
              "  \"always_loaded\": false,\n"
              "  \"on_install\": null,\n"
              "  \"permissions\": null\n"
              "}");
}

TEST(Skills, AFullManifestSurvivesAReadAndAWriteUnchanged) {
    // Every field set, keys in declaration order, a preset whose keys are not sorted, text
    // outside ASCII and escapes: writing back must give the same text.
    ordered_json doc = ordered_json::parse(R"({
      "id": "sales-pack", "name": "Ventes – Café", "description": "Line\n\"two\"", "version": "1.2.0",
      "author": "Torvan", "tags": ["a", "b"], "category": "Business", "pack_type": "workflow", "icon": "📈",
      "created_at": "2026-01-01T00:00:00+00:00", "updated_at": "2026-01-02T00:00:00+00:00",
      "required_mcp_servers": ["gmail"], "optional_mcp_servers": ["github", "web-search"],
      "procedure_count": 3, "context_file_count": 18446744073709551615, "always_loaded": true,
      "on_install": {"scaffold_dirs": ["<workspace>/out"], "default_files": [{"path": "<workspace>/a.md", "content": "x"}]},
      "permissions": {"allowed_tools": ["qir_*"], "denied_tools": ["qir_write_file"], "max_spend_usd": 2.5, "file_roots": ["/tmp"]},
      "kestrum_preset": {"zeta": 1, "alpha": [true, null, 1.5, "s"]}
    })");
    std::string pretty = doc.dump(2, ' ', false);
    auto m = skills::parse_manifest(pretty);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->context_file_count, 18446744073709551615ull);
    auto written = skills::manifest_to_json(*m);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, pretty);
}

TEST(Skills, PresetsAndPermissionsFollowTheirReadingRules) {
    auto null_preset = skills::parse_manifest(R"({"id":"p","name":"N","description":"D","kestrum_preset":null})");
    ASSERT_TRUE(null_preset) << null_preset.error();
    EXPECT_FALSE(null_preset->kestrum_preset);
    EXPECT_THAT(*skills::manifest_to_json(*null_preset), ::testing::Not(HasSubstr("kestrum_preset")));

    auto empty_permissions = skills::parse_manifest(R"({"id":"p","name":"N","description":"D","permissions":{},"extra":{"x":[1]}})");
    ASSERT_TRUE(empty_permissions) << empty_permissions.error();
    ASSERT_TRUE(empty_permissions->permissions);
    auto written = ordered_json::parse(*skills::manifest_to_json(*empty_permissions));
    EXPECT_EQ(written["permissions"].dump(), R"({"allowed_tools":[],"denied_tools":[],"max_spend_usd":0.0,"file_roots":[]})");
    EXPECT_FALSE(written.contains("extra"));  // undeclared keys are not kept

    auto whole = skills::parse_manifest(R"({"id":"p","name":"N","description":"D","permissions":{"max_spend_usd":5}})");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_THAT(*skills::manifest_to_json(*whole), HasSubstr("\"max_spend_usd\": 5.0"));
}

TEST(Skills, ReadingFailuresNameTheProblemAndWhereReadingStopped) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const std::string base = R"("id":"p","name":"N","description":"D")";
    const Case cases[] = {
        {"missing required field", R"({"id":"p","name":"N"})", "missing field `description` at line 1 column 21"},
        {"repeated key", R"({"id":"p","name":"N","name":"M","description":"D"})", "duplicate field `name` at line 1 column 27"},
        {"stray text after the record", "{" + base + "}\n x", "trailing characters at line 2 column 2"},
        {"null where a number is needed", "{" + base + R"(,"permissions":{"max_spend_usd":null}})", "invalid type: null, expected f64"},
        {"negative count", "{" + base + R"(,"procedure_count":-1})", "invalid value: integer `-1`, expected u64"},
        {"fractional count", "{" + base + R"(,"procedure_count":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {"text where a flag is needed", "{" + base + R"(,"always_loaded":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {"wrong kind of record", "{" + base + R"(,"on_install":[1]})", "invalid type: sequence, expected struct InstallHook"},
        {"list given as null", "{" + base + R"(,"tags":null})", "invalid type: null, expected a sequence"},
        {"not a record at all", "42", "invalid type: integer `42`, expected struct SkillPackManifest"},
        {"cut short", R"({"id":"p")", "EOF while parsing an object"},
        {"raw control character", "{\"id\":\"a\tb\"}", "control character"},
    };
    for (const Case& c : cases) {
        auto m = skills::parse_manifest(c.text);
        ASSERT_FALSE(m) << c.what;
        EXPECT_THAT(m.error(), StartsWith(c.message)) << c.what;
        EXPECT_THAT(m.error(), HasSubstr(" at line ")) << c.what;
    }
}

TEST(Skills, ProceduresAndStepsKeepFreeFormParametersAndNullValidation) {
    auto missing_steps = skills::parse_procedure(R"({"id":"a","name":"A","description":"d","trigger":"t"})");
    ASSERT_FALSE(missing_steps);
    EXPECT_THAT(missing_steps.error(), StartsWith("missing field `steps`"));

    auto p = skills::parse_procedure(R"({"id":"a","name":"A","description":"d","trigger":"t","steps":[
        {"action":"tool","description":"no parameters"},
        {"action":"tool","description":"with","parameters":{"b":2,"a":{"x":[1,2.0,"\u00e9\ud83d\ude00"]}},
         "validate":{"output_contains":"ok"}}]})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->created_at, "");
    ASSERT_EQ(p->steps.size(), 2u);
    EXPECT_EQ(p->steps[0].parameters, "null");
    EXPECT_FALSE(p->steps[0].validate);
    EXPECT_EQ(p->steps[1].parameters, R"({"b":2,"a":{"x":[1,2.0,"é😀"]}})");

    auto text = skills::procedure_to_json(*p);
    ASSERT_TRUE(text) << text.error();
    auto back = ordered_json::parse(*text);
    EXPECT_TRUE(back["steps"][0]["parameters"].is_null());
    EXPECT_TRUE(back["steps"][0]["validate"].is_null());
    EXPECT_EQ(back["steps"][1]["validate"].dump(), R"({"output_contains":"ok","output_not_contains":null,"file_exists":null})");
    EXPECT_EQ(back["steps"][1]["parameters"].dump(), p->steps[1].parameters);
}

TEST(Skills, CommandsFilesWrapTheListAndRefuseAnEmptyObject) {
    auto empty = skills::parse_commands(R"({"commands": []})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(*skills::commands_to_json({}), "{\n  \"commands\": []\n}");

    auto missing = skills::parse_commands("{}");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("missing field `commands`"));

    auto two = skills::parse_commands(R"({"commands":[{"trigger":"t1","procedure_id":"p","description":"d"},
                                                      {"description":"d2","procedure_id":"q","trigger":"t2"}]})");
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].trigger, "t2");
}

TEST(Skills, AWholePackReadsEveryMemberAndWritesTheCompactForm) {
    auto missing = skills::parse_pack_content(R"({"manifest":{"id":"p","name":"N","description":"D"},"index":"",
        "procedures":[],"commands":[]})");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("missing field `context_files`"));

    std::string text = R"({"other": 1, "context_files":[{"filename":"a.md","content":"A"}],"commands":[],
        "procedures":[{"id":"x","name":"X","description":"","trigger":"go","steps":[]}],
        "index":"# P\n","manifest":{"id":"p","name":"N","description":"D"}})";
    auto pack = skills::parse_pack_content(text);
    ASSERT_TRUE(pack) << pack.error();
    auto compact = skills::serialize_pack_content(*pack);
    ASSERT_TRUE(compact) << compact.error();
    EXPECT_EQ(*compact, ordered_json::parse(*compact).dump(-1, ' ', false));  // no whitespace between tokens
    EXPECT_EQ(compact->rfind(R"({"manifest":{"id":"p","name":"N","description":"D","version":"")", 0), 0u);
    EXPECT_NE(compact->find(R"("index":"# P\n","procedures":[{"id":"x")"), std::string::npos);
    EXPECT_NE(compact->find(R"("commands":[],"context_files":[{"filename":"a.md","content":"A"}]})"), std::string::npos);
    auto again = skills::parse_pack_content(*compact);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*skills::serialize_pack_content(*again), *compact);
}

// ---- naming rules ----

TEST(Skills, SanitizeIdKeepsLettersDigitsDashAndUnderscoreWithinSixtyFourBytes) {
    struct Case {
        std::string id;
        std::optional<std::string> cleaned;  // none: refused
    };
    const Case cases[] = {
        {"my pack.alpha", "mypackalpha"},
        {"Déjà_vu-2", "Déjà_vu-2"},
        {"数据-pack", "数据-pack"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt},
        {[] { std::string s; for (int i = 0; i < 33; ++i) s += "é"; return s; }(), std::nullopt},  // 66 bytes
        {"../..//.", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = skills::sanitize_id(c.id);
        if (c.cleaned) {
            ASSERT_TRUE(got) << c.id << ": " << got.error();
            EXPECT_EQ(*got, *c.cleaned);
        } else {
            ASSERT_FALSE(got) << c.id;
            EXPECT_EQ(got.error(), "Invalid ID: '" + c.id + "'");
        }
    }
}

TEST(Skills, SanitizeFilenameDropsSeparatorsAndLeadingDotsAfterTrimming) {
    struct Case {
        std::string name;
        std::string result;  // the cleaned name or the failure text
        bool ok;
    };
    const Case cases[] = {
        {"../../etc/passwd", "etcpasswd", true},
        {"a..b.md", "ab.md", true},
        {".\\.", "Invalid filename", false},
        {" .env ", "env", true},
        {". notes", " notes", true},
        {std::string("a\0b.md", 6), "ab.md", true},
        {"\u3000report.md\u00a0", "report.md", true},
        {std::string(100, 'x'), std::string(100, 'x'), true},
        {std::string(101, 'x'), "Filename too long", false},
    };
    for (const Case& c : cases) {
        auto got = skills::sanitize_filename(c.name);
        if (c.ok) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.result);
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.result);
        }
    }
}

TEST(Skills, SlugsLowerCaseTheWholeNameAndJoinLettersAndNumbersWithSingleDashes) {
    struct Case {
        std::string name;
        std::string slug;
    };
    const Case cases[] = {
        {"My Cool Pack!", "my-cool-pack"},
        {"Sales -- Weekly  Report", "sales-weekly-report"},
        {"__init__", "init"},
        {"Café Déjà Vu", "café-déjà-vu"},
        {"!!!", ""},
        {"ÀB2", "àb2"},
        // Mappings to more than one character, the final sigma, and a capital that a
        // Turkish locale would lower to a dotless i: the root locale's mapping applies.
        {"GROẞE Straße", "große-straße"},
        {"İstanbul", "i-stanbul"},  // İ becomes i and a combining dot, which is no letter
        {"ΟΔΟΣ ΣΟΦΟΣ", "οδος-σοφος"},
        {"IRMAK", "irmak"},
        // Vowel signs have the Alphabetic property and stay; the virama does not.
        {"हिन्दी", "हिन-दी"},
        {"Ⅻ-½-٣", "ⅻ-½-٣"},
        {"   ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(skills::slugify(c.name), c.slug) << c.name;
}

TEST(Skills, PlainComponentChecksRefuseWhatTheirRuleWouldChange) {
    struct Case {
        std::string text;
        bool id_ok;
        const char* filename_error;  // nullptr: accepted as a file name
    };
    const Case cases[] = {
        {"notes", true, nullptr},
        {"my-pack_2", true, nullptr},
        {"Déjà", true, nullptr},
        {"notes.md", false, nullptr},
        {"", false, "Invalid filename"},
        {".", false, "Invalid filename"},
        {"..", false, "Invalid filename"},
        {"a/b", false, "Invalid filename"},
        {"../x", false, "Invalid filename"},
        {"a\\b", false, "Invalid filename"},
        {std::string("a\0b", 3), false, "Invalid filename"},
        {" x", false, "Invalid filename"},
        {".env", false, "Invalid filename"},
        {std::string(101, 'x'), false, "Filename too long"},
    };
    for (const Case& c : cases) {
        auto id = skills::plain_id(c.text);
        if (c.id_ok) {
            ASSERT_TRUE(id) << c.text;
            EXPECT_EQ(*id, c.text);
        } else {
            ASSERT_FALSE(id) << c.text;
            EXPECT_EQ(id.error(), "Invalid ID: '" + c.text + "'");
        }
        auto name = skills::plain_filename(c.text);
        if (c.filename_error) {
            ASSERT_FALSE(name) << c.text;
            EXPECT_EQ(name.error(), c.filename_error) << c.text;
        } else {
            ASSERT_TRUE(name) << c.text;
            EXPECT_EQ(*name, c.text);
        }
    }
}

// ---- limits ----

skills::SkillPackContent valid_pack() {
    skills::SkillPackContent pack;
    pack.manifest.id = "p";
    pack.manifest.name = "Pack";
    pack.manifest.description = "d";
    return pack;
}

TEST(Skills, ValidationAcceptsEachLimitAndRefusesOnePastIt) {
    using Change = std::function<void(skills::SkillPackContent&)>;
    skills::Procedure twenty_steps{.id = "proc", .name = "P", .description = "", .trigger = "", .steps = {}, .created_at = "", .updated_at = ""};
    twenty_steps.steps.resize(20);
    struct Case {
        const char* what;
        Change change;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"name of 100 bytes", [](auto& p) { p.manifest.name = std::string(100, 'n'); }, std::nullopt},
        {"name of 101 bytes", [](auto& p) { p.manifest.name = std::string(101, 'n'); }, "Pack name must be 1-100 characters"},
        {"name of blanks", [](auto& p) { p.manifest.name = "  \t"; }, "Pack name must be 1-100 characters"},
        {"bad id", [](auto& p) { p.manifest.id = "..."; }, "Invalid ID: '...'"},
        {"description of 501", [](auto& p) { p.manifest.description = std::string(501, 'd'); }, "Pack description too long (max 500 chars)"},
        {"index of 10000", [](auto& p) { p.index = std::string(10000, 'i'); }, std::nullopt},
        {"index of 10001", [](auto& p) { p.index = std::string(10001, 'i'); }, "Index too large (max 10000 chars)"},
        {"51 procedures", [](auto& p) { p.procedures.resize(51); }, "Too many procedures (max 50)"},
        {"21 context files", [](auto& p) { p.context_files.resize(21); }, "Too many context files (max 20)"},
        {"20 steps", [&](auto& p) { p.procedures = {twenty_steps}; }, std::nullopt},
        {"21 steps",
         [&](auto& p) {
             p.procedures = {twenty_steps};
             p.procedures[0].steps.resize(21);
         },
         "Procedure 'proc' has too many steps (max 20)"},
        {"bad procedure id", [&](auto& p) { p.procedures = {twenty_steps}; p.procedures[0].id = "a/b?"; }, std::nullopt},
        {"procedure id of dots", [&](auto& p) { p.procedures = {twenty_steps}; p.procedures[0].id = ".."; }, "Invalid ID: '..'"},
        {"context file of 50000", [](auto& p) { p.context_files = {{"a.md", std::string(50000, 'c')}}; }, std::nullopt},
        {"context file of 50001", [](auto& p) { p.context_files = {{"../a.md", std::string(50001, 'c')}}; },
         "Context file '../a.md' too large (max 50000 chars)"},
        {"context file without a name", [](auto& p) { p.context_files = {{"..", "x"}}; }, "Invalid filename"},
        {"a preset without an id", [](auto& p) { p.manifest.kestrum_preset = "{}"; }, "kestrum_preset: missing field `id`"},
        {"a preset that writes nothing", [](auto& p) { p.manifest.kestrum_preset = R"({"id":"x","name":"X","version":"1"})"; },
         "kestrum_preset: writes nothing (no files, rules or project_yml commands)"},
        {"a valid preset", [](auto& p) { p.manifest.kestrum_preset = R"({"id":"x","name":"X","version":"1","rules":"Be kind."})"; }, std::nullopt},
    };
    for (const Case& c : cases) {
        auto pack = valid_pack();
        c.change(pack);
        auto result = skills::validate_pack_content(pack);
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(result) << c.what << ": " << result.error();
        }
    }
}

// ---- folder store and index ----

class SkillsStore : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        fs::create_directories(data);
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
    }

    void with_database() {
        auto conn = db::open_encrypted(data / "qir_cache.db", test::raw_db_key('a'));
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        state = db::manage(*app, std::move(*conn));
    }

    void write_pack(const std::string& folder, const std::string& manifest, std::optional<std::string> commands = std::nullopt) {
        test::write_file(data / "skill-packs" / folder / "manifest.json", manifest);
        if (commands) test::write_file(data / "skill-packs" / folder / "commands.json", *commands);
    }

    // One row of pack_index as text columns, or nothing.
    std::optional<std::vector<std::string>> row(const std::string& pack_id) {
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT name, description, tags, triggers, category, pack_type, always_loaded, version, indexed_at "
                                                 "FROM pack_index WHERE pack_id = ?1");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind_text(1, pack_id));
        auto step = stmt->step();
        if (!step || !*step) return std::nullopt;
        std::vector<std::string> values;
        for (int i = 0; i < 9; ++i)
            values.push_back(i == 6 ? std::to_string(stmt->column_int64(i)) : stmt->column_text(i).value_or("<null>"));
        return values;
    }

    // Pack ids that a full-text search finds, joined to their rows.
    std::vector<std::string> search(const std::string& query) {
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT p.pack_id FROM pack_index_fts JOIN pack_index p ON p.rowid = pack_index_fts.rowid "
                                                 "WHERE pack_index_fts MATCH ?1 ORDER BY rank");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind_text(1, query));
        std::vector<std::string> ids;
        while (true) {
            auto step = stmt->step();
            if (!step || !*step) break;
            ids.push_back(stmt->column_text(0).value_or(""));
        }
        return ids;
    }

    test::TempDir dir;
    fs::path data;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;
};

TEST_F(SkillsStore, TheRootIsMadeOnDemandAndPackFoldersAreNamedById) {
    EXPECT_FALSE(fs::exists(data / "skill-packs"));
    EXPECT_EQ(skills::pack_dir(*app, "abc"), data / "skill-packs" / "abc");
    EXPECT_TRUE(fs::is_directory(data / "skill-packs"));
    EXPECT_FALSE(fs::exists(data / "skill-packs" / "abc"));

    auto procedures = skills::procedures_dir(*app, "abc");
    ASSERT_TRUE(procedures) << procedures.error();
    EXPECT_EQ(*procedures, data / "skill-packs" / "abc" / "procedures");
    EXPECT_TRUE(fs::is_directory(*procedures));
}

// Ids reach the store from the interface and from models: one that is not a plain pack id
// is refused by every operation before a path exists, so nothing outside a pack folder is
// read, made or written.
TEST_F(SkillsStore, EveryFolderOperationRefusesAnIdThatIsNotOnePlainComponent) {
    test::write_file(data / "outside" / "manifest.json", R"({"id":"outside","name":"N","description":"D"})");
    test::write_file(data / "outside" / "commands.json", R"({"commands":[]})");
    const std::string ids[] = {"", ".", "..", "../outside", "a/b", "/tmp", "my.pack", std::string("a\0b", 3), " pack"};
    for (const auto& id : ids) {
        const std::string refused = "Invalid ID: '" + id + "'";
        skills::SkillPackManifest manifest;
        manifest.id = id;
        EXPECT_EQ(error_of(skills::pack_dir(*app, id)), refused);
        EXPECT_EQ(error_of(skills::procedures_dir(*app, id)), refused);
        EXPECT_EQ(error_of(skills::read_manifest(*app, id)), refused);
        EXPECT_EQ(error_of(skills::read_commands(*app, id)), refused);
        EXPECT_EQ(error_of(skills::write_manifest(*app, manifest)), refused);
        EXPECT_EQ(error_of(skills::write_commands(*app, id, {})), refused);
        EXPECT_EQ(error_of(skills::load_pack_content(*app, id)), refused);
    }
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(data)) made.push_back(fs::relative(entry.path(), data).string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"outside", "outside/commands.json", "outside/manifest.json"})) << "not even the root is made";
}

TEST_F(SkillsStore, ManifestsAndCommandsAreWrittenBesideAndRenamedIntoPlace) {
    skills::SkillPackManifest manifest;
    manifest.id = "crm";
    manifest.name = "CRM";
    manifest.description = "D";
    auto missing = skills::write_manifest(*app, manifest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to write manifest: No such file or directory");
    EXPECT_FALSE(fs::exists(data / "skill-packs" / "crm")) << "the pack folder is not created";
    EXPECT_EQ(error_of(skills::write_commands(*app, "crm", {})), "Failed to write commands.json: No such file or directory");

    // A second name for the old files shows whether they were rewritten in place (the link
    // would change too) or replaced by new files (the link keeps the old text).
    fs::path folder = data / "skill-packs" / "crm";
    test::write_file(folder / "manifest.json", "old manifest");
    test::write_file(folder / "commands.json", "old commands");
    fs::create_hard_link(folder / "manifest.json", dir.path() / "manifest.link");
    fs::create_hard_link(folder / "commands.json", dir.path() / "commands.link");

    ASSERT_TRUE(skills::write_manifest(*app, manifest));
    ASSERT_TRUE(skills::write_commands(*app, "crm", {}));
    EXPECT_EQ(test::read_file(folder / "manifest.json"), *skills::manifest_to_json(manifest));
    EXPECT_EQ(test::read_file(folder / "commands.json"), "{\n  \"commands\": []\n}");
    EXPECT_EQ(test::read_file(dir.path() / "manifest.link"), "old manifest");
    EXPECT_EQ(test::read_file(dir.path() / "commands.link"), "old commands");
    auto back = skills::read_manifest(*app, "crm");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->name, "CRM");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"commands.json", "manifest.json"})) << "no temporary file is left";
}

TEST_F(SkillsStore, ReadingAPackReportsWhichFileFailedAndWhy) {
    auto missing = skills::read_manifest(*app, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read manifest for 'nope': No such file or directory");

    write_pack("broken", R"({"id":"broken","description":"D"})", "{\"commands\": 1}");
    auto broken = skills::read_manifest(*app, "broken");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error(), StartsWith("Failed to parse manifest for 'broken': missing field `name`"));
    auto commands = skills::read_commands(*app, "broken");
    ASSERT_FALSE(commands);
    EXPECT_THAT(commands.error(), StartsWith("Failed to parse commands.json: invalid type: integer `1`, expected a sequence"));

    test::write_file(data / "skill-packs" / "latin1" / "manifest.json", "{\"id\":\"x\xe9\"}");
    auto latin1 = skills::read_manifest(*app, "latin1");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error(), "Failed to read manifest for 'latin1': stream did not contain valid UTF-8");
}

TEST_F(SkillsStore, IndexingWritesOneRowAndOneFullTextEntryPerPack) {
    with_database();
    write_pack("crm", R"({"id":"crm","name":"CRM Helper","description":"Track leads in the pipeline","tags":["sales","crm"],
                          "category":"Business","version":"1.0.0","always_loaded":true})",
               R"({"commands":[{"trigger":"log a call","procedure_id":"a","description":""},
                               {"trigger":"new lead","procedure_id":"b","description":""}]})");
    skills::index_pack(*app, "crm");
    auto first = row("crm");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], "CRM Helper");
    EXPECT_EQ((*first)[2], "sales crm");
    EXPECT_EQ((*first)[3], "log a call | new lead");
    EXPECT_EQ((*first)[5], "");  // no pack_type: empty text, not NULL
    EXPECT_EQ((*first)[6], "1");
    EXPECT_EQ(search("pipeline"), std::vector<std::string>{"crm"});
    EXPECT_EQ(search("lead"), std::vector<std::string>{"crm"});

    // A rewrite replaces the words: the old description is no longer found, and the pack
    // appears once for a word it still has.
    write_pack("crm", R"({"id":"crm","name":"CRM Helper","description":"Follow up with customers","tags":["sales"]})");
    fs::remove(data / "skill-packs" / "crm" / "commands.json");
    skills::index_pack(*app, "crm");
    EXPECT_TRUE(search("pipeline").empty());
    EXPECT_EQ(search("customers"), std::vector<std::string>{"crm"});
    EXPECT_EQ(search("helper"), std::vector<std::string>{"crm"});
    EXPECT_EQ((*row("crm"))[3], "");  // without commands.json the triggers are empty

    // An unreadable manifest leaves the earlier row alone.
    write_pack("crm", "not json");
    skills::index_pack(*app, "crm");
    EXPECT_EQ((*row("crm"))[1], "Follow up with customers");
}

TEST_F(SkillsStore, TheRowIsKeyedByTheManifestsOwnId) {
    with_database();
    write_pack("folder", R"({"id":"my.pack","name":"N","description":"D"})");
    skills::index_pack(*app, "folder");
    EXPECT_FALSE(row("folder"));
    EXPECT_TRUE(row("my.pack"));
}

TEST_F(SkillsStore, IndexingWithoutADatabaseChangesNothingAndDoesNotFail) {
    write_pack("crm", R"({"id":"crm","name":"N","description":"D"})");
    skills::index_pack(*app, "crm");  // no DbState registered
    with_database();
    EXPECT_FALSE(row("crm"));
}

TEST_F(SkillsStore, PacksUpdatedIsAnnouncedWithTheCount) {
    std::vector<shell::Event> seen;
    app->events().listen([&](const shell::Event& e) { seen.push_back(e); });
    ASSERT_TRUE(skills::emit_packs_updated(*app, 4));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "skill-packs-updated");
    EXPECT_EQ(seen[0].payload_json, "4");
}

}  // namespace
}  // namespace qir
