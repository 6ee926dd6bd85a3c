// The stages after the owner's approval: the builder's session and the checks around it, the
// test gates with one fix pass, up to three reviews with their fix passes, the verification
// from the evidence alone, and the local commit of exactly the change and its evidence; and
// the pipeline that runs every stage in its fixed order. Every file these stages write into
// the worktree goes through the writer that never follows a link: the builder and the gates
// can leave anything behind under the worktree's folders.
#include "kestrum/lite/stages.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/pattern.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/lite/evidence.hpp"
#include "kestrum/lite/guard.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/run.hpp"
#include "kestrum/lite/snapshots.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "rt/runtime.hpp"

#include <fmt/core.h>

#include <algorithm>

#include <cctype>
#include <cmath>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

constexpr const char* BUILDER_OWNED_CHANGED = "the builder changed files only QIR may write: {}. Nothing more runs.";
constexpr const char* GATES_OWNED_CHANGED = "the test run changed files only QIR may write: {}. Nothing more runs.";
constexpr const char* GATE_NOT_RUN = "QIR did not run `{}`: {}";
constexpr const char* STILL_FAILING = "tests still fail after {} fix pass: {}";
constexpr const char* GATE_CANCELLED = "cancelled by the user";
constexpr const char* EVENTS_FILE_NAME = "events.jsonl";
constexpr int FIX_PASSES = 1;
constexpr std::size_t BUILD_ANSWER_CHARS = 300;
constexpr std::size_t REVIEW_INSTRUCTION_CHARS = 20000;
constexpr std::size_t LEFT_OVER_SHOWN = 30;
constexpr const char* DIFF_CUT = "\n…[diff truncated: read the remaining changed files yourself]";
constexpr const char* VERIFY_REASON = "Kestrum Lite verifies from the evidence only";
constexpr const char* READ_BACK_FAILED = "internal: the acceptance statuses do not read back as written";
constexpr const char* ACCEPTANCE_INVALID = "the acceptance file is not valid lite contract v1: ";


RunOutcome stage_cancelled(RunContext& run, std::string_view stage) {
    emit_event(run, stage, "error", std::nullopt, std::nullopt, GATE_CANCELLED);
    return RunOutcome{.kind = RunOutcome::Kind::Cancelled, .stage = std::string(stage)};
}

std::string criteria_lines(const RunContext& run) {
    std::string out;
    for (std::size_t i = 0; i < run.acceptance.criteria.size(); ++i) out += fmt::format("- UAC-{}: {}\n", i + 1, run.acceptance.criteria[i]);
    return out;
}

std::set<std::string> untracked_on_pool(const RunContext& run, bool include_ignored) {
    auto listed = rt::on_blocking_pool([git_dir = run.git_dir, worktree = run.worktree, include_ignored] {
        return untracked_files(git_dir, worktree, include_ignored);
    });
    return listed ? std::move(*listed) : std::set<std::string>{};
}

// A gate's output, spooled to an unnamed private file as it arrives: a gate may print far
// more than is worth holding in memory. Keeps the first GATE_LOG_LINES lines and the tail of those.
class GateSpool {
public:
    GateSpool() {
        const fs::path folder = fs::temp_directory_path();
        m_file = fd::Fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (m_file.fd < 0) {
            std::string name = (folder / "qir-gate-XXXXXX").string();
            m_file = fd::Fd(::mkostemp(name.data(), O_CLOEXEC));
            if (m_file.fd >= 0) ::unlink(name.c_str());
        }
    }
    void add(std::string line) {
        if (m_lines >= GATE_LOG_LINES) return;
        ++m_lines;
        line += '\n';
        if (m_file.fd >= 0 && !fd::write_all(m_file.fd, line)) m_file.reset();
        line.pop_back();
        m_tail.emplace_back(unicode::first_chars(line, GATE_TAIL_CHARS));
        if (m_tail.size() > GATE_TAIL_LINES) m_tail.pop_front();
    }
    std::vector<std::string> tail() const { return {m_tail.begin(), m_tail.end()}; }
    // Writes the lines, each ended by a line feed (one line feed alone for none), into
    // `out` piece by piece; false when the spool or the write failed.
    bool copy_to(int out) const {
        if (m_lines == 0) return fd::write_all(out, "\n");
        if (m_file.fd < 0 || ::lseek(m_file.fd, 0, SEEK_SET) != 0) return false;
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(m_file.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) return true;
            if (!fd::write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
        }
    }

private:
    fd::Fd m_file;
    std::size_t m_lines = 0;
    std::deque<std::string> m_tail;
};

