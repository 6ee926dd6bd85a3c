// The pieces of the shell's operations that need no process: the path picker's listing of
// the home folder, the open pattern, the reaping of started programs, the locale's form, and
// what the dialog operations ask of the window and answer.
#include "core/fd.hpp"
#include "shell/app.hpp"
#include "shell/folder_listing.hpp"
#include "shell/opener.hpp"
#include "shell/os_info.hpp"
#include "shell/shell_services.hpp"
#include "shell/ui.hpp"
#include "rt/runtime.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace qir::shell {
namespace {

namespace fs = std::filesystem;

// A home folder with a folder, files, and links that stay inside or lead out.
class FolderListing : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::canonical(dir.path());
        fs::create_directories(home / "docs" / "drafts");
        test::write_file(home / "docs" / "report.txt", "twelve bytes");
        test::write_file(home / "notes.md", "n");
        test::write_file(outside / "secret.txt", "not yours");
        fs::create_symlink(outside, home / "link-out");                      // a folder outside
        fs::create_symlink(outside / "secret.txt", home / "docs" / "leak");  // a file outside
        fs::create_symlink(home / "notes.md", home / "docs" / "to-notes");   // a file outside docs, inside home
        fs::create_symlink(home / "docs" / "report.txt", home / "docs" / "same");  // a file in docs itself
        fs::create_symlink(home / "docs" / "drafts", home / "docs" / "drafts-link");
    }

    static std::vector<std::string> names(const folder_listing::Listing& listing) {
        std::vector<std::string> out;
        for (const auto& entry : listing.entries) out.push_back((entry.is_dir ? "dir:" : "file:") + entry.name);
        return out;
    }

    test::TempDir dir;
    test::TempDir other;
    fs::path home;
    fs::path outside = fs::canonical(other.path());
};

TEST_F(FolderListing, ListsHomeByDefaultWithoutParentAndFoldersFirst) {
    auto listing = folder_listing::list(home, std::nullopt);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->path, home);
    EXPECT_FALSE(listing->parent);
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"dir:docs", "file:notes.md"})) << "the link out of home is left out";
}

TEST_F(FolderListing, LinksAreShownOnlyAsFilesInsideTheListedFolder) {
    auto listing = folder_listing::list(home, (home / "docs").string());
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->parent, home);
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"dir:drafts", "file:report.txt", "file:same"}));
    auto report = std::find_if(listing->entries.begin(), listing->entries.end(), [](const auto& e) { return e.name == "report.txt"; });
    EXPECT_EQ(report->size, 12u);
}

TEST_F(FolderListing, RefusesWhatLiesOutsideHomeOrIsReachedThroughALink) {
    struct Case {
        std::string path;
        std::string says;
    } cases[] = {
        {outside.string(), "inside your home folder"},
        {"/", "inside your home folder"},
        {(home / ".." ).string(), "inside your home folder"},
        {(home / "docs" / ".." / ".." ).string(), "inside your home folder"},
        {(home / "link-out").string(), "through a link"},
        {(home / "docs" / "drafts-link").string(), "through a link"},
        {"docs", "must be absolute"},
        {(home / "missing").string(), "not a folder"},
        {(home / "notes.md").string(), "not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto listing = folder_listing::list(home, c.path);
        ASSERT_FALSE(listing);
        EXPECT_NE(listing.error().find(c.says), std::string::npos) << listing.error();
    }
    // A trailing separator and a "." are the same folder.
    for (std::string same : {(home / "docs").string() + "/", (home / "." / "docs").string()}) {
        auto listing = folder_listing::list(home, same);
        ASSERT_TRUE(listing) << same << ": " << listing.error();
        EXPECT_EQ(listing->path, home / "docs");
    }
}

TEST_F(FolderListing, AHomeGivenThroughALinkIsTheSameHome) {
    fs::create_symlink(home, outside / "home-link");
    auto listing = folder_listing::list(outside / "home-link", (outside / "home-link" / "docs").string());
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->path, home / "docs");
}

