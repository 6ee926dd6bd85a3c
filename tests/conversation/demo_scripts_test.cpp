// Demo scripts: the folder in Documents, its example script, titles, and ids that cannot
// leave the folder.
#include "conversation/demo_scripts.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::demo_scripts {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
namespace fs = std::filesystem;

class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class DemoScripts : public ::testing::Test {
protected:
    template <class Body>
    Result<json> call(Body body, json args = json::object()) {
        shell::Payload payload = std::move(args);
        auto answer = body(app, shell::Args("demo", payload));
        if (!answer) return fail(answer.error());
        return json::parse(answer->dump());
    }

    test::TempDir home;
    EnvOverride home_env{"HOME", home.path().string()};
    EnvOverride docs_env{"XDG_DOCUMENTS_DIR", std::nullopt};
    EnvOverride config_env{"XDG_CONFIG_HOME", std::nullopt};
    shell::App app{shell::Paths{home.path() / "data", home.path() / "logs"}};
    fs::path folder = home.path() / "Documents" / "QIR Demos";
};

TEST_F(DemoScripts, TheFolderIsCreatedWithAnExampleAndListedByIdWithTitles) {
    EXPECT_EQ(call(demo_scripts_dir).value(), folder.string());
    ASSERT_TRUE(fs::is_regular_file(folder / "welcome.md"));

    test::write_file(folder / "b-sales.md", "<!-- # Not the title -->\n\n  # Sales review  \n## Intro\nsay: hi\n");
    test::write_file(folder / "a-untitled.md", "say: no heading here\n");
    test::write_file(folder / "notes.txt", "# Not a script\n");
    test::write_file(folder / ".hidden.md", "# Hidden\n");
    auto listed = call(list_demo_scripts);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (json::array({{{"id", "a-untitled"}, {"title", "a-untitled"}},
                                     {{"id", "b-sales"}, {"title", "Sales review"}},
                                     {{"id", "welcome"}, {"title", "A first look at QIR"}}})));

    EXPECT_EQ(call(read_demo_script, {{"id", "b-sales"}}).value(), test::read_file(folder / "b-sales.md"));
    // A second call keeps what the user changed.
    test::write_file(folder / "welcome.md", "# Mine\n");
    ASSERT_TRUE(call(demo_scripts_dir));
    EXPECT_EQ(test::read_file(folder / "welcome.md"), "# Mine\n");
}

TEST_F(DemoScripts, TheDocumentsFolderFollowsTheUsersDirectorySettings) {
    test::write_file(home.path() / ".config" / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(documents_dir(), home.path() / "Dokumente");
    EnvOverride explicit_dir("XDG_DOCUMENTS_DIR", (home.path() / "Docs").string());
    EXPECT_EQ(documents_dir(), home.path() / "Docs");
}

TEST_F(DemoScripts, OnlyPlainIdsOfScriptsInsideTheFolderAreRead) {
    ASSERT_TRUE(call(demo_scripts_dir));
    test::write_file(home.path() / "secret.md", "# private notes\n");
    test::write_file(home.path() / "Documents" / "outside.md", "# outside\n");
    fs::create_directory_symlink(home.path(), folder / "sub");
    fs::create_symlink(home.path() / "secret.md", folder / "linked.md");

    const char* refused_ids[] = {"../outside", "../../secret", "sub/../../outside", "/etc/passwd", "..", ".", "",
                                 ".hidden", "a b", "a\nb", "welcome.md/.."};
    for (const char* id : refused_ids) {
        auto text = call(read_demo_script, {{"id", id}});
        ASSERT_FALSE(text) << id;
        EXPECT_THAT(text.error(), HasSubstr("is not a demo script name")) << id;
    }
    auto linked = call(read_demo_script, {{"id", "linked"}});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "There is no demo script \"linked\" in " + folder.string() + ".");
    EXPECT_FALSE(call(read_demo_script, {{"id", "missing"}}));
    json listed = call(list_demo_scripts).value();
    for (const json& script : listed) EXPECT_NE(script["id"], "linked");
}

// The folder is the user's: a file there past the script limit is neither read nor listed.
TEST_F(DemoScripts, AScriptPastTheLimitIsNotRead) {
    ASSERT_TRUE(call(demo_scripts_dir));
    test::write_file(folder / "huge.md", "# Huge\n");
    fs::resize_file(folder / "huge.md", SCRIPT_LIMIT + 1);
    test::write_file(folder / "at-limit.md", "# At the limit\n");
    fs::resize_file(folder / "at-limit.md", SCRIPT_LIMIT);
    auto huge = call(read_demo_script, {{"id", "huge"}});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "The demo script \"huge\" could not be read: larger than 4194304 bytes");
    EXPECT_EQ(call(read_demo_script, {{"id", "at-limit"}}).value().get<std::string>().size(), SCRIPT_LIMIT);
    std::vector<std::string> ids;
    const json listed = call(list_demo_scripts).value();
    for (const json& script : listed) ids.push_back(script["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"at-limit", "welcome"}));
}

}  // namespace
}  // namespace qir::demo_scripts
