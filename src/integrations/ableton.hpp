#pragma once
// Ableton Live and the Producer Pal device: finds the newest Live, reports whether it is new
// enough, and installs the device from its release. The device is a program that runs inside
// Live, so a download is installed only when it has the SHA-256 the build pinned together
// with the release's tag; a build without both installs nothing.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::ableton {

inline constexpr std::uint32_t MIN_LIVE_MAJOR = 12;
inline constexpr std::string_view DEVICE_FILE = "Producer_Pal.amxd";
inline constexpr std::size_t MIN_DEVICE_BYTES = 100000;

// Where Live is looked for and where the device comes from: the build's (the folder
// "/Applications", which Linux does not have, and the pinned release) unless the application
// state holds another (a test's fixtures and fake release server).
struct Source {
    std::filesystem::path applications = "/Applications";
    std::string releases_url;  // GitHub's releases interface of the device's project
    std::string release_tag;   // the reviewed release; empty or "latest": never downloaded
    std::string sha256;        // of the device file; empty: never downloaded
};
Source source(shell::App& app);
// The release document of the reviewed release: "{releases}/tags/{tag}".
std::string release_url(const Source& source);

struct Live {
    std::uint32_t major = 0;
    std::string name;  // the application's name without ".app"
};
std::optional<Live> find_live(const std::filesystem::path& applications);
// "<home>/Music/Ableton/User Library/Presets/MIDI Effects/Max MIDI Effect" when the User
// Library exists (the inner folders need not).
std::optional<std::filesystem::path> user_library_preset_dir();
std::optional<std::filesystem::path> home_from_env();
std::optional<std::filesystem::path> downloads_dir(const std::optional<std::filesystem::path>& home);

// {live_installed, live_version, live_name, live_version_ok, min_live_version, blocker,
// device_path, device_installed, user_library_found}; reads the disk only.
nlohmann::ordered_json ableton_status(const std::filesystem::path& applications);
// {installed, version, path, in_user_library, license, next_steps}, or the failure sentence.
Result<nlohmann::ordered_json> ableton_install_producer_pal(const Source& source);

// The built-in tools of the same names, for a model.
void install_tools();

}  // namespace qir::ableton