std::string fix_text(const RunContext& run) {
    std::string out = "The test gates failed. Fix the code (not the tests' intent):\n";
    for (const GateResult& gate : run.gate_results) {
        if (gate.status == "PASS") continue;
        std::string exit = gate.exit ? std::to_string(*gate.exit) : "none (ended by a signal)";
        out += fmt::format("Gate `{}` (`{}`) failed with exit {}. Last lines:\n{}\n", gate.step, gate.cmd, exit, text::join(gate.tail, "\n"));
    }
    return out;
}

// The commands of the main folder's project file, which only supply the text shown per gate.
std::vector<project_commands::CommandEntry> main_folder_commands(const fs::path& repository) {
    auto text = file_read::read_all(repository / ".torvan" / "project.yml", repo::REPO_FILE_LIMIT);
    if (!text) return {};
    auto entries = project_commands::parse_commands(*text);
    return entries ? std::move(*entries) : std::vector<project_commands::CommandEntry>{};
}

// The content of a new file as the reviewer sees it.
std::string new_file_content(const fs::path& path) {
    struct ::stat status{};
    if (::lstat(path.c_str(), &status) != 0) return "(unreadable)";
    if (!S_ISREG(status.st_mode)) return "(not a regular file: not read)";
    std::string bytes;
    fd::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd >= 0) {
        bytes.resize(REVIEW_DIFF_CHARS);
        std::size_t have = 0;
        while (have < bytes.size()) {
            ssize_t got = ::read(file.fd, bytes.data() + have, bytes.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        bytes.resize(have);
    }
    if (!unicode::valid_utf8(bytes)) return "(binary)";
    return bytes;
}

std::string plus_prefixed(std::string_view content) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += (first ? "+" : "\n+") + std::string(line);
        first = false;
        start = end + 1;
    }
    return out;
}

// Writes a review or verification file; such a file is best effort and never stops the run.
void write_report(const RunContext& run, std::string_view name, std::string_view text) {
    // One that cannot be written is missing from the evidence folder, which the run's record does not need.
    (void)repo::write_file(run.worktree, run.evidence_dir + "/" + std::string(name), text, std::nullopt);
}

const pattern::Pattern& verifier_line_pattern() {
    static const pattern::Pattern pattern("UAC-(\\d+):\\s*(PASS|FAIL|BLOCKED)\\s*(?:[\u2014-]\\s*(.*))?");
    return pattern;
}

}  // namespace

// ---- build ----