TEST(OpenPattern, OnlyMailtoTelAndWebAddressesWithAWordAfterTheSchemeMatch) {
    struct Case {
        const char* address;
        bool opens;
    } cases[] = {
        {"https://example.com/page?x=1", true},
        {"http://localhost:5173/", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", false},  // "+" is no word character
        {"tel:5551234", true},
        {"https://a", false},      // a word character and at least one more
        {"https://ab", true},
        {"https://-x.com", false},
        {"HTTPS://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"example.com", false},
        {"", false},
        {" https://example.com", false},
        {"https://x\nfile:///etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener::matches_open_pattern(c.address), c.opens) << c.address;
}

TEST(OpenPattern, ControlCharactersAfterAMatchingStartAreRefused) {
    // The pattern only looks at the start; what follows goes to another program.
    for (const char* address : {"https://example.com/\nfile:///etc/passwd", "https://example.com/\x1b[0m", "https://ex\x7f"}) {
        auto opened = opener::open_url(address, std::nullopt);
        ASSERT_FALSE(opened) << address;
        EXPECT_NE(opened.error().find("control characters"), std::string::npos) << opened.error();
    }
}

// Our children of that name, by /proc (zombies included).
std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, command, parent;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:\t")) command = line.substr(6);
            if (line.starts_with("PPid:\t")) parent = line.substr(6);
        }
        if (command == name && parent == std::to_string(::getpid())) found.push_back(std::stoi(pid));
    }
    return found;
}

// The mend for a started program that held a thread of the blocking pool for as long as it ran
// (the accessibility settings, a browser started anew): more of them than the pool has threads
// leave it free for other work, and each is reaped once it ends.
TEST(DetachedPrograms, ProgramsThatStayOpenHoldNoThreadAndAreReapedWhenTheyEnd) {
    test::TempDir dir;
    const fs::path stays = dir.path() / "qir-stays";
    fs::create_symlink("/bin/sleep", stays);
    for (std::size_t i = 0; i <= rt::BLOCKING_POOL_MAX; ++i) ASSERT_TRUE(opener::start_detached(stays.string(), {"600"}));
    ASSERT_TRUE(test::wait_until([&] { return children_named("qir-stays").size() == rt::BLOCKING_POOL_MAX + 1; }));

    auto answered = std::async(std::launch::async, [] { return rt::on_blocking_pool([] { return 7; }); });
    const bool pool_free = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    for (pid_t pid : children_named("qir-stays")) ::kill(pid, SIGTERM);
    EXPECT_TRUE(pool_free) << "the pool took other work while the programs ran";
    EXPECT_TRUE(test::wait_until([&] { return children_named("qir-stays").empty(); })) << "each was reaped";
}

// A thread that has written into an MCP server's pipe holds SIGPIPE back for good; a program
// it starts must not inherit that (a browser's writer would outlive its reader).
TEST(DetachedPrograms, AProgramStartsWithNoSignalHeldBack) {
    test::TempDir dir;
    const fs::path seen = dir.path() / "mask";
    std::thread([&] {
        fd::hold_pipe_signal_on_this_thread();
        ASSERT_TRUE(opener::start_detached("/usr/bin/python3", {"-c", "import sys; open(sys.argv[1], 'w').write(open('/proc/self/status').read().split('SigBlk:')[1].split()[0])", seen.string()}));
    }).join();
    std::string mask;
    ASSERT_TRUE(test::wait_until([&] {
        std::ifstream in(seen);
        return std::getline(in, mask) && mask.size() == 16;
    }));
    EXPECT_EQ(mask, "0000000000000000");
}

TEST(OsInfo, LocalesAreGivenInTheirBcp47Form) {
    struct Case {
        const char* posix;
        std::optional<std::string> bcp47;
    } cases[] = {
        {"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"}, {"fr", "fr"}, {"C", std::nullopt},
        {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(os_info::bcp47_locale(c.posix), c.bcp47) << c.posix;
}

}  // namespace
}  // namespace qir::shell

namespace qir::shell {
namespace {

// A window that records what the shell asked of it and answers as the case says.
class ScriptedWindow final : public Ui {
public:
    void run(std::function<void()>, std::function<void(RunEvent)>) override {}
    void post(std::function<void()> fn) override { fn(); }
    void request_exit() override {}
    Result<void> install_menu(const MenuBar&, std::function<void(const std::string&)>) override { return {}; }
    void show_message_dialog(DialogKind, const std::string&, const std::string&) override {}
    void ask(DialogKind kind, const std::string& title, const std::string& text, DialogButtons buttons, std::function<void(bool)> done) override {
        asked = {kind, title, text, buttons};
        done(answer_yes);
    }
    void choose_files(const FileDialogOptions& options, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        chosen_with = options;
        done(paths);
    }
    bool focus_window(const std::string&) override { return true; }
    bool has_window() const override { return true; }

    struct Asked {
        DialogKind kind;
        std::string title, text;
        DialogButtons buttons;
    };
    std::optional<Asked> asked;
    std::optional<FileDialogOptions> chosen_with;
    std::optional<std::vector<std::string>> paths;
    bool answer_yes = false;
};

class ShellOperations : public ::testing::Test {
protected:
    ShellOperations() {
        auto owned = std::make_unique<ScriptedWindow>();
        window = owned.get();
        app.attach_ui(std::move(owned));
    }

    std::pair<int, nlohmann::json> call(const std::string& operation, const nlohmann::json& args) {
        std::pair<int, nlohmann::json> answer{0, nullptr};
        call_shell_operation(app, operation, args, [&](int status, std::string text) { answer = {status, nlohmann::json::parse(text)}; });
        return answer;
    }

    test::TempDir dir;
    App app{Paths{dir.path(), dir.path() / "logs"}};
    ScriptedWindow* window = nullptr;
};

TEST_F(ShellOperations, FileDialogsPassTheirOptionsAndAnswerOnePathManyOrNull) {
    window->paths = std::vector<std::string>{"/home/ann/a.csv", "/home/ann/b.csv"};
    auto one = call("dialog.open", {{"filters", {{{"name", "Tables"}, {"extensions", {".csv", "tsv"}}}}}, {"defaultPath", "/home/ann"},
                                    {"title", "Pick a table"}});
    EXPECT_EQ(one, (std::pair<int, nlohmann::json>{200, "/home/ann/a.csv"}));
    ASSERT_TRUE(window->chosen_with);
    EXPECT_EQ(window->chosen_with->mode, FileDialogOptions::Mode::Open);
    EXPECT_FALSE(window->chosen_with->multiple);
    ASSERT_EQ(window->chosen_with->filters.size(), 1u);
    EXPECT_EQ(window->chosen_with->filters[0].extensions, (std::vector<std::string>{"csv", "tsv"}));
    EXPECT_EQ(window->chosen_with->default_path, "/home/ann");
    EXPECT_EQ(window->chosen_with->title, "Pick a table");

    auto many = call("dialog.open", {{"multiple", true}});
    EXPECT_EQ(many, (std::pair<int, nlohmann::json>{200, {"/home/ann/a.csv", "/home/ann/b.csv"}}));
    auto folder = call("dialog.open", {{"directory", true}});
    EXPECT_TRUE(window->chosen_with->directory);
    EXPECT_EQ(folder.first, 200);

    auto save = call("dialog.save", {{"defaultPath", "/home/ann/out.csv"}, {"multiple", true}});
    EXPECT_EQ(save, (std::pair<int, nlohmann::json>{200, "/home/ann/a.csv"})) << "a save dialog answers one path";
    EXPECT_EQ(window->chosen_with->mode, FileDialogOptions::Mode::Save);
    EXPECT_FALSE(window->chosen_with->multiple);

    window->paths.reset();
    EXPECT_EQ(call("dialog.open", {}), (std::pair<int, nlohmann::json>{200, nullptr}));
    EXPECT_EQ(call("dialog.save", {}), (std::pair<int, nlohmann::json>{200, nullptr}));

    for (const nlohmann::json& bad : {nlohmann::json{{"filters", "csv"}}, nlohmann::json{{"filters", {{{"name", "x"}}}}},
                                      nlohmann::json{{"multiple", "yes"}}, nlohmann::json{{"title", 3}}}) {
        auto refused = call("dialog.open", bad);
        EXPECT_EQ(refused.first, 400) << bad.dump();
    }
}

TEST_F(ShellOperations, MessageBoxesMapKindsAndButtonsAndAnswerTheChoice) {
    struct Case {
        nlohmann::json args;
        DialogKind kind;
        DialogButtons buttons;
    } cases[] = {
        {{{"message", "Saved."}}, DialogKind::Info, DialogButtons::Ok},
        {{{"message", "Delete?"}, {"kind", "warning"}, {"buttons", "yes_no"}}, DialogKind::Warning, DialogButtons::YesNo},
        {{{"message", "Failed."}, {"kind", "error"}, {"buttons", "ok_cancel"}, {"title", "Export"}}, DialogKind::Error, DialogButtons::OkCancel},
    };
    for (bool yes : {true, false}) {
        window->answer_yes = yes;
        for (const auto& c : cases) {
            auto answer = call("dialog.message", c.args);
            EXPECT_EQ(answer, (std::pair<int, nlohmann::json>{200, yes})) << c.args.dump();
            ASSERT_TRUE(window->asked);
            EXPECT_EQ(window->asked->kind, c.kind);
            EXPECT_EQ(window->asked->buttons, c.buttons);
            EXPECT_EQ(window->asked->text, c.args["message"]);
            EXPECT_EQ(window->asked->title, c.args.value("title", ""));
        }
    }
    for (const nlohmann::json& bad : {nlohmann::json::object(), nlohmann::json{{"message", "m"}, {"kind", "fatal"}},
                                      nlohmann::json{{"message", "m"}, {"buttons", "abort_retry"}}}) {
        auto refused = call("dialog.message", bad);
        EXPECT_EQ(refused.first, 400) << bad.dump();
    }
}

}  // namespace
}  // namespace qir::shell
