// The three preset commands of the Code view. The apply writes only what the preview showed:
// it rebuilds the plan and compares fingerprints, asks the device owner, checks the plan once
// more with the owner's confirmation held, then writes file by file, each write checking its
// file again just before replacing it.
#include "kestrum/preset/preset_commands.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/preset/ledger.hpp"
#include "kestrum/preset/list.hpp"
#include "kestrum/preset/plan.hpp"
#include "kestrum/preset/plan_item.hpp"
#include "kestrum/preset/reader.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "protection/fs_scope.hpp"
#include "protection/security_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qir::kestrum::preset {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr std::size_t PROMPT_MAX_CHARS = 700;
constexpr const char* AUDIT_TARGET = "kestrum_preset";
constexpr const char* CHANGED_WHILE_CONFIRMING = "Not applied: the project changed while you were confirming. Preview it again.";

PacksFolder g_packs_folder = nullptr;

fs::path packs_root(shell::App& app) { return g_packs_folder ? g_packs_folder(app) : fs::path(); }

std::string confirmation_text(const PresetPlan& plan, const PlanOutcome& outcome) {
    const std::string label = fmt::format("{}/{} {}", plan.preset.pack_id, plan.preset.id, plan.preset.version);
    std::vector<std::string> new_paths, update_paths, replace_paths, merge_paths, consented;
    for (const PlanWrite& write : outcome.writes) {
        auto item = std::ranges::find_if(plan.items, [&](const PlanItem& i) { return i.path == write.path; });
        if (item == plan.items.end()) continue;
        if (item->needs_consent) consented.push_back(write.path);
        switch (item->status) {
            case PlanStatus::New: new_paths.push_back(write.path); break;
            case PlanStatus::Update: update_paths.push_back(write.path); break;
            case PlanStatus::Conflict: replace_paths.push_back(write.path); break;
            default: merge_paths.push_back(write.path); break;
        }
    }
    std::vector<std::string> groups;
    const std::pair<const char*, const std::vector<std::string>*> named[] = {
        {"new", &new_paths}, {"update", &update_paths}, {"replace your file", &replace_paths}, {"add commands to", &merge_paths}};
    for (const auto& [word, paths] : named)
        if (!paths->empty()) groups.push_back(fmt::format("{}: {}", word, text::join(*paths, ", ")));
    if (outcome.record_text) groups.push_back(fmt::format("QIR's record: {}", RECORD_PATH));
    std::string groups_text;
    for (const auto& g : groups) groups_text += (groups_text.empty() ? "" : "; ") + g;
    std::string text = fmt::format("write the preset {} into {}: {}", label, plan.workspace, groups_text);
    if (unicode::char_count(text) <= PROMPT_MAX_CHARS && text::is_visible_text(text)) return text;
    std::string shorter = fmt::format("write the {} files listed in QIR for the preset {} into {} (fingerprint {})", outcome.writes.size(), label,
                                      plan.workspace, plan.sha256.substr(0, 12));
    if (!consented.empty()) shorter += fmt::format(", including the files you ticked: {}", text::join(consented, ", "));
    return shorter;
}

}  // namespace

void set_packs_folder(PacksFolder folder) { g_packs_folder = folder; }

Result<Ordered> kestrum_presets_list(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto roots = fs_scope::allowed_roots(app);
    auto packs = packs_root(app);
    auto done = rt::on_blocking_pool([workspace, roots, packs] { return list_presets(workspace, roots, packs); });
    if (!done) return fail(done.error());
    auto entries = TRY(std::move(*done));
    Ordered out = Ordered::array();
    for (const auto& entry : entries) out.push_back(list_entry_json(entry));
    return out;
}

Result<Ordered> kestrum_preset_preview(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto pack_id = TRY(args.text("packId"));
    auto roots = fs_scope::allowed_roots(app);
    auto packs = packs_root(app);
    // Without the data folder the preview goes on with an empty device ledger.
    std::optional<fs::path> ledger;
    if (auto path = device_ledger_path(app.paths().data_dir)) ledger = *path;
    auto done = rt::on_blocking_pool([=]() -> Result<Ordered> {
        auto folder = repo::resolve_workspace(workspace, roots);
        if (!folder) return fail(folder.error().message);
        auto pack = TRY(load_pack_preset(packs, pack_id));
        std::string display = repo::display_path(*folder);
        FileMap device = ledger ? device_ledger_files(*ledger, display, fmt::format("{}/{}", pack_id, pack.preset.id)) : FileMap{};
        auto plan = TRY(build_plan(*folder, pack_id, pack.pack_name, pack.preset, device));
        return preview_json(plan);
    });
    if (!done) return fail(done.error());
    return std::move(*done);
}

Result<Ordered> kestrum_apply_preset(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto pack_id = TRY(args.text("packId"));
    auto sha256 = TRY(args.text("sha256"));
    auto overwrite = TRY(args.get<std::vector<std::string>>("overwrite"));
    auto not_applied = [](std::string_view message) { return fail(fmt::format("Not applied: {}", message)); };
    auto folder = repo::resolve_workspace(workspace, fs_scope::allowed_roots(app));
    if (!folder) return not_applied(folder.error().message);
    auto pack = load_pack_preset(packs_root(app), pack_id);
    if (!pack) return not_applied(pack.error());
    auto ledger = device_ledger_path(app.paths().data_dir);
    if (!ledger) return not_applied(ledger.error());
    const std::string display = repo::display_path(*folder);
    const std::string key = fmt::format("{}/{}", pack_id, pack->preset.id);
    const FileMap device = device_ledger_files(*ledger, display, key);

    auto first = TRY(recheck_plan(*folder, pack_id, pack->pack_name, pack->preset, device, sha256, overwrite));
    if (first.outcome.writes.empty() && !first.outcome.record_text) return apply_json(apply_result(first.plan, {}, false, overwrite));

    const std::string prompt = confirmation_text(first.plan, first.outcome);
    std::vector<std::string> paths;
    for (const PlanWrite& write : first.outcome.writes) paths.push_back(write.path);
    const std::string base = fmt::format("widen: write preset {}/{} {} into {}: {} files [{}], plan sha256 {}", pack_id, pack->preset.id,
                                         pack->preset.version, first.plan.workspace, paths.size(), text::join(paths, ", "), first.plan.sha256);
    // The turn is held until the device ledger is written, so no other confirmed change
    // prompts or writes in between.
    auto turn = security_settings::confirm_sensitive_action(app, prompt, AUDIT_TARGET, "Not applied", base, "this preset");
    if (!turn) return fail(turn.error());

    auto refused_after = [&](const std::string& message) -> Error {
        // The refusal below is what the caller sees, whether or not the audit log took its line.
        (void)audit::record(app, "security_setting", AUDIT_TARGET, fmt::format("{}: write failed after verification: {}", base, message), "refused");
        return fail(message);
    };
    auto again = recheck_plan(*folder, pack_id, pack->pack_name, pack->preset, device, sha256, overwrite);
    if (!again) return refused_after(again.error());
    if (again->outcome.writes != first.outcome.writes) return refused_after(CHANGED_WHILE_CONFIRMING);
    auto result = write_plan(*folder, again->plan, again->outcome, overwrite);
    if (!result) return refused_after(result.error());
    if (auto stored = write_device_ledger(*ledger, display, key, again->outcome.device_map); !stored)
        log::warn("qir_desktop_lib::kestrum_preset", "[kestrum_preset] {}", stored.error());
    return apply_json(*result);
}

}  // namespace qir::kestrum::preset
