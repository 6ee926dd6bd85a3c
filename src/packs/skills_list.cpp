#include "packs/skills_list.hpp"

#include "packs/skills_format.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"

#include "core/fd.hpp"

#include <fmt/core.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qir::skills {
namespace {

struct TagGroup {
    std::string_view category;
    std::vector<std::string_view> tags;
};

// Tried in this order over all of a pack's tags: the first group with any exact match wins.
const std::array<TagGroup, 7> TAG_GROUPS{{
    {"Development", {"go", "golang", "rust", "swift", "python", "typescript", "ruby", "perl", "cpp", "c++", "csharp", "fsharp",
                     "java", "kotlin", "dart", "flutter", "php"}},
    {"Frameworks", {"django", "laravel", "spring", "react", "nextjs", "angular", "vue", "nuxt", "nestjs", "quarkus", "prisma", "mysql",
                    "redis", "clickhouse"}},
    {"DevOps & Infra", {"devops", "deployment", "docker", "kubernetes", "ci", "cd", "homelab", "networking", "infrastructure"}},
    {"AI & ML", {"ai", "ml", "llm", "agent", "agentic", "machine-learning", "pytorch", "mcp", "orchestration"}},
    {"Business", {"business", "fintech", "ecommerce", "investor", "planning", "strategy", "marketing", "social", "logistics",
                  "project-management", "seo"}},
    {"Design & Frontend", {"design", "css", "frontend", "ui", "ux", "motion", "animation"}},
    {"Quality & Security", {"testing", "security", "code-review", "benchmarking", "quality", "documentation", "e2e"}},
}};

// When no tag matches, parts of the id decide, in this order.
const std::array<TagGroup, 3> ID_PARTS{{
    {"Design & Frontend", {"frontend", "css", "design"}},
    {"AI & ML", {"agent", "ai-", "llm"}},
    {"Business", {"business", "fintech", "ecommerce"}},
}};

bool has_tag(const SkillPackManifest& manifest, const TagGroup& group) {
    for (const auto& tag : manifest.tags)
        if (std::find(group.tags.begin(), group.tags.end(), tag) != group.tags.end()) return true;
    return false;
}

}  // namespace

std::string display_category(const SkillPackManifest& manifest) {
    if (manifest.id.starts_with("torvan-")) return "Torvan";
    for (const auto& group : TAG_GROUPS)
        if (has_tag(manifest, group)) return std::string(group.category);
    for (const auto& part : ID_PARTS)
        for (auto text : part.tags)
            if (manifest.id.find(text) != std::string::npos) return std::string(part.category);
    return "Other";
}

Result<std::vector<SkillPackManifest>> list_packs(shell::App& app) {
    // Each manifest is opened from the folder's descriptor, by its two names below it.
    fd::Fd root(::open(packs_dir(app).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return fail(fmt::format("Failed to read skill-packs dir: {}", std::strerror(errno)));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(::fcntl(root.fd, F_DUPFD_CLOEXEC, 0)), ::closedir);
    if (!listing) return fail(fmt::format("Failed to read skill-packs dir: {}", std::strerror(errno)));
    // The folders first, so that the manifests are read into room made once for them all.
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string_view name = entry->d_name;
        // No pack id begins with a dot: such folders are the installer's unfinished copies.
        if (name.starts_with('.')) continue;
        // The entry's own type, as the folder listing gave it: no stat of its own for a folder;
        // a link is listed by what it leads to.
        if (entry->d_type != DT_DIR) {
            struct stat info {};
            if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
            if (::fstatat(root.fd, entry->d_name, &info, 0) != 0 || !S_ISDIR(info.st_mode)) continue;
        }
        folders.emplace_back(name);
    }
    std::vector<SkillPackManifest> packs;
    packs.reserve(folders.size());
    std::string manifest_path;
    for (const std::string& folder : folders) {
        manifest_path.assign(folder);
        manifest_path += "/manifest.json";
        auto text = text::read_record_file(manifest_path, root.fd);
        if (!text) continue;
        auto manifest = parse_manifest(*text);
        if (!manifest || !id_is_one_component(manifest->id)) continue;
        if (manifest->category.empty()) manifest->category = display_category(*manifest);
        manifest->kestrum_preset.reset();
        packs.push_back(std::move(*manifest));
    }
    // Sorted by name as positions, then each manifest moved once: a manifest is some twenty
    // strings and lists, which a sort would move a dozen times each.
    std::vector<std::size_t> order(packs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return packs[a].name < packs[b].name; });
    std::vector<SkillPackManifest> sorted;
    sorted.reserve(packs.size());
    for (std::size_t i : order) sorted.push_back(std::move(packs[i]));
    return sorted;
}

}  // namespace qir::skills
