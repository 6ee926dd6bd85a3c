// scripts/install-desktop-entry.sh into a private data folder: the entry names the
// executable and the icon, the icons land in the hicolor theme at their sizes, and an
// uninstall takes them away again.
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qir::test {
namespace {

namespace fs = std::filesystem;

// The width and height a PNG file's header gives.
std::pair<int, int> png_size(const fs::path& file) {
    std::string bytes = read_file(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

TEST(DesktopEntry, InstallsTheEntryAndIconsAfterTheXdgConventionsAndRemovesThem) {
    TempDir data;
    const std::string script = (source_dir() / "scripts" / "install-desktop-entry.sh").string();
    auto installed = run_program({script, desktop_binary().string()}, {{"XDG_DATA_HOME", data.path().string()}});
    ASSERT_EQ(installed.status, 0) << installed.errors;

    std::string entry = read_file(data / "applications/qir-desktop.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nName=QIR Desktop\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(desktop_binary()).string() + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=qir-desktop\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nStartupWMClass=qir-desktop\n"), std::string::npos) << entry;
    for (int size : {32, 128, 256}) {
        auto icon = data / ("icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/qir-desktop.png");
        EXPECT_EQ(png_size(icon), (std::pair{size, size})) << icon;
    }

    auto removed = run_program({script, "--uninstall"}, {{"XDG_DATA_HOME", data.path().string()}});
    ASSERT_EQ(removed.status, 0) << removed.errors;
    EXPECT_FALSE(fs::exists(data / "applications/qir-desktop.desktop"));
    EXPECT_FALSE(fs::exists(data / "icons/hicolor/32x32/apps/qir-desktop.png"));

    auto missing = run_program({script, (data / "no-such-program").string()}, {{"XDG_DATA_HOME", data.path().string()}});
    EXPECT_NE(missing.status, 0);
    EXPECT_FALSE(fs::exists(data / "applications/qir-desktop.desktop"));
}

}  // namespace
}  // namespace qir::test
