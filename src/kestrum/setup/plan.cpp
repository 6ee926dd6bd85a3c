// Preview and save of the wizard's project file: the plan binds the folder, the current file
// and the new text in one fingerprint; the save recomputes it, asks the device owner, checks
// once more and writes only what was shown.
#include "kestrum/setup/plan.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/project_commands/db_guard.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "kestrum/setup/answers.hpp"
#include "kestrum/setup/checks.hpp"
#include "kestrum/setup/rewrite.hpp"
#include "protection/fs_scope.hpp"
#include "protection/security_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::kestrum::setup {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr const char* CONFIRMATION_UNFIT =
    "The confirmation text for this set-up would be too long or contains a hidden character (check the folder name, remote and branch).";
constexpr const char* STALE = "Not saved: project.yml or your answers changed since this preview was shown. Preview it again.";
constexpr const char* NOT_VALID = "Not saved: the set-up is not valid yet ({}).";
constexpr const char* ALREADY_HELD = "Not saved: project.yml already holds this set-up.";
constexpr const char* CHANGED_WHILE_CONFIRMING = "Not saved: project.yml changed while you were confirming. Preview it again.";
constexpr const char* NOTHING_TO_WRITE = "Not saved: nothing to write";
constexpr const char* CONFIRMATION =
    "save the Kestrum Lite set-up in \"{}/{}\" ({}): git hosting {}, remote {}, main branch \"{}\", push {}, pull {}, pull requests {}; "
    "local dev {}; deploy {}; tests: {}. QIR runs a new or changed command only after you approve it (fingerprint {})";
constexpr const char* AUDIT_DETAIL = "widen: write {} (profile: lite) into {}: {} {} -> {}, plan sha256 {}";
constexpr const char* PREFIX = "Not saved";
constexpr const char* ACTION = "project_setup";
constexpr std::size_t CONFIRMATION_MAX = 700;
constexpr std::size_t GATES_NAMED = 5;

std::string_view without_bom(std::string_view text) { return text.starts_with(BYTE_ORDER_MARK) ? text.substr(BYTE_ORDER_MARK.size()) : text; }

std::string not_saved(std::string_view reason) { return fmt::format("{}: {}", PREFIX, reason); }

Ordered optional_text(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(); }

Ordered saved_reply(const std::string& workspace, bool written) {
    return {{"workspace", workspace}, {"path", PROJECT_FILE}, {"written", written}};
}

std::vector<PlanWarning> guard_warnings(const fs::path& root, const Answers& answers) {
    std::vector<PlanWarning> warnings;
    auto screen = [&](std::string key, const std::string& command) {
        if (auto refused = project_commands::check_command(command, root)) warnings.push_back({std::move(key), *refused});
    };
    for (const auto& gate : answers.tests) screen("environment.tests." + gate.name, gate.command);
    if (!answers.local_dev.start_command.empty()) screen("environment.local_dev.start_command", answers.local_dev.start_command);
    return warnings;
}

// The answers are read strictly before the body runs: a record the interface got wrong is
// the caller's fault, not a refusal of the set-up.
Result<Answers> answers_argument(const shell::Args& args) {
    const nlohmann::json* value = TRY(args.value("answers"));
    auto answers = read_answers(*value);
    if (!answers) return fail(args.invalid("answers", answers.error()));
    return std::move(*answers);
}

}  // namespace

std::string plan_fingerprint(std::string_view workspace, const std::optional<std::string>& old_sha256, const std::optional<std::string>& new_sha256) {
    std::string bytes(workspace);
    bytes += '\0';
    bytes += old_sha256.value_or("-");
    bytes += '\0';
    bytes += new_sha256.value_or("-");
    bytes += '\0';
    return util::sha256_hex(bytes);
}

SetupPlan refused_plan(const std::string& workspace, const std::string& sentence, const std::optional<std::string>& old_sha256) {
    SetupPlan plan;
    plan.workspace = workspace;
    plan.status = "blocked";
    plan.reason = sentence;
    plan.old_sha256 = old_sha256;
    plan.sha256 = plan_fingerprint(workspace, old_sha256, std::nullopt);
    return plan;
}

