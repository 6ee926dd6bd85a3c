#include "packs/pack_context.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_config.hpp"
#include "packs/skills.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "storage/clients.hpp"
#include "storage/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace qir::pack_context {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view WORDPRESS_SITE = "wordpress-site";
constexpr std::string_view WORDPRESS_SITE_PREFIX = "wordpress-site@";

bool is_full(PackLoadMode mode) { return mode <= PackLoadMode::TriggeredAlwaysLoaded; }

std::optional<std::string> read_text(const fs::path& file) {
    auto text = skills::text::read_file(file);
    if (!text || !unicode::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// The description up to its first sentence end, cut to SUMMARY_CHARS characters.
std::string summary_of(std::string_view description) {
    std::size_t stop = description.find(". ");
    std::string_view first = unicode::trim_white_space(stop == std::string_view::npos ? description : description.substr(0, stop));
    if (unicode::char_count(first) > SUMMARY_CHARS) return fmt::format("{}…", unicode::first_chars(first, SUMMARY_CHARS));
    return std::string(first);
}

std::string header_text(const skills::SkillPackManifest& manifest) {
    std::string out = fmt::format("\n## Skill Pack: {}\n", manifest.name);
    if (!manifest.description.empty()) out += fmt::format("{}\n", manifest.description);
    return out;
}

std::string missing_servers_text(const std::vector<std::string>& missing) {
    std::string out = "\n### ⚠ Required MCP Servers Not Connected\n";
    out += "**DO NOT attempt to run procedures from this pack.** The following MCP servers are required but not enabled:\n";
    for (const std::string& id : missing) out += fmt::format("- **{}** — not enabled\n", id);
    out += "\nGuide the user through setup: Settings → Connections → find the server → enable it → add credentials. ";
    out += "Refer to the setup instructions in this pack's overview section for credential details.\n";
    out += "Once the server is enabled and credentials are saved, the user can try again.\n\n";
    return out;
}

std::string optional_servers_text(const std::vector<std::string>& optional, const std::set<std::string>& enabled) {
    std::string out = "\n### Optional Integrations\n";
    for (const std::string& id : optional)
        if (enabled.contains(id)) out += fmt::format("- **{}** — connected ✓ (use it for the steps that need it)\n", id);
    for (const std::string& id : optional)
        if (!enabled.contains(id)) out += fmt::format("- **{}** — not connected (skip steps requiring this, degrade gracefully)\n", id);
    return out + "\n";
}

std::string procedure_text(const skills::Procedure& procedure, bool first) {
    std::string out;
    if (first)
        out += "\n### Procedures\nWhen the user says a trigger phrase, execute the procedure steps in order using the specified MCP tools.\n\n";
    out += fmt::format("#### {} (trigger: `{}`)\n{}\n", procedure.name, procedure.trigger, procedure.description);
    std::size_t number = 0;
    for (const skills::ProcedureStep& step : procedure.steps) {
        ++number;
        if (!step.tool_name.empty())
            out += fmt::format("{}. [{}] `{}` → {}\n", number, step.server_id, step.tool_name, step.description);
        else
            out += fmt::format("{}. {}: {}\n", number, step.action, step.description);
    }
    return out + "\n";
}

std::string compact_text(const skills::SkillPackManifest& manifest, const std::vector<std::string>& missing,
                         const std::vector<skills::SkillCommand>& commands) {
    std::string out = fmt::format("\n## Skill Pack: {} (compact)\n", manifest.name);
    if (std::string summary = summary_of(manifest.description); !summary.empty()) out += fmt::format("{}\n", summary);
    if (!missing.empty()) out += fmt::format("⚠ Not connected: {}. Do not run its procedures.\n", text::join(missing, ", "));
    std::vector<std::string> phrases;
    for (const skills::SkillCommand& command : commands) {
        std::string_view trigger = unicode::trim_white_space(command.trigger);
        if (!trigger.empty()) phrases.push_back(fmt::format("`{}`", trigger));
    }
    if (!phrases.empty()) out += fmt::format("Trigger phrases: {}\n", text::join(phrases, " · "));
    return out;
}

std::size_t text_length(const std::vector<PackSection>& sections) {
    std::size_t total = 0;
    for (const PackSection& section : sections) total += section.text.size();
    return total;
}

// Room for a later full pack: its header with the note naming everything else, or its
// compact view, whichever is larger.
std::size_t later_need(const RenderedPack& pack) {
    std::vector<std::string> others;
    for (std::size_t i = 1; i < pack.sections.size(); ++i) others.push_back(pack.sections[i].label);
    std::size_t header = pack.sections.empty() ? 0 : pack.sections.front().text.size();
    return std::max(header + note_length(pack, others, false), text_length(pack.compact));
}

}  // namespace

std::set<std::string> enabled_server_ids(shell::App& app) {
    std::set<std::string> enabled;
    nlohmann::json document = nlohmann::json::parse(settings::get_string(app, "qir_settings").value_or("{}"), nullptr, false);
    if (!document.is_object()) return enabled;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_array()) return enabled;
    std::optional<std::string> active;
    bool active_read = false;
    for (const nlohmann::json& server : *servers) {
        if (!server.is_object()) continue;
        auto on = server.find("enabled");
        auto id = server.find("id");
        if (on == server.end() || !on->is_boolean() || !on->get<bool>() || id == server.end() || !id->is_string()) continue;
        std::string server_id = id->get<std::string>();
        if (!mcp::is_wordpress_site_server(server_id)) {
            enabled.insert(std::move(server_id));
            continue;
        }
        // A site's bridge counts only for the site the user is working on now.
        if (!server_id.starts_with(WORDPRESS_SITE_PREFIX)) continue;
        std::string_view domain = std::string_view(server_id).substr(WORDPRESS_SITE_PREFIX.size());
        auto canonical = clients::normalize_site_domain(domain);
        if (!canonical || *canonical != domain) continue;
        if (!active_read) {
            active = mcp::active_site_domain();
            active_read = true;
        }
        if (!active || *active != domain) continue;
        enabled.insert(std::string(WORDPRESS_SITE));
        enabled.insert(std::move(server_id));
    }
    return enabled;
}

