// The command-line chat turn: attachments saved under their own names in a private folder, the
// conversation bound to the turn's workspace, and the message handed to Claude Code.
#include "conversation/chat_cli.hpp"

#include "core/encoding.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/tool_calls/denials.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace qir::chat_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(std::string_view text) {
    return encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(ChatCli, AttachmentsAreSavedUnderTheirLastNameInAPrivateFolder) {
    test::TempDir dir;
    std::vector<cloud_llm::Attachment> attachments{
        {"document", "text/plain", b64("escape"), "../x"},
        {"image", "image/png", b64("png"), "shots/screen.png"},
        {"document", "text/plain", b64("dot"), ".."},
        {"document", "text/plain", b64("none"), ""},
        {"document", "text/plain", "not base64!", "bad.txt"},
        {"document", "text/plain", b64("second x"), "x"},
    };
    auto saved = save_attachments(dir.path(), attachments);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->folder.parent_path(), dir.path());
    EXPECT_TRUE(saved->folder.filename().string().starts_with("qir-attach-"));
    EXPECT_EQ(mode_of(saved->folder), 0700u);
    ASSERT_EQ(saved->files.size(), 3u);
    EXPECT_EQ(saved->files[0].path, (saved->folder / "x").string()) << "\"../x\" stays inside its folder";
    EXPECT_EQ(test::read_file(saved->files[0].path), "escape");
    EXPECT_FALSE(saved->files[0].is_image);
    EXPECT_EQ(saved->files[1].path, (saved->folder / "screen.png").string());
    EXPECT_TRUE(saved->files[1].is_image);
    EXPECT_EQ(saved->files[2].path, (saved->folder / "6-x").string()) << "a second file of that name keeps the first";
    EXPECT_EQ(test::read_file(saved->files[2].path), "second x");
    for (const auto& file : saved->files) EXPECT_EQ(mode_of(file.path), 0600u) << file.path;
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(saved->folder), fs::directory_iterator{}), 3);
}

TEST(ChatCli, AClaudeTurnGetsItsMessageNoteAndWorkspace) {
    test::FakeClaude fake;
    fake.script(json::array({json::array({json{{"emit", test::claude_init()}}, json{{"emit", test::claude_result("Seen it.")}}})}));
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::string project = dir.folder("project").string();
    ASSERT_TRUE(settings::write_string(app, "qir_workspaces",
                                       json{{"workspaces", json::array({{{"id", "w1"}, {"name", "Project"}, {"path", project}}})}}.dump()));
    denials::store_denial("conv-chat", denials::DeniedTool{"torvan_write", 0});

    shell::Payload payload = json{{"message", "Look at this"},
                                  {"conversationId", "conv-chat"},
                                  {"history", json::array()},
                                  {"engine", "claude"},
                                  {"model", "sonnet"},
                                  {"effort", "auto"},
                                  {"siteDomain", ""},
                                  {"siteProducts", json::array()},
                                  {"attachments", json::array({{{"type", "document"}, {"name", "../notes.txt"}, {"media_type", "text/plain"}, {"data", b64("n")}}})},
                                  {"workspaceId", "w1"}};
    auto reply = chat_cli(app, shell::Args("chat_cli", payload));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Seen it.");
    json record = fake.launch(0);
    EXPECT_EQ(record["cwd"], project) << "the turn's workspace";
    EXPECT_EQ(cli_llm::conversation_workspace("conv-chat"), cli_llm::WorkspaceBinding(cli_llm::BoundWorkspace{"w1", "Project", project}));
    std::string stdin_text = record["stdin"];
    // The refusal of the last turn opens the prompt, once; then the message and the files' note.
    EXPECT_TRUE(stdin_text.starts_with("[Your previous action `torvan_write` in this conversation was not performed")) << stdin_text;
    EXPECT_NE(stdin_text.find("]\n\nLook at this\n\n[The user attached file(s)"), std::string::npos) << stdin_text;
    auto at = stdin_text.find("- ");
    ASSERT_NE(at, std::string::npos);
    fs::path saved(stdin_text.substr(at + 2, stdin_text.find('\n', at) - at - 2));
    EXPECT_EQ(saved.filename(), "notes.txt");
    EXPECT_TRUE(saved.string().starts_with(fake.runtime_dir().string())) << "in the private temporary folder";
    EXPECT_EQ(denials::take_cli_denied_tool("conv-chat"), std::nullopt);
    std::vector<std::string> argv = record["argv"];
    auto add_dir = std::ranges::find(argv, "--add-dir");
    ASSERT_NE(add_dir, argv.end());
    EXPECT_EQ(*(add_dir + 1), saved.parent_path().string());

    // Without a workspace the conversation is bound to none.
    shell::Payload unbound = json{{"message", "again"},   {"conversationId", "conv-chat"}, {"history", json::array()}, {"engine", "claude"},
                                  {"model", ""},          {"effort", "auto"},              {"siteDomain", ""},         {"siteProducts", json::array()},
                                  {"attachments", json::array()}};
    ASSERT_TRUE(chat_cli(app, shell::Args("chat_cli", unbound)));
    auto binding = cli_llm::conversation_workspace("conv-chat");
    ASSERT_TRUE(binding) << "an entry";
    EXPECT_EQ(*binding, std::nullopt) << "holding the no-workspace binding";
    cli_llm::clear_cli_sessions("conv-chat");
    cli_llm::conversation_workspaces()->erase("conv-chat");
}

}  // namespace
}  // namespace qir::chat_cli
