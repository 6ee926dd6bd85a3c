// The pieces of the shell's operations that need no process: the path picker's listing of
// the home folder, the open pattern and the locale's form.
#include "shell/folder_listing.hpp"
#include "shell/opener.hpp"
#include "shell/os_info.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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
