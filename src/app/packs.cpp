#include "app/packs.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "integrations/retired_integrations.hpp"
#include "packs/skills.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "rt/runtime.hpp"
#include "shell/resources.hpp"

#include <fmt/core.h>

#include <system_error>

namespace qir::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_SKILLS = "qir_desktop_lib::skills";

constexpr const char* SEED_SKIPPED = "Bundled QIR Pack seed skipped: {}";
constexpr const char* NO_CATALOGUE = "Bundled QIR Pack catalogue was not found";
constexpr const char* SEEDED = "Seeded {} bundled QIR Packs";

enum class Seeded { Yes, Skipped };

Result<Seeded> seed_one(shell::App& app, const fs::path& file) {
    auto text = skills::text::read_file(file);
    if (!text) return fail(fmt::format("Failed to read {}: {}", file.string(), text.error()));
    auto pack = skills::parse_pack_content(*text);
    if (!pack) return fail(fmt::format("Invalid bundled pack {}: {}", file.string(), pack.error()));
    TRY_VOID(skills::validate_pack_content(*pack));
    auto id = TRY(skills::sanitize_id(pack->manifest.id));
    // The clean-up deletes its pack at every start: seeding never brings it back.
    if (id == retired_integrations::SPONSOR_PACK_ID) return Seeded::Skipped;
    // A pack already installed, shipped or not, is the user's and is never replaced.
    if (util::path_exists(TRY(skills::pack_dir(app, id)))) return Seeded::Skipped;
    TRY_VOID(skills::write_pack_folder(app, *pack, id, /*replace=*/false));
    return Seeded::Yes;
}

}  // namespace

std::vector<fs::path> shipped_pack_dirs(const std::optional<fs::path>& resources, const std::optional<fs::path>& dev_source) {
    std::vector<fs::path> dirs;
    if (resources) {
        dirs.push_back(*resources / "skill-packs" / "built");
        dirs.push_back(*resources / "_up_" / "skill-packs" / "built");
    }
    // The source tree keeps the shipped files under resources/, as an installed copy does.
    if (dev_source) dirs.push_back(*dev_source / "resources" / "skill-packs" / "built");
    return dirs;
}

void seed_shipped_packs(shell::App& app) { seed_shipped_packs_from(app, shipped_pack_dirs(shell::resource_dir(), shell::dev_source_dir())); }

void seed_shipped_packs_from(shell::App& app, const std::vector<fs::path>& candidates) {
    const fs::path* source = nullptr;
    for (const auto& candidate : candidates) {
        if (util::path_exists(candidate)) {
            source = &candidate;
            break;
        }
    }
    if (!source) {
        log::warn(log::APP, SEED_SKIPPED, NO_CATALOGUE);
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(*source, ec);
    if (ec) {
        log::warn(log::APP, SEED_SKIPPED, fmt::format("Failed to read bundled QIR Packs: {}", ec.message()));
        return;
    }
    std::size_t seeded = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& file = it->path();
        if (file.extension() != ".qirpack") continue;
        auto outcome = seed_one(app, file);
        if (!outcome) {
            log::warn(LOG_SKILLS, "[pack-seed] {}", outcome.error());
            continue;
        }
        if (*outcome == Seeded::Yes) ++seeded;
    }
    if (seeded > 0) log::info(log::APP, SEEDED, seeded);
}

void rebuild_pack_index(shell::App& app) {
    fs::path root = skills::packs_dir(app);
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    auto started = rt::clock().steady_now();
    std::size_t count = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Only folders named by a pack id: the installer's unfinished copies begin with a dot.
        if (!skills::plain_id(name) || !util::path_exists(it->path() / "manifest.json")) continue;
        skills::index_pack(app, name);
        ++count;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::clock().steady_now() - started);
    log::info(LOG_SKILLS, "[pack-index] indexed {} packs in {}", count, text::duration_text(elapsed));
}

}  // namespace qir::app
