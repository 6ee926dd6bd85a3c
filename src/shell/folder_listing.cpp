#include "shell/folder_listing.hpp"

#include <fmt/core.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace qir::shell::folder_listing {
namespace fs = std::filesystem;
namespace {

constexpr const char* NOT_ABSOLUTE = "The path to list must be absolute, not \"{}\".";
constexpr const char* OUTSIDE_HOME = "Only folders inside your home folder can be listed.";
constexpr const char* THROUGH_LINK = "\"{}\" is reached through a link, which the path picker does not follow.";
constexpr const char* NOT_A_FOLDER = "\"{}\" is not a folder that can be listed.";
constexpr const char* NO_HOME = "Your home folder could not be found.";
constexpr const char* UNREADABLE = "\"{}\" could not be read: {}";

bool inside(const fs::path& path, const fs::path& folder) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

}  // namespace

Result<Listing> list(const fs::path& home, const std::optional<std::string>& requested) {
    std::error_code ec;
    // The home folder itself may be a link (/home on another disk); everything is compared
    // in its real form.
    fs::path real_home = fs::canonical(home, ec);
    if (ec || home.empty()) return fail(NO_HOME);

    fs::path wanted = requested && !requested->empty() ? fs::path(*requested) : real_home;
    if (!wanted.is_absolute()) return fail(fmt::format(NOT_ABSOLUTE, wanted.string()));
    wanted = wanted.lexically_normal();
    if (wanted.has_filename() == false && wanted != wanted.root_path()) wanted = wanted.parent_path();
    // A path given in the home folder's other (linked) spelling is the same folder.
    if (inside(wanted, home.lexically_normal()) && !inside(wanted, real_home))
        wanted = real_home / wanted.lexically_relative(home.lexically_normal());
    wanted = wanted.lexically_normal();
    if (wanted.has_filename() == false && wanted != wanted.root_path()) wanted = wanted.parent_path();
    if (!inside(wanted, real_home)) return fail(OUTSIDE_HOME);

    fs::path real = fs::canonical(wanted, ec);
    if (ec) return fail(fmt::format(NOT_A_FOLDER, wanted.string()));
    if (real != wanted) return fail(fmt::format(THROUGH_LINK, wanted.string()));
    if (!fs::is_directory(real, ec)) return fail(fmt::format(NOT_A_FOLDER, wanted.string()));

    Listing listing;
    listing.path = real;
    if (real != real_home) listing.parent = real.parent_path();
    fs::directory_iterator it(real, fs::directory_options::skip_permission_denied, ec);
    if (ec) return fail(fmt::format(UNREADABLE, real.string(), ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& entry_path = it->path();
        std::error_code entry_ec;
        auto status = fs::symlink_status(entry_path, entry_ec);
        if (entry_ec) continue;
        fs::path target = entry_path;
        if (fs::is_symlink(status)) {
            // A link is shown only when it points at a file in this same folder's tree. A
            // linked folder is left out: the picker would be refused entering it, and the
            // folder itself is reachable under its own name.
            target = fs::canonical(entry_path, entry_ec);
            if (entry_ec || !inside(target, real)) continue;
            status = fs::status(target, entry_ec);
            if (entry_ec || !fs::is_regular_file(status)) continue;
        }
        Entry entry;
        entry.name = entry_path.filename().string();
        if (fs::is_directory(status)) {
            entry.is_dir = true;
        } else if (fs::is_regular_file(status)) {
            entry.size = fs::file_size(target, entry_ec);
            if (entry_ec) entry.size = 0;
        } else {
            continue;  // sockets, devices and pipes are nothing a picker can hand back
        }
        listing.entries.push_back(std::move(entry));
    }
    std::sort(listing.entries.begin(), listing.entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.name < b.name;
    });
    return listing;
}

}  // namespace qir::shell::folder_listing
