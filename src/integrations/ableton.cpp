#include "integrations/ableton.hpp"

#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "oauth_clients.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

namespace qir::ableton {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view LOG = "qir_desktop_lib::ableton";
constexpr std::string_view MIN_LIVE_TEXT = "12.3";
constexpr const char* BLOCKER =
    "Producer Pal needs Ableton Live {}.3 or newer with Max for Live. This machine has {}. The Ableton tools cannot connect until "
    "Live is upgraded.";
constexpr const char* LIVE_TOO_OLD =
    "Producer Pal requires Ableton Live {}.3 or newer with Max for Live, and this machine has {}. Installing the device would not "
    "help — it runs inside Live and cannot load there. Upgrade Live first.";
constexpr const char* NOT_PINNED =
    "This build of QIR has no reviewed Producer Pal device to install, so it downloads none. To install it by hand, download "
    "Producer_Pal.amxd from the Producer Pal releases (https://github.com/adamjmurray/producer-pal/releases), check it, and drag it "
    "onto a MIDI track in Ableton Live.";
constexpr const char* UNREACHABLE = "Could not reach GitHub releases: {}";
constexpr const char* BAD_METADATA = "Bad release metadata: {}";
constexpr const char* NO_ASSET = "{} not found in the latest Producer Pal release";
constexpr const char* DOWNLOAD_FAILED = "Device download failed: {}";
constexpr const char* LOOKS_WRONG = "Downloaded device looks wrong ({} bytes) — aborting install";
constexpr const char* NOT_REVIEWED =
    "The downloaded device is not the reviewed release (its SHA-256 is {}), so QIR did not install it.";
constexpr const char* NO_HOME = "Could not resolve a home directory";
constexpr const char* NOT_CREATED = "Could not create {}: {}";
constexpr const char* NOT_WRITTEN = "Could not write device: {}";
constexpr const char* LICENSE =
    "Producer Pal is free, open-source software by Adam Murray, licensed under GPL-3.0 (source: "
    "https://github.com/adamjmurray/producer-pal). QIR downloaded the official device without changes.";
constexpr const char* STEP_USER_LIBRARY =
    "In Ableton Live, find Producer_Pal in the browser under User Library > Presets > MIDI Effects > Max MIDI Effect (or search "
    "'Producer_Pal') and drop it onto any MIDI track.";
constexpr const char* STEP_DOWNLOADS =
    "Ableton's User Library folder was not found, so the device was saved to Downloads — drag Producer_Pal.amxd from Downloads onto "
    "any MIDI track in Ableton Live.";
constexpr const char* STEP_REQUIRES =
    "Requires Ableton Live 12.3+ with Max for Live (Suite, or Standard + Max for Live); 12.4+ recommended. Nothing else to install — "
    "the device runs its own server inside Live.";
constexpr const char* STEP_ENABLE =
    "Enable the 'Ableton Live' server in QIR under Settings > Connections, then just ask QIR to work in Live — it connects "
    "automatically whenever the device is on a track.";

constexpr rt::Duration REQUEST_LIMIT = std::chrono::seconds(120);
// A device is a few megabytes; a body past this is no device.
constexpr std::size_t DEVICE_MAX_BYTES = 64 * 1024 * 1024;
constexpr std::size_t RELEASE_MAX_BYTES = 4 * 1024 * 1024;

bool is_dir(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

Result<shell::http_exchange::Response> get(const std::string& url, std::size_t body_limit) {
    shell::http_exchange::Request request;
    request.url = url;
    request.headers = {{"User-Agent", "qir-desktop"}};
    request.time_limit = REQUEST_LIMIT;
    request.body_limit = body_limit;
    return shell::http_exchange::send(request);
}

cloud_llm::ToolRun status_tool(shell::App& app, const nlohmann::json&, const std::string&) {
    return cloud_llm::tool_done(ableton_status(source(app).applications).dump());
}

cloud_llm::ToolRun install_tool(shell::App& app, const nlohmann::json&, const std::string&) {
    auto record = ableton_install_producer_pal(source(app));
    return record ? cloud_llm::tool_done(record->dump()) : cloud_llm::tool_failed(record.error());
}

}  // namespace

Source source(shell::App& app) {
    if (auto registered = app.state().try_get<Source>()) return *registered;
    return Source{"/Applications", std::string(build_settings::PRODUCER_PAL_RELEASES_URL), std::string(build_settings::PRODUCER_PAL_RELEASE_TAG),
                  std::string(build_settings::PRODUCER_PAL_SHA256)};
}

std::string release_url(const Source& source) { return fmt::format("{}/tags/{}", source.releases_url, url::percent_encode(source.release_tag)); }

std::optional<Live> find_live(const fs::path& applications) {
    std::error_code error;
    fs::directory_iterator it(applications, error);
    if (error) return std::nullopt;
    std::optional<Live> best;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = unicode::lossy_utf8(it->path().filename().string());
        if (name.size() < 12 || !name.starts_with("Ableton Live")) continue;
        std::string display = name.ends_with(".app") ? name.substr(0, name.size() - 4) : name;
        const std::string lower = unicode::to_lower(display);
        std::size_t at = lower.find("live ");
        if (at == std::string::npos) continue;
        at += 5;
        std::uint64_t major = 0;
        std::size_t digits = 0;
        while (at + digits < lower.size() && lower[at + digits] >= '0' && lower[at + digits] <= '9') {
            major = major * 10 + static_cast<std::uint64_t>(lower[at + digits] - '0');
            if (major > std::numeric_limits<std::uint32_t>::max()) break;
            ++digits;
        }
        if (digits == 0 || major > std::numeric_limits<std::uint32_t>::max()) continue;
        if (!best || major > best->major) best = Live{static_cast<std::uint32_t>(major), display};
    }
    return best;
}