std::string confirmation_text(const SetupPlan& plan, const Answers& a) {
    std::string gates = "none";
    if (!a.tests.empty()) {
        gates.clear();
        for (std::size_t i = 0; i < a.tests.size() && i < GATES_NAMED; ++i) gates += (i ? ", " : "") + a.tests[i].name;
        if (a.tests.size() > GATES_NAMED) gates += fmt::format(" and {} more", a.tests.size() - GATES_NAMED);
    }
    const std::string remote = a.git.remote.empty() ? "none" : "\"" + a.git.remote + "\"";
    return fmt::format(CONFIRMATION, plan.workspace, PROJECT_FILE, plan.status == "new" ? "new file" : "update", a.git.hosting, remote,
                       a.git.default_branch, a.git.push, a.git.pull, a.git.pr, a.local_dev.method, a.deploy.method, gates,
                       plan.sha256.substr(0, 12));
}

SetupPlan plan_setup(const fs::path& root, const Answers& raw) {
    const std::string shown = repo::display_path(root);
    const Answers answers = normalize_answers(raw);
    if (auto problem = check_answers(answers)) return refused_plan(shown, *problem, std::nullopt);
    if (auto finding = check_repo_placement(root)) return refused_plan(shown, finding->message, std::nullopt);
    const repo::RepoRead file = read_project_file(root);
    if (file.kind == repo::RepoRead::Kind::Failure) return refused_plan(shown, file.text, std::nullopt);
    const bool present = file.kind == repo::RepoRead::Kind::Content;
    std::optional<std::string> old_sha256;
    if (present) old_sha256 = util::sha256_hex(file.text);

    const std::vector<std::string> managed = managed_lines(setup_name(answers.name, root));
    std::string new_text;
    if (!present) {
        new_text = fresh_file_text(managed, environment_block(answers, {}));
    } else {
        if (names_full_kestrum(file.text)) return refused_plan(shown, FULL_KESTRUM_FILE, old_sha256);
        auto document = yaml_subset::parse_yaml(without_bom(file.text));
        if (!document) return refused_plan(shown, NOT_YAML_FILE, old_sha256);
        if (auto message = check_profile(*document)) return refused_plan(shown, *message, old_sha256);
        auto rewritten = rewrite_project_file(file.text, managed, answers);
        if (!rewritten) return refused_plan(shown, rewritten.error(), old_sha256);
        new_text = std::move(*rewritten);
    }

    SetupPlan plan;
    plan.workspace = shown;
    plan.old_sha256 = old_sha256;
    plan.new_sha256 = util::sha256_hex(new_text);
    plan.contract_errors = repo::validate(new_text);
    plan.warnings = guard_warnings(root, answers);
    plan.status = !present ? "new" : new_text == file.text ? "same" : "update";
    if (plan.status != "same")
        for (auto& line : repo::render_diff(present ? without_bom(file.text) : "", without_bom(new_text)))
            plan.diff.push_back({std::string(line.kind), repo::redact_urls(line.text)});
    plan.sha256 = plan_fingerprint(shown, plan.old_sha256, plan.new_sha256);
    plan.new_text = std::move(new_text);
    plan.can_save = plan.contract_errors.empty() && plan.status != "same";
    if (plan.can_save) {
        const std::string confirmation = confirmation_text(plan, answers);
        if (!text::is_visible_text(confirmation) || unicode::char_count(confirmation) > CONFIRMATION_MAX) {
            plan.status = "blocked";
            plan.can_save = false;
            plan.reason = CONFIRMATION_UNFIT;
        }
    }
    return plan;
}

