// One run from a fresh worktree onwards: its context and acceptance file, its events, its
// agent role calls and the stages up to the owner's approval. Everything the run writes into
// its worktree goes through the one writer that never follows a link, since the worktree's
// folders come from a branch anyone could have committed links into.
#include "kestrum/lite/run.hpp"

#include "core/file_read.hpp"
#include "core/pattern.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/snapshots.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "rt/runtime.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

constexpr const char* EVENTS_FILE = "events.jsonl";
constexpr const char* PLAN_PLACEHOLDER = "<!-- the planner writes the plan; QIR shows it for approval -->";
constexpr const char* CRITERIA_PLACEHOLDER = "<!-- UAC-1..N: written after the plan is approved -->\n";
constexpr const char* NO_GATES = "none declared (`environment.tests: {}`)";
constexpr const char* CANCELLED_BY_USER = "cancelled by the user";
constexpr const char* ROLE_FAILED = "the {} did not finish: {}";
constexpr const char* NO_WORKTREE = "could not create the worktree: ";
constexpr const char* NESTED = "refusing to nest a worktree inside another worktree";
constexpr const char* BAD_NAME = "bad worktree name {}";
constexpr const char* NO_DEFAULT_BRANCH = "the default branch {} does not exist in {}";
constexpr const char* WORKTREE_EXISTS = "worktree dir already exists: ";
constexpr const char* WORKTREE_ADD_FAILED = "git worktree add failed: ";
constexpr const char* GIT_FILE_UNREADABLE = "{}: the file cannot be read ({})";
constexpr const char* NO_GITDIR = "the worktree's .git file names no gitdir";
constexpr const char* FOREIGN_LINK = "the worktree's .git link does not point into this repository";
constexpr const char* LINKED_FOLDER = "{} is a symbolic link; QIR writes nothing through it";
constexpr const char* ACCEPTANCE_UNWRITTEN = "could not write the acceptance file: ";
constexpr const char* NO_CRITERIA = "the planner returned no numbered criteria (`- UAC-1: …`)";
constexpr const char* REJECTED = "the plan was rejected";
constexpr const char* WITHDRAWN = "the approval was withdrawn";
constexpr const char* INVALID_ACCEPTANCE = "the acceptance file is not valid lite contract v1: ";
constexpr std::size_t REJECT_REASON_CHARS = 300;

const pattern::Pattern& criterion_pattern() {
    static const pattern::Pattern pattern(R"((?m)^\s*(?:[-*]\s*)?\**UAC-\d+\**\s*:\s*(.+?)\s*$)");
    return pattern;
}