std::optional<fs::path> downloads_dir(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    return *home / "Downloads";
}

std::optional<fs::path> user_library_preset_dir() {
    auto home = util::home_dir();
    if (!home) return std::nullopt;
    const fs::path library = *home / "Music" / "Ableton" / "User Library";
    if (!is_dir(library)) return std::nullopt;
    return library / "Presets" / "MIDI Effects" / "Max MIDI Effect";
}

ordered_json ableton_status(const fs::path& applications) {
    const auto live = find_live(applications);
    const auto presets = user_library_preset_dir();
    const bool ok = live && live->major >= MIN_LIVE_MAJOR;
    std::optional<fs::path> device;
    if (presets) device = *presets / DEVICE_FILE;
    std::error_code ignored;
    const bool installed = device && fs::exists(fs::symlink_status(*device, ignored));
    ordered_json record;
    record["live_installed"] = live.has_value();
    record["live_version"] = live ? ordered_json(live->major) : ordered_json(nullptr);
    record["live_name"] = live ? ordered_json(live->name) : ordered_json(nullptr);
    record["live_version_ok"] = ok;
    record["min_live_version"] = MIN_LIVE_TEXT;
    record["blocker"] = live && !ok ? ordered_json(fmt::format(BLOCKER, MIN_LIVE_MAJOR, live->name)) : ordered_json(nullptr);
    record["device_path"] = device ? ordered_json(unicode::lossy_utf8(device->string())) : ordered_json(nullptr);
    record["device_installed"] = installed;
    record["user_library_found"] = presets.has_value();
    return record;
}

Result<ordered_json> ableton_install_producer_pal(const Source& source) {
    if (auto live = find_live(source.applications); live && live->major < MIN_LIVE_MAJOR)
        return fail(fmt::format(LIVE_TOO_OLD, MIN_LIVE_MAJOR, live->name));
    // "latest" is whichever release comes next, whose device the digest was never taken of.
    if (source.sha256.empty() || source.release_tag.empty() || unicode::to_lower(source.release_tag) == "latest") return fail(NOT_PINNED);

    auto release = get(release_url(source), RELEASE_MAX_BYTES);
    if (!release) return fail(fmt::format(UNREACHABLE, release.error()));
    auto document = json_depth::parse(release->body);
    if (document.is_discarded()) return fail(fmt::format(BAD_METADATA, "the release document is not JSON"));
    const std::string version = document.is_object() ? json_member::text(document, "tag_name").value_or("unknown") : "unknown";
    std::optional<std::string> address;
    if (auto assets = document.is_object() ? document.find("assets") : document.end(); document.is_object() && assets != document.end() &&
                                                                                     assets->is_array()) {
        for (const auto& asset : *assets) {
            if (!asset.is_object() || json_member::text(asset, "name") != std::optional<std::string>(DEVICE_FILE)) continue;
            if (auto url = json_member::text(asset, "browser_download_url")) {
                address = url;
                break;
            }
        }
    }
    if (!address) return fail(fmt::format(NO_ASSET, DEVICE_FILE));

    auto download = get(*address, DEVICE_MAX_BYTES);
    if (!download) return fail(fmt::format(DOWNLOAD_FAILED, download.error()));
    if (!download->success()) return fail(fmt::format(DOWNLOAD_FAILED, shell::http_exchange::status_text(download->status)));
    if (download->cut) return fail(fmt::format(DOWNLOAD_FAILED, "the file is larger than any device"));
    const std::string& body = download->body;
    if (body.size() < MIN_DEVICE_BYTES) return fail(fmt::format(LOOKS_WRONG, body.size()));
    const std::string digest = util::sha256_hex(body);
    if (!util::same_secret(digest, unicode::to_lower(source.sha256))) return fail(fmt::format(NOT_REVIEWED, digest));

    const auto presets = user_library_preset_dir();
    const bool in_user_library = presets.has_value();
    const auto folder = presets ? presets : downloads_dir(util::home_dir());
    if (!folder) return fail(NO_HOME);
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error) return fail(fmt::format(NOT_CREATED, unicode::lossy_utf8(folder->string()), error.message()));
    const fs::path target = *folder / DEVICE_FILE;
    // A device file that Live and the user read: an ordinary mode, renamed into place whole.
    if (auto written = fs_atomic::write_file(target, body, 0644); !written) return fail(fmt::format(NOT_WRITTEN, written.error()));
    log::info(LOG, "[ableton] Producer Pal {} installed to {} ({} KB)", version, target.string(), body.size() / 1024);

    return ordered_json{{"installed", true},
                        {"version", version},
                        {"path", unicode::lossy_utf8(target.string())},
                        {"in_user_library", in_user_library},
                        {"license", LICENSE},
                        {"next_steps", ordered_json::array({in_user_library ? STEP_USER_LIBRARY : STEP_DOWNLOADS, STEP_REQUIRES, STEP_ENABLE})}};
}

void install_tools() {
    cloud_llm::set_builtin_handler("ableton_status", status_tool);
    cloud_llm::set_builtin_handler("ableton_install_producer_pal", install_tool);
}

}  // namespace qir::ableton