Result<SetupPlan> check_plan(const fs::path& root, const Answers& answers, std::string_view sha256) {
    SetupPlan plan = plan_setup(root, answers);
    if (unicode::trim_white_space(sha256) != plan.sha256) return fail(STALE);
    if (plan.status == "blocked") return fail(not_saved(plan.reason.value_or("")));
    if (!plan.contract_errors.empty()) return fail(fmt::format(NOT_VALID, text::join(plan.contract_errors, ", ")));
    return plan;
}

Result<void> write_plan(const fs::path& root, const SetupPlan& plan) {
    if (!plan.new_text) return fail(NOTHING_TO_WRITE);
    auto written = repo::write_file(root, PROJECT_FILE, *plan.new_text, repo::WriteExpectation{plan.old_sha256});
    if (!written) return fail(not_saved(written.error()));
    return {};
}

Ordered write_diff_json(const std::vector<PlanDiffLine>& diff) {
    Ordered lines = Ordered::array();
    for (const auto& line : diff) lines.push_back({{"kind", line.kind}, {"text", line.text}});
    return lines;
}

Ordered preview_json(const SetupPlan& plan) {
    Ordered warnings = Ordered::array();
    for (const auto& warning : plan.warnings) warnings.push_back({{"key", warning.key}, {"refused", warning.refused}});
    Ordered out;
    out["workspace"] = plan.workspace;
    out["path"] = plan.path;
    out["status"] = plan.status;
    out["reason"] = optional_text(plan.reason);
    out["diff"] = write_diff_json(plan.diff);
    out["old_sha256"] = optional_text(plan.old_sha256);
    out["new_sha256"] = optional_text(plan.new_sha256);
    out["sha256"] = plan.sha256;
    out["contract_errors"] = plan.contract_errors;
    out["warnings"] = std::move(warnings);
    out["can_save"] = plan.can_save;
    return out;
}

Result<Ordered> project_setup_preview(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto answers = TRY(answers_argument(args));
    auto roots = fs_scope::allowed_roots(app);
    auto done = rt::on_blocking_pool([workspace, roots, answers]() -> Ordered {
        auto folder = repo::resolve_workspace(workspace, roots);
        if (!folder) return Ordered(folder.error().message);
        return preview_json(plan_setup(*folder, answers));
    });
    if (!done) return Ordered(done.error());
    return std::move(*done);
}

Result<Ordered> project_setup_save(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto answers = TRY(answers_argument(args));
    auto sha256 = TRY(args.text("sha256"));
    auto folder = repo::resolve_workspace(workspace, fs_scope::allowed_roots(app));
    if (!folder) return Ordered(not_saved(folder.error().message));
    const fs::path& root = *folder;
    auto planned = check_plan(root, answers, sha256);
    if (!planned) return Ordered(planned.error());
    if (planned->status == "same") return saved_reply(planned->workspace, false);

    const std::string prompt = confirmation_text(*planned, normalize_answers(answers));
    const std::string detail = fmt::format(AUDIT_DETAIL, PROJECT_FILE, planned->workspace, planned->status, planned->old_sha256.value_or("-"),
                                           planned->new_sha256.value_or("-"), planned->sha256);
    // The turn is held until the write has ended, so no other confirmed change prompts or
    // writes in between.
    auto turn = security_settings::confirm_sensitive_action(app, prompt, ACTION, PREFIX, detail, "this set-up");
    if (!turn) return Ordered(turn.error());

    auto written = [&]() -> Result<void> {
        auto again = check_plan(root, answers, sha256);
        if (!again) return fail(again.error());
        if (again->status == "same") return fail(ALREADY_HELD);
        if (again->new_text != planned->new_text) return fail(CHANGED_WHILE_CONFIRMING);
        return write_plan(root, *again);
    }();
    if (!written) {
        // The failure below is what the caller sees, whether or not the audit log took its line.
        (void)audit::record(app, "security_setting", ACTION, fmt::format("{}: write failed after verification: {}", detail, written.error()), "refused");
        return Ordered(written.error());
    }
    return saved_reply(planned->workspace, true);
}

}  // namespace qir::kestrum::setup