bool is_dropped_control(char32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

std::string local_date() {
    std::time_t seconds = std::chrono::system_clock::to_time_t(rt::clock().now());
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return date;
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// The first link among the existing components of `relative` below `root`.
std::optional<fs::path> link_on_the_way(const fs::path& root, std::string_view relative) {
    fs::path at = root;
    for (const fs::path& part : fs::path(std::string(relative))) {
        at /= part;
        if (is_link(at)) return at;
    }
    return std::nullopt;
}

RunOutcome role_cancelled(RunContext& run, std::string_view stage) {
    emit_event(run, stage, "error", std::nullopt, std::nullopt, CANCELLED_BY_USER);
    return RunOutcome{.kind = RunOutcome::Kind::Cancelled, .stage = std::string(stage)};
}

std::optional<std::string> canonical_text_error(const fs::path& path, fs::path& out) {
    std::error_code ec;
    out = fs::canonical(path, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

// Steps 2 to 9 of the start stage: the worktree, or the text of what stopped it.
std::optional<std::string> make_worktree(RunContext& run) {
    for (const fs::path& part : run.repository)
        if (part == repo::WORKTREES_DIR) return NESTED;
    if (run.id.empty() || run.id.starts_with(".") || run.id.find('/') != std::string::npos || run.id.find('\\') != std::string::npos)
        return fmt::format(BAD_NAME, text::debug_quoted(run.id));
    fs::path worktrees = run.repository / repo::WORKTREES_DIR;
    if (is_link(worktrees)) return fmt::format(LINKED_FOLDER, repo::display_path(worktrees));

    // Through the hardened layer: an inherited GIT_DIR or the repository's monitor program
    // must not decide which repository the run branches from.
    auto base = repo::git_local(run.repository, {"rev-parse", "--verify", "--quiet",
                                                     fmt::format("refs/heads/{}^{{commit}}", run.contract.default_branch)});
    if (!base) return fmt::format(NO_DEFAULT_BRANCH, run.contract.default_branch, repo::display_path(run.repository));
    run.base_commit = std::string(unicode::trim_white_space(*base));
    repo::exclude_worktrees(run.repository);

    std::error_code ec;
    if (fs::symlink_status(run.worktree, ec).type() != fs::file_type::not_found) return WORKTREE_EXISTS + repo::display_path(run.worktree);
    fs::create_directories(run.worktree.parent_path(), ec);
    if (ec) return ec.message();
    auto added = repo::git_local(run.repository, {"-c", "core.hooksPath=/dev/null", "worktree", "add", "--quiet", run.worktree.string(), "-b",
                                                      run.branch, run.base_commit});
    if (!added) return WORKTREE_ADD_FAILED + std::string(unicode::trim_white_space(added.error()));
    if (auto real = fs::canonical(run.worktree, ec); !ec) run.worktree = real;

    auto git_file = file_read::read_all_detailed(run.worktree / ".git", repo::REPO_FILE_LIMIT);
    if (!git_file) return fmt::format(GIT_FILE_UNREADABLE, repo::display_path(run.worktree / ".git"), git_file.error().reason);
    std::optional<std::string> gitdir;
    for (std::string_view line : split_lines(*git_file)) {
        if (line.starts_with("gitdir:")) {
            gitdir = std::string(unicode::trim_white_space(line.substr(7)));
            break;
        }
    }
    if (!gitdir) return NO_GITDIR;
    fs::path real_gitdir, real_repo;
    fs::path gitdir_path = fs::path(*gitdir).is_absolute() ? fs::path(*gitdir) : run.worktree / *gitdir;
    if (auto error = canonical_text_error(gitdir_path, real_gitdir)) return error;
    if (auto error = canonical_text_error(run.repository, real_repo)) return error;
    if (real_gitdir.parent_path() != real_repo / ".git" / "worktrees" || !repo::is_repo_or_own_worktree(run.worktree, run.repository)) return FOREIGN_LINK;
    run.git_dir = real_gitdir;
    run.git_file_text = std::move(*git_file);
    return std::nullopt;
}

std::string gate_list(const repo::LiteContract& contract) {
    if (contract.tests.empty()) return "none";
    std::vector<std::string> gates;
    for (const repo::Gate& gate : contract.tests) gates.push_back(fmt::format("{} (`{}`)", gate.name, gate.command));
    return text::join(gates, ", ");
}

Plan split_plan(std::string_view reply) {
    std::string_view section = reply;
    std::string_view plan_part = reply;
    std::size_t at = reply.find("\nUAC:");
    if (at == std::string_view::npos) at = reply.find("UAC:\n");
    if (at != std::string_view::npos) {
        section = reply.substr(at);
        plan_part = reply.substr(0, at);
    }
    std::string_view text = unicode::trim_white_space(plan_part);
    while (text.starts_with("PLAN:")) text = unicode::trim_white_space(text.substr(5));
    std::vector<std::string> kept;
    for (std::string_view line : split_lines(text))
        if (!criterion_pattern().matches(line)) kept.emplace_back(line);
    std::string joined = text::join(kept, "\n");
    return {std::string(unicode::first_chars(unicode::trim_white_space(joined), PLAN_CHARS)), criteria_from_text(section)};
}

}  // namespace

// ---- the stages before the build ----

std::optional<RunOutcome> start_stage(RunContext& run) {
    emit_event(run, "start", "start", std::nullopt, std::nullopt, run.id + " " + run.title);
    if (auto stop = make_worktree(run)) return blocked(run, "start", NO_WORKTREE + *stop);
    // A committed link would carry what the run writes out of the worktree.
    for (std::string_view relative : {std::string_view(".torvan"), std::string_view(run.contract.acceptance_dir), std::string_view(run.evidence_dir)})
        if (auto link = link_on_the_way(run.worktree, relative)) return blocked(run, "start", fmt::format(LINKED_FOLDER, repo::display_path(*link)));
    // The baseline of the guards: whatever changes in the main folder from now on stops the run.
    auto baseline = rt::on_blocking_pool([folder = run.repository, branch = run.contract.default_branch] {
        return std::pair{main_folder_snapshot(folder), main_git_state(folder, branch)};
    });
    if (!baseline) return RunOutcome{.kind = RunOutcome::Kind::Failed, .stage = "start", .reason = baseline.error()};
    run.baseline_snapshot = std::move(baseline->first);
    run.baseline_git = std::move(baseline->second);
    if (auto written = write_acceptance_file(run); !written) return blocked(run, "start", ACCEPTANCE_UNWRITTEN + written.error());
    emit_event(run, "start", "end", std::nullopt, run.acceptance_path,
               fmt::format("worktree {} on {}", repo::display_path(run.worktree), run.branch));
    return std::nullopt;
}

std::variant<Plan, RunOutcome> plan_stage(RunContext& run) {
    emit_event(run, "plan", "start");
    std::string request = fmt::format("Change to plan ({}): {}\n\nWhat the user asked for:\n{}\n\nThe acceptance file QIR will fill is {}.", run.id,
                                      run.title, run.description, run.acceptance_path);
    auto reply = run_role(run, "plan", Role::Planner, planner_prompt(run.contract.name, gate_list(run.contract)), request);
    if (auto* outcome = std::get_if<RunOutcome>(&reply)) return *outcome;
    Plan plan = split_plan(std::get<std::string>(reply));
    if (plan.criteria.empty()) return blocked(run, "plan", NO_CRITERIA);
    emit_event(run, "plan", "end", std::nullopt, run.acceptance_path, fmt::format("{} criteria proposed; waiting for approval", plan.criteria.size()));
    return plan;
}

std::optional<RunOutcome> approval_stage(RunContext& run, const Plan& plan) {
    emit_event(run, "approval", "start");
    auto decision = run.host->await_approval(run, plan.text, plan.criteria);
    if (run.stop.stop_requested()) return role_cancelled(run, "approval");
    if (!decision || !decision->approve) {
        std::string reason = decision ? one_line(decision->reason, REJECT_REASON_CHARS) : WITHDRAWN;
        return blocked(run, "approval", reason.empty() ? REJECTED : fmt::format("{}: {}", REJECTED, reason));
    }
    auto approved = clean_criteria(decision->proposal.plan, decision->proposal.uac);
    if (!approved) return blocked(run, "approval", approved.error());
    run.acceptance.plan = approved->plan;
    run.acceptance.criteria = approved->uac;
    run.acceptance.results.clear();
    if (auto written = write_acceptance_file(run); !written) return blocked(run, "approval", written.error());
    auto codes = repo::validate_acceptance(run.id + "-" + run.slug + ".md", render_acceptance(run.acceptance));
    if (!codes.empty()) return blocked(run, "approval", INVALID_ACCEPTANCE + text::join(codes, ", "));
    emit_event(run, "approval", "end", "APPROVED", run.acceptance_path, fmt::format("{} criteria approved", approved->uac.size()));
    return std::nullopt;
}

// ---- context and acceptance file ----

std::string branch_name(const StartContext& start) { return fmt::format("{}/{}-{}", start.kind, start.id, start.slug); }

fs::path worktree_path(const StartContext& start) { return start.repository / repo::WORKTREES_DIR / start.id; }

RunContext make_run_context(const StartContext& start, std::string run_key, RunHost& host, std::stop_token stop) {
    RunContext run{
        .run_key = std::move(run_key),
        .id = start.id,
        .title = start.title,
        .description = start.description,
        .slug = start.slug,
        .kind = start.kind,
        .branch = branch_name(start),
        .repository = start.repository,
        .contract = start.contract,
        .models = start.models,
        .evidence_dir = start.contract.evidence_dir + "/" + start.id,
        .acceptance_path = fmt::format("{}/{}-{}.md", start.contract.acceptance_dir, start.id, start.slug),
        .host = &host,
        .stop = std::move(stop),
        .worktree = worktree_path(start),
        .acceptance = {},
    };
    run.acceptance = AcceptanceRecord{.id = start.id, .title = start.title, .name = start.contract.name, .branch = run.branch,
                                      .started = local_date(), .description = start.description};
    for (const repo::Gate& gate : start.contract.tests) run.acceptance.gates.push_back(gate.name);
    return run;
}

std::string sanitize_block(std::string_view text) {
    std::vector<std::string> lines;
    std::string without_cr;
    for (char c : text)
        if (c != '\r') without_cr += c;
    for (std::string_view line : split_lines(without_cr)) {
        std::string kept;
        for (std::size_t at = 0; at < line.size();) {
            auto decoded = unicode::decode_at(line, at);
            if (!decoded.cp || !is_dropped_control(*decoded.cp)) kept.append(line.substr(at, decoded.length));
            at += decoded.length;
        }
        if (kept.starts_with("# ") || kept.starts_with("## ") || kept.starts_with("UAC-") || kept.starts_with("- UAC-")) kept.insert(0, "  ");
        lines.push_back(std::move(kept));
    }
    return text::join(lines, "\n");
}

std::string render_acceptance(const AcceptanceRecord& record) {
    std::string plan = unicode::trim_white_space(record.plan).empty() ? PLAN_PLACEHOLDER : sanitize_block(record.plan);
    std::string out = fmt::format(
        "# {} {}\n\nRepo `{}` · branch `{}` · started {} · Kestrum Lite\nSummary: {}\n\n## Goal\n{}\n\n## Plan\n{}\n\n## User acceptance criteria\n",
        record.id, record.title, record.name, record.branch, record.started, record.title, sanitize_block(record.description), plan);
    for (std::size_t i = 0; i < record.criteria.size(); ++i) out += fmt::format("- UAC-{}: {}\n", i + 1, one_line(record.criteria[i], CRITERION_CHARS));
    if (record.criteria.empty()) out += CRITERIA_PLACEHOLDER;
    std::string gates = record.gates.empty() ? NO_GATES : text::join(record.gates, " / ");
    out += fmt::format("\n## Test plan\n- Gates expected: {}\n\n## Risks and open questions\n\n## Status\n"
                       "<!-- one line per criterion; Lite and `kestrum verify` rewrite these -->\n",
                       gates);
    for (std::size_t i = 0; i < record.criteria.size(); ++i) {
        int number = static_cast<int>(i) + 1;
        auto result = record.results.find(number);
        std::string status = result == record.results.end() ? "PENDING" : result->second.status;
        std::string note = result == record.results.end() ? "" : one_line(result->second.note, CRITERION_CHARS);
        out += note.empty() ? fmt::format("UAC-{}: {}\n", number, status) : fmt::format("UAC-{}: {} — {}\n", number, status, note);
    }
    return out;
}

Result<void> write_acceptance_file(const RunContext& run) {
    return repo::write_file(run.worktree, run.acceptance_path, render_acceptance(run.acceptance), std::nullopt);
}

// ---- events ----

int stage_progress(std::string_view stage) {
    for (std::size_t i = 0; i < std::size(STAGES); ++i)
        if (STAGES[i] == stage) return 5 + static_cast<int>(i * 95 / 8);
    return 5;
}

std::string progress_label(const LiteEvent& event) {
    std::string label = fmt::format("{} {}: {}", event.stage, event.event, event.message.value_or(""));
    return std::string(unicode::first_chars(label, LABEL_CHARS));
}

std::optional<std::string> event_line(const LiteEvent& event) {
    try {
        return event_json(event, false).dump() + "\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void emit_event(RunContext& run, std::string_view stage, std::string_view event, std::optional<std::string> verdict,
                std::optional<std::string> evidence_path, std::optional<std::string> message) {
    LiteEvent made{.ts = local_rfc3339(rt::clock().now()),
                   .repo = repo::display_path(run.repository),
                   .iid = run.id,
                   .stage = std::string(stage),
                   .event = std::string(event),
                   .verdict = std::move(verdict),
                   .evidence_path = std::move(evidence_path),
                   .message = {}};
    if (message) made.message = std::string(unicode::first_chars(*message, EVENT_MESSAGE_CHARS));
    if (run.host) run.host->publish_event(run, made);
    run.events.push_back(std::move(made));

    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(run.worktree, ec))) return;
    std::string lines;
    for (const LiteEvent& each : run.events)
        if (auto line = event_line(each)) lines += *line;
    // Best effort: an event never fails a run.
    (void)repo::write_file(run.worktree, run.evidence_dir + "/" + EVENTS_FILE, lines, std::nullopt);
}

RunOutcome blocked(RunContext& run, std::string_view stage, std::string reason) {
    emit_event(run, stage, "blocked", std::nullopt, std::nullopt, reason);
    return RunOutcome{.kind = RunOutcome::Kind::Blocked, .stage = std::string(stage), .reason = std::move(reason)};
}

// ---- roles ----

std::string_view role_name(Role role) {
    switch (role) {
        case Role::Planner: return "planner";
        case Role::Builder: return "builder";
        case Role::Reviewer: return "reviewer";
        case Role::Verifier: break;
    }
    return "verifier";
}

std::string planner_prompt(std::string_view name, std::string_view gates) {
    return fmt::format(
        "Role: planner. You plan one change to the `{}` repository before anyone writes code. You only read: you have Read, Glob and Grep "
        "inside the current folder and nothing else.\n\n{}\n\nRead the code the change touches first. Then answer with exactly two "
        "parts:\n\nPLAN:\nnumbered steps naming the exact files to change and the existing file each change mirrors.\n\nUAC:\n- UAC-1: "
        "<observable behaviour>. Verify: <how: a command from the test gates, a file read, or a manual check>\n- UAC-2: ...\n\nAt most {} "
        "criteria, each on one line, each testable. The test gates QIR will run are: {}.",
        name, CORE_RULES, MAX_CRITERIA, gates);
}

std::string reviewer_prompt(std::string_view name) {
    return fmt::format(
        "Role: reviewer. You are an adversarial senior code reviewer for the `{}` repository. Assume the author was rushed and verify "
        "everything yourself. You report; you never edit (you have Read, Glob and Grep only).\n\n{}\n\nStart from the diff below, then read "
        "every touched file in full and the callers of changed functions.\n\nBlocking: credentials in any file; destructive database "
        "operations; a criterion the change does not meet; broken or missing error handling on a path the change adds; code that does not "
        "follow the patterns around it; tests that were weakened or deleted.\nCorrectness: null/undefined paths, unhandled errors, "
        "off-by-one, races, unbounded loops or queries.\n\nReport findings ranked most severe first. For each: `file:line`, one-sentence "
        "defect, concrete failure scenario, minimal fix. If the diff is clean, say so and list what you verified. Finish with `VERDICT: "
        "CLEAN` or `VERDICT: N BLOCKING, M ADVISORY`.",
        name, CORE_RULES);
}

std::string session_name(std::string_view run_key, Role role) {
    std::string uuid = util::uuid_v4();
    std::erase(uuid, '-');
    return fmt::format("kestrum-lite-{}-{}-{}", run_key, role_name(role), uuid);
}

std::variant<std::string, RunOutcome> run_role(RunContext& run, std::string_view stage, Role role, const std::string& system_prompt,
                                               const std::string& user_prompt) {
    const std::string& model = role == Role::Verifier ? run.models.standard : run.models.heavy;
    if (run.stop.stop_requested()) return role_cancelled(run, stage);
    auto reply = run.host->run_role_call(run, system_prompt, user_prompt, model, role, role == Role::Builder);
    if (run.stop.stop_requested()) return role_cancelled(run, stage);
    if (!reply) {
        std::string message = fmt::format(ROLE_FAILED, role_name(role), reply.error());
        emit_event(run, stage, "error", std::nullopt, std::nullopt, message);
        return RunOutcome{.kind = RunOutcome::Kind::Failed, .stage = std::string(stage), .reason = message};
    }
    return std::move(*reply);
}

// ---- the planner's criteria ----

std::vector<std::string> criteria_from_text(std::string_view section) {
    std::vector<std::string> criteria;
    for (const pattern::Match& match : criterion_pattern().find_all(section)) {
        if (criteria.size() == MAX_CRITERIA) break;
        criteria.push_back(one_line(match.group(1), CRITERION_CHARS));
    }
    return criteria;
}

}  // namespace qir::kestrum::lite