std::vector<PackRequest> normalize_pack_list(std::vector<PackRequest> requests) {
    std::stable_sort(requests.begin(), requests.end(), [](const PackRequest& a, const PackRequest& b) { return a.mode < b.mode; });
    std::vector<PackRequest> kept;
    std::set<std::string> taken;
    for (PackRequest& request : requests) {
        auto clean = skills::sanitize_id(request.pack_id);
        if (!clean || *clean != request.pack_id || !taken.insert(request.pack_id).second) continue;
        kept.push_back(std::move(request));
    }
    return kept;
}

// The regular files of one of the pack's own folders; links are left out, in the folder and
// at its name, so nothing from outside the pack reaches the prompt.
std::vector<fs::path> list_files(const fs::path& pack, std::string_view name, std::optional<std::string_view> ext) {
    std::vector<fs::path> files;
    auto folder = skills::own_subfolder(pack, name);
    if (!folder) return files;
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    if (error) return files;
    for (const fs::directory_entry& entry : it) {
        std::error_code kind_error;
        if (entry.symlink_status(kind_error).type() != fs::file_type::regular) continue;
        if (ext) {
            std::string extension = entry.path().extension().string();
            if (extension.empty() || std::string_view(extension).substr(1) != *ext) continue;
        }
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

std::optional<skills::Procedure> read_procedure(const fs::path& file) {
    auto text = skills::text::read_file(file);
    if (!text) return std::nullopt;
    auto procedure = skills::parse_procedure(*text);
    if (!procedure) return std::nullopt;
    return std::move(*procedure);
}

std::optional<RenderedPack> render_pack(const fs::path& folder, std::string_view id, PackLoadMode mode, const std::set<std::string>& enabled) {
    auto manifest_text = skills::text::read_file(folder / "manifest.json");
    if (!manifest_text) return std::nullopt;
    auto manifest = skills::parse_manifest(*manifest_text);
    if (!manifest) return std::nullopt;

    RenderedPack pack{std::string(id), manifest->name, {}, {}, mode};
    pack.sections.push_back({header_text(*manifest), "header", true});

    std::vector<std::string> missing;
    for (const std::string& server : manifest->required_mcp_servers)
        if (!enabled.contains(server)) missing.push_back(server);
    if (!missing.empty()) pack.sections.push_back({missing_servers_text(missing), "required servers", true});
    if (!manifest->optional_mcp_servers.empty())
        pack.sections.push_back({optional_servers_text(manifest->optional_mcp_servers, enabled), "optional integrations", true});

    if (auto index = read_text(folder / "index.md"); index && !index->empty())
        pack.sections.push_back({fmt::format("\n### Overview\n{}\n", *index), "overview", true});

    std::vector<skills::SkillCommand> commands;
    if (auto text = skills::text::read_file(folder / "commands.json"))
        if (auto parsed = skills::parse_commands(*text)) commands = std::move(*parsed);
    if (!commands.empty()) {
        std::string out = "\n### Commands\n";
        for (const skills::SkillCommand& command : commands)
            out += fmt::format("- `{}` — {} (procedure: {})\n", command.trigger, command.description, command.procedure_id);
        pack.sections.push_back({std::move(out), "commands", true});
    }

    bool first = true;
    for (const fs::path& file : list_files(folder, "procedures", "json")) {
        auto procedure = read_procedure(file);
        if (!procedure) continue;
        pack.sections.push_back({procedure_text(*procedure, first), fmt::format("procedure {}", procedure->id), true});
        first = false;
    }

    for (const fs::path& file : list_files(folder, "context", std::nullopt)) {
        auto content = read_text(file);
        if (!content || content->empty()) continue;
        std::string name = file.filename().string();
        // The file came with the pack, not from the user: the model reads it as data.
        std::string fenced = cloud_llm::wrap_untrusted(fmt::format("pack-context:{}", name), *content, CONTEXT_FILE_CHARS);
        pack.sections.push_back({fmt::format("\n### Context: {}\n{}\n", name, fenced), fmt::format("context {}", name), false});
    }

    pack.compact.push_back({compact_text(*manifest, missing, commands), "compact view", true});
    return pack;
}

std::string_view cut_at_line(std::string_view text, std::size_t limit) {
    std::size_t point = std::min(limit, text.size());
    while (point > 0 && point < text.size() && (static_cast<unsigned char>(text[point]) & 0xC0) == 0x80) --point;
    std::size_t line_break = point == 0 ? std::string_view::npos : text.rfind('\n', point - 1);
    if (line_break != std::string_view::npos) return text.substr(0, line_break);
    return text.substr(0, point);
}

std::string left_out_note(const RenderedPack& pack, const std::vector<std::string>& labels, bool details) {
    std::string list = text::join(labels, ", ");
    if (list.size() > NOTE_LIST_BYTES) {
        std::string lines = qir::text::replace_all(list, ", ", ",\n");
        list = fmt::format("{}…", qir::text::replace_all(std::string(cut_at_line(lines, NOTE_LIST_BYTES)), ",\n", ", "));
    }
    if (details) return fmt::format("\n[Skill Pack {} is longer than this view; left out: {}]\n", pack.name, list);
    return fmt::format("\n[Skill Pack {}: left out for space: {}. Call qir_get_pack_details with pack_id `{}` for them where that tool is "
                       "available.]\n",
                       pack.name, list, pack.id);
}

std::size_t note_length(const RenderedPack& pack, const std::vector<std::string>& labels, bool details) {
    return labels.empty() ? 0 : left_out_note(pack, labels, details).size();
}

void fit_sections(std::string& out, const RenderedPack& pack, const std::vector<PackSection>& sections, std::size_t budget, bool details) {
    std::vector<std::string> left_out;
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const PackSection& section = sections[i];
        auto reserve_with = [&](std::optional<std::string> extra) {
            std::vector<std::string> labels = left_out;
            if (extra) labels.push_back(std::move(*extra));
            for (std::size_t later = i + 1; later < sections.size(); ++later) labels.push_back(sections[later].label);
            return note_length(pack, labels, details);
        };
        if (out.size() + section.text.size() + reserve_with(std::nullopt) <= budget) {
            out += section.text;
            continue;
        }
        if (i == 0) return;  // without its header a pack shows nothing, not even a note
        std::string cut_label = fmt::format("rest of {}", section.label);
        std::size_t used = out.size() + reserve_with(cut_label);
        std::size_t available = used >= budget ? 0 : budget - used;
        if (available > MIN_CUT_BYTES && section.cuttable) {
            std::string_view piece = cut_at_line(section.text, available - 1);
            if (piece.size() >= MIN_CUT_BYTES) {
                out.append(piece);
                out += "\n";
                left_out.push_back(std::move(cut_label));
                continue;
            }
        }
        left_out.push_back(section.label);
    }
    if (out.size() > start && !left_out.empty()) out += left_out_note(pack, left_out, details);
}

std::size_t compact_total(const std::vector<RenderedPack>& packs) {
    std::size_t total = 0;
    for (const RenderedPack& pack : packs)
        if (pack.mode == PackLoadMode::AlwaysLoaded) total += text_length(pack.compact);
    return total;
}

std::string pack_details(shell::App& app, std::string_view pack_id, std::size_t budget) {
    auto requests = normalize_pack_list({PackRequest{std::string(pack_id), PackLoadMode::Pinned}});
    if (requests.empty()) return {};
    auto pack = render_pack(skills::packs_dir(app) / requests.front().pack_id, requests.front().pack_id, PackLoadMode::Pinned,
                            enabled_server_ids(app));
    if (!pack) return {};
    std::string out;
    fit_sections(out, *pack, pack->sections, budget, true);
    return out;
}

std::string loaded_packs_block(shell::App& app, const std::vector<PackRequest>& requests) {
    auto kept = normalize_pack_list(requests);
    if (kept.empty()) return {};
    std::set<std::string> enabled = enabled_server_ids(app);
    fs::path root = skills::packs_dir(app);
    std::vector<RenderedPack> packs;
    for (const PackRequest& request : kept)
        if (auto pack = render_pack(root / request.pack_id, request.pack_id, request.mode, enabled)) packs.push_back(std::move(*pack));

    bool any_full = std::any_of(packs.begin(), packs.end(), [](const RenderedPack& pack) { return is_full(pack.mode); });
    std::size_t compact_reserve = 0;
    if (any_full) {
        bool any_always = std::any_of(packs.begin(), packs.end(), [](const RenderedPack& pack) { return pack.mode == PackLoadMode::AlwaysLoaded; });
        compact_reserve = std::min(compact_total(packs) + (any_always ? COMPACT_NOTE.size() : 0), COMPACT_RESERVE_CAP);
    }
    // What each pack must leave for the full packs after it.
    std::vector<std::size_t> later_reserve(packs.size(), 0);
    std::size_t sum = 0;
    for (std::size_t i = packs.size(); i-- > 0;) {
        later_reserve[i] = std::min(sum, LATER_FULL_RESERVE_CAP);
        if (is_full(packs[i].mode)) sum += later_need(packs[i]);
    }

    std::string out;
    std::size_t compact_since_note = 0;
    for (std::size_t i = 0; i < packs.size(); ++i) {
        const RenderedPack& pack = packs[i];
        if (is_full(pack.mode)) {
            std::size_t reserves = later_reserve[i] + compact_reserve;
            fit_sections(out, pack, pack.sections, reserves > BLOCK_BUDGET ? 0 : BLOCK_BUDGET - reserves, false);
        } else if (pack.mode == PackLoadMode::AlwaysLoaded && any_full) {
            std::size_t compact = text_length(pack.compact);
            if (out.size() + compact + COMPACT_NOTE.size() > BLOCK_BUDGET) continue;
            out += pack.compact.front().text;
            ++compact_since_note;
        } else {
            if (compact_since_note > 0) {
                out += COMPACT_NOTE;
                compact_since_note = 0;
            }
            fit_sections(out, pack, pack.sections, BLOCK_BUDGET, false);
        }
    }
    if (compact_since_note > 0) out += COMPACT_NOTE;
    return out;
}

}  // namespace qir::pack_context