std::set<std::string> untracked_files(const fs::path& git_dir, const fs::path& worktree, bool include_ignored) {
    std::vector<std::string> args{"ls-files", "-z", "--others"};
    if (!include_ignored) args.emplace_back("--exclude-standard");
    auto listed = git_in_worktree(git_dir, worktree, args);
    std::set<std::string> paths;
    if (!listed) return paths;
    for (std::size_t start = 0; start < listed->size();) {
        std::size_t end = listed->find('\0', start);
        if (end == std::string::npos) end = listed->size();
        if (end > start) paths.insert(listed->substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

bool is_left_over_file(const RunContext& run, std::string_view path) {
    return !run.created_files.contains(std::string(path)) && path != run.acceptance_path && !path.starts_with(run.evidence_dir + "/");
}

std::string builder_prompt(const RunContext& run) {
    return fmt::format(
        "Role: builder. You implement an approved plan in the current folder, which is an isolated git worktree. You have Read, Glob, Grep, "
        "Edit and Write inside this folder only. There is no shell: do not try to run commands, QIR runs the tests after you finish.\n\n{}\n\n"
        "Do not edit `.torvan/`, `{}` or anything under `{}`: QIR owns them. Do not change the `scripts` of any package.json: QIR refuses to "
        "run test commands whose scripts differ from the main folder's. Keep the change to what the plan and the criteria need. When you are "
        "done, answer with a short list of the files you changed and why.",
        CORE_RULES, run.acceptance_path, run.evidence_dir);
}

std::optional<RunOutcome> build_stage(RunContext& run, std::string_view label, std::string_view extra) {
    emit_event(run, "build", "start", std::nullopt, std::nullopt, std::string(label));
    const auto owned = owned_paths(run);
    FileFingerprints before = fingerprint_paths(run.worktree, owned);
    std::set<std::string> untracked_before = untracked_on_pool(run, true);

    std::string task = fmt::format("{} {}\n\nApproved plan:\n{}\n\nAcceptance criteria:\n{}\n{}", run.kind, run.title, run.acceptance.plan,
                                   criteria_lines(run), extra);
    auto answer = run_role(run, "build", Role::Builder, builder_prompt(run), task);
    if (auto* outcome = std::get_if<RunOutcome>(&answer)) return *outcome;

    // Rewritten from the run's own data before the comparison, and through the no-follow
    // writer: a link the builder left in place of the file or a folder fails the write.
    if (auto written = write_acceptance_file(run); !written) return blocked(run, "build", written.error());
    auto changed = changed_paths(before, fingerprint_paths(run.worktree, owned));
    if (!changed.empty()) return blocked(run, "build", fmt::format(BUILDER_OWNED_CHANGED, text::join(changed, ", ")));

    for (const std::string& path : untracked_on_pool(run, false)) {
        if (untracked_before.contains(path)) continue;
        bool under_owned = std::ranges::any_of(owned, [&](const std::string& root) { return path.starts_with(root + "/"); });
        if (!under_owned) run.created_files.insert(path);
    }
    if (auto outcome = run_guard(run, "build")) return outcome;
    emit_event(run, "build", "end", std::nullopt, std::nullopt, one_line(std::get<std::string>(answer), BUILD_ANSWER_CHARS));
    return std::nullopt;
}

// ---- test ----

std::variant<std::vector<std::string>, RunOutcome> run_gates(RunContext& run, std::string_view label) {
    emit_event(run, "test", "start", std::nullopt, std::nullopt, std::string(label));
    run.gate_results.clear();
    const auto commands = main_folder_commands(run.repository);
    const auto owned = owned_paths(run);
    FileFingerprints before = fingerprint_paths(run.worktree, owned);

    std::vector<std::pair<std::string, std::unique_ptr<GateSpool>>> logs;
    for (const repo::Gate& gate : run.contract.tests) {
        const std::string key = "environment.tests." + gate.name;
        auto entry = std::ranges::find(commands, key, &project_commands::CommandEntry::key);
        const std::string shown = entry == commands.end() ? gate.command : entry->command;
        auto spool = std::make_unique<GateSpool>();
        const auto started = rt::clock().steady_now();
        auto exit = run.host->run_project_command(run, key, [&spool](std::string line) { spool->add(std::move(line)); });
        const double elapsed = std::chrono::duration<double>(rt::clock().steady_now() - started).count();
        GateSpool& kept = *spool;
        logs.emplace_back(gate.name, std::move(spool));
        if (!exit) return blocked(run, "test", fmt::format(GATE_NOT_RUN, gate.name, exit.error()));
        if (exit->cancelled) return stage_cancelled(run, "test");
        run.gate_results.push_back(GateResult{.step = gate.name,
                                              .status = exit->code == 0 ? "PASS" : "FAIL",
                                              .cmd = shown,
                                              .tail = kept.tail(),
                                              .exit = exit->code,
                                              .seconds = std::round(elapsed * 10) / 10});
    }

    auto changed = changed_paths(before, fingerprint_paths(run.worktree, owned));
    std::erase(changed, run.evidence_dir + "/" + EVENTS_FILE_NAME);
    if (!changed.empty()) return blocked(run, "test", fmt::format(GATES_OWNED_CHANGED, text::join(changed, ", ")));
    for (const auto& [name, spool] : logs) {
        // A gate's log is for reading later; one that cannot be written is only missing, the
        // gate's outcome stands in the evidence written next.
        (void)repo::write_streamed_file(run.worktree, run.evidence_dir + "/" + name + ".log",
                                        [&spool](int descriptor) { return spool->copy_to(descriptor); }, std::nullopt);
    }
    logs.clear();
    if (auto written = write_evidence(run); !written) return blocked(run, "test", written.error());

    std::vector<std::string> failing;
    for (const GateResult& gate : run.gate_results)
        if (gate.status != "PASS") failing.push_back(gate.step);
    emit_event(run, "test", "end", failing.empty() ? "PASS" : "FAIL", run.evidence_dir + "/SUMMARY.md",
               failing.empty() ? fmt::format("{} gate(s) passed", run.gate_results.size()) : "failing: " + text::join(failing, ", "));
    return failing;
}

std::optional<RunOutcome> test_stage(RunContext& run, std::string_view label) {
    auto gates = run_gates(run, label);
    if (auto* outcome = std::get_if<RunOutcome>(&gates)) return *outcome;
    std::vector<std::string> failing = std::get<std::vector<std::string>>(gates);
    for (int pass = 1; !failing.empty() && pass <= FIX_PASSES; ++pass) {
        if (auto outcome = build_stage(run, fmt::format("fix pass {} after failing tests", pass), fix_text(run))) return outcome;
        auto again = run_gates(run, fmt::format("after fix pass {}", pass));
        if (auto* outcome = std::get_if<RunOutcome>(&again)) return *outcome;
        failing = std::get<std::vector<std::string>>(again);
    }
    if (!failing.empty()) return blocked(run, "test", fmt::format(STILL_FAILING, FIX_PASSES, text::join(failing, ", ")));
    return std::nullopt;
}

// ---- review ----

ReviewVerdict review_verdict(std::string_view reply) {
    std::size_t start = 0;
    while (start < reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        std::string_view line = reply.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = unicode::trim_white_space(line);
        while (!line.empty() && (line.front() == '*' || line.front() == '#' || line.front() == ' ')) line.remove_prefix(1);
        if (!line.starts_with("VERDICT:")) continue;
        std::string_view verdict = unicode::trim_white_space(line.substr(8));
        while (!verdict.empty() && verdict.front() == '*') verdict.remove_prefix(1);
        while (!verdict.empty() && verdict.back() == '*') verdict.remove_suffix(1);
        verdict = unicode::trim_white_space(verdict);
        std::string upper(verdict);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return {std::string(verdict), upper.starts_with("CLEAN")};
    }
    return {"no verdict line", false};
}

std::string review_diff_text(const RunContext& run) {
    std::string text = git_in_worktree(run.git_dir, run.worktree, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", run.base_commit}).value_or("");
    std::vector<std::string> left_over;
    for (const std::string& path : untracked_files(run.git_dir, run.worktree, false)) {
        if (left_over.size() == LEFT_OVER_SHOWN) break;
        if (is_left_over_file(run, path)) left_over.push_back(path);
    }
    if (!left_over.empty()) text += fmt::format("\n# Untracked files the tests left that will NOT be committed: {}\n", text::join(left_over, ", "));
    for (const std::string& path : run.created_files) {
        if (text.size() >= REVIEW_DIFF_CHARS + 1) break;
        text += fmt::format("\n--- /dev/null\n+++ b/{} (new, untracked)\n{}\n", path, plus_prefixed(new_file_content(run.worktree / path)));
    }
    if (unicode::char_count(text) > REVIEW_DIFF_CHARS) text = std::string(unicode::first_chars(text, REVIEW_DIFF_CHARS)) + DIFF_CUT;
    return text;
}

std::optional<RunOutcome> review_stage(RunContext& run) {
    for (int pass = 1;; ++pass) {
        emit_event(run, "review", "start", std::nullopt, std::nullopt, fmt::format("pass {} of {}", pass, REVIEW_PASSES));
        if (auto outcome = run_guard(run, "review")) return outcome;
        std::string request = fmt::format(
            "Review the change for {} {} (branch {}, base {}).\n\nAcceptance criteria:\n{}\nTest evidence: {}/SUMMARY.md\n\nDiff:\n{}", run.id,
            run.title, run.branch, run.base_commit.substr(0, 12), criteria_lines(run), run.evidence_dir, review_diff_text(run));
        auto reply = run_role(run, "review", Role::Reviewer, reviewer_prompt(run.contract.name), request);
        if (auto* outcome = std::get_if<RunOutcome>(&reply)) return *outcome;
        const std::string& text = std::get<std::string>(reply);

        const std::string file = fmt::format("review-{}.md", pass);
        const std::string path = run.evidence_dir + "/" + file;
        write_report(run, file, fmt::format("# Review {} — {} — Kestrum Lite\n\n{}\n", pass, evidence_timestamp(), text));
        ReviewVerdict verdict = review_verdict(text);
        const std::string message = "VERDICT: " + verdict.text;
        emit_event(run, "review", "end", verdict.clean ? "CLEAN" : "FAIL", path, message);
        if (verdict.clean) return std::nullopt;
        if (pass == REVIEW_PASSES)
            return blocked(run, "review", fmt::format("the review is not clean after {} passes ({}); see {}", REVIEW_PASSES, message, path));
        std::string instruction = fmt::format("The reviewer found problems. Fix the confirmed ones:\n{}", unicode::first_chars(text, REVIEW_INSTRUCTION_CHARS));
        if (auto outcome = build_stage(run, fmt::format("fix pass after review {}", pass), instruction)) return outcome;
        if (auto outcome = test_stage(run, fmt::format("after review fix {}", pass))) return outcome;
    }
}

// ---- verify ----

VerifierMarks parse_verifier_answer(std::string_view reply, std::uint32_t count, std::string_view default_note) {
    VerifierMarks marks;
    for (const pattern::Match& match : verifier_line_pattern().find_all(reply)) {
        std::string_view digits = match.group(1);
        std::uint64_t number = 0;
        bool fits = digits.size() <= 10;
        for (char c : digits) number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (!fits || number > 0xFFFFFFFFull) continue;
        auto n = static_cast<std::uint32_t>(number);
        if (n == 0 || n > count || !lacks_number(marks.marked, n)) continue;
        marks.marked.push_back(n);
        marks.results[static_cast<int>(n)] = UacResult{std::string(match.group(2)), one_line(match.group(3), CRITERION_CHARS)};
    }
    for (std::uint32_t n = 1; n <= count; ++n)
        if (lacks_number(marks.marked, n)) marks.results[static_cast<int>(n)] = UacResult{"BLOCKED", one_line(default_note, CRITERION_CHARS)};
    return marks;
}

std::optional<RunOutcome> verify_stage(RunContext& run) {
    emit_event(run, "verify", "start", std::nullopt, std::nullopt, "evidence only");
    auto summary_path = run.worktree / run.evidence_dir / "SUMMARY.md";
    std::string summary = file_read::read_all(summary_path, repo::REPO_FILE_LIMIT).value_or("(no evidence yet)");
    std::string request = fmt::format(
        "Verify every acceptance criterion in {} for ticket {}.\nEvidence folder: {} (read results.json and the logs).\n\nEVIDENCE-ONLY: {}. You "
        "cannot run anything. Prove each criterion from the evidence folder and the code. A criterion that cannot be proved from them gets "
        "`UAC-n: BLOCKED — needs a re-run: <what must be run and why>`.\n\nSUMMARY.md:\n{}\n\nFor each criterion output exactly one line "
        "`UAC-n: PASS|FAIL|BLOCKED — <evidence: file + excerpt>`. Never PASS without direct evidence. End with `VERDICT: ALL PASS` or "
        "`VERDICT: N FAILURES`.",
        run.acceptance_path, run.id, run.evidence_dir, VERIFY_REASON, summary);
    auto reply = run_role(run, "verify", Role::Verifier, std::string(VERIFIER_PROMPT), request);
    std::string answer;
    std::optional<std::string> failure;
    if (auto* outcome = std::get_if<RunOutcome>(&reply)) {
        if (outcome->kind == RunOutcome::Kind::Cancelled) return *outcome;
        failure = outcome->reason;
    } else {
        answer = std::get<std::string>(reply);
    }
    std::string default_note = fmt::format("not verified: {}{}", VERIFY_REASON,
                                           failure ? "; " + *failure : std::string("; the evidence-only verifier did not mark it"));
    const auto count = static_cast<std::uint32_t>(run.acceptance.criteria.size());
    VerifierMarks marks = parse_verifier_answer(answer, count, default_note);
    std::vector<std::string> unmarked;
    for (std::uint32_t n = 1; n <= count; ++n)
        if (lacks_number(marks.marked, n)) unmarked.push_back(fmt::format("UAC-{}", n));
    run.acceptance.results = marks.results;

    write_report(run, "verify.md",
                 fmt::format("# Verification — {} — Kestrum Lite — EVIDENCE-ONLY\n\nReason: {}\n{}{}\n{}\n", evidence_timestamp(), VERIFY_REASON,
                             failure ? fmt::format("\nFailure: {}\n", *failure) : "",
                             unmarked.empty() ? "" : fmt::format("\nBLOCKED without a verdict: {}\n", text::join(unmarked, ", ")), answer));
    if (auto written = write_acceptance_file(run); !written) return blocked(run, "verify", written.error());
    if (auto written = write_evidence(run); !written) return blocked(run, "verify", written.error());
    const std::string rendered = render_acceptance(run.acceptance);
    auto codes = repo::validate_acceptance(run.id + "-" + run.slug + ".md", rendered);
    if (!codes.empty()) return blocked(run, "verify", ACCEPTANCE_INVALID + text::join(codes, ", "));
    auto expected = without_notes(criteria_statuses(run.acceptance.results, 1, count));
    if (parse_uac_status_lines(rendered) != expected) return blocked(run, "verify", READ_BACK_FAILED);

    const std::string verify_path = run.evidence_dir + "/verify.md";
    const std::string verdict = uac_verdict(run);
    if (verdict == "PASS") {
        emit_event(run, "verify", "end", "PASS", verify_path, "all criteria PASS");
        return std::nullopt;
    }
    const std::string message = "not every criterion passed: " + text::join(unpassed_criteria(expected), ", ");
    emit_event(run, "verify", "end", verdict, verify_path, message);
    return blocked(run, "verify", fmt::format("{}. Nothing was committed; the work stays in {}.", message, repo::display_path(run.worktree)));
}

// ---- commit ----

std::string commit_message(const RunContext& run) {
    return fmt::format("{} {}\n\nKestrum Lite run {}: {} criteria PASS, reviewed and verified.\nEvidence: {}/SUMMARY.md", run.id, run.title, run.id,
                       run.acceptance.criteria.size(), run.evidence_dir);
}

std::variant<std::string, RunOutcome> commit_stage(RunContext& run) {
    emit_event(run, "commit", "start");
    if (auto outcome = run_guard(run, "commit")) return *outcome;
    const std::string branch = fmt::format("{}/{}-{}", run.kind, run.id, run.slug);
    if (!repo::is_run_branch(branch, run.id) || branch == run.contract.default_branch)
        return blocked(run, "commit", fmt::format("refusing to commit on {}", branch));
    auto in_worktree = [&](const std::vector<std::string>& args) { return git_in_worktree(run.git_dir, run.worktree, args); };
    if (auto added = in_worktree({"add", "-u", "--", "."}); !added) return blocked(run, "commit", "git add failed: " + added.error());

    std::vector<std::string> paths(run.created_files.begin(), run.created_files.end());
    paths.push_back(run.acceptance_path);
    for (const char* name : {"results.json", "SUMMARY.md", "verify.md"}) paths.push_back(run.evidence_dir + "/" + name);
    for (int pass = 1; pass <= REVIEW_PASSES; ++pass) {
        std::string review = fmt::format("{}/review-{}.md", run.evidence_dir, pass);
        if (path_exists(run.worktree, review)) paths.push_back(std::move(review));
    }
    std::vector<std::string> add{"add", "--"};
    for (std::string& spec : literal_pathspecs(paths, run.worktree)) add.push_back(std::move(spec));
    if (auto added = in_worktree(add); !added) return blocked(run, "commit", "git add failed: " + added.error());

    auto has_author = git_has_output(in_worktree({"config", "user.email"}));
    std::vector<std::string> commit{"-c", "commit.gpgsign=false"};
    if (!has_author || !*has_author) commit.insert(commit.end(), {"-c", std::string("user.name=") + COMMIT_NAME, "-c", std::string("user.email=") + COMMIT_EMAIL});
    commit.insert(commit.end(), {"commit", "--no-verify", "--quiet", "-m", commit_message(run)});
    if (auto made = in_worktree(commit); !made) return blocked(run, "commit", "git commit failed: " + made.error());
    std::string id = git_trimmed(in_worktree({"rev-parse", "--verify", "--quiet", "HEAD"})).value_or("");

    auto landed = repo::resolve_commit(run.repository, "refs/heads/" + branch);
    if (id.empty() || landed != id) return blocked(run, "commit", fmt::format("the commit did not land on {}", branch));
    if (auto outcome = run_guard(run, "commit")) return *outcome;
    emit_event(run, "commit", "end", "PASS", std::nullopt, fmt::format("{} on {} (local commit; QIR never merges)", id.substr(0, 12), branch));
    return id;
}

// ---- the pipeline ----

std::variant<std::string, RunOutcome> run_pipeline(RunContext& run) {
    if (auto outcome = start_stage(run)) return *outcome;
    auto plan = plan_stage(run);
    if (auto* outcome = std::get_if<RunOutcome>(&plan)) return *outcome;
    if (auto outcome = run_guard(run, "plan")) return *outcome;
    if (auto outcome = approval_stage(run, std::get<Plan>(plan))) return *outcome;
    if (auto outcome = build_stage(run, "first build", "")) return *outcome;
    if (auto outcome = test_stage(run, "first test run")) return *outcome;
    if (auto outcome = review_stage(run)) return *outcome;
    if (auto outcome = verify_stage(run)) return *outcome;
    return commit_stage(run);
}

}  // namespace qir::kestrum::lite
