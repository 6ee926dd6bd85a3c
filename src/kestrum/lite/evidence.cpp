// The evidence a run leaves beside its change: results.json and SUMMARY.md, each checked
// against its own rules before anything is written, so that a verifier and a reviewer only
// ever read files of the documented shape; the status lines of acceptance files; and the few
// git helpers that name the run's files for its commit.
#include "kestrum/lite/evidence.hpp"

#include "core/pattern.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/run.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/contract_text.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "rt/runtime.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

constexpr const char* RESULTS_INVALID = "internal: results.json would not be schema 1 ({})";
constexpr const char* SUMMARY_INVALID = "internal: SUMMARY.md would not be valid ({})";
constexpr const char* GATES_HEADER = "| step | status | seconds | command |";
constexpr const char* CRITERIA_HEADING = "Acceptance criteria (from the acceptance file)";
constexpr const char* NO_STATUS_LINES = "- (no UAC-n status lines yet; the verifier will add them)";
constexpr const char* SUMMARY_ENDING =
    "\n## Files\n\nFull logs (`<step>.log`) and `events.jsonl` stay local; this SUMMARY.md, results.json (with the last lines of each gate), "
    "review-N.md and verify.md are committed.\n";
constexpr std::size_t SHOWN_COMMAND_CHARS = 300;

const pattern::Pattern& ticket_pattern() {
    static const pattern::Pattern pattern(R"(\AL-[1-9][0-9]*\z)");
    return pattern;
}
const pattern::Pattern& when_pattern() {
    static const pattern::Pattern pattern(R"(\A\d{4}-\d{2}-\d{2} \d{2}:\d{2}\z)");
    return pattern;
}
const pattern::Pattern& uac_id_pattern() {
    static const pattern::Pattern pattern(R"(\AUAC-[1-9][0-9]*\z)");
    return pattern;
}
const pattern::Pattern& summary_title_pattern() {
    static const pattern::Pattern pattern(R"(\A# Evidence for (?:L-[1-9][0-9]*) \([a-z0-9]+(?:-[a-z0-9]+)*\)\z)");
    return pattern;
}
const pattern::Pattern& summary_criterion_pattern() {
    static const pattern::Pattern pattern(R"(\A-\s*UAC-(\d+):\s*(\S+))");
    return pattern;
}
const pattern::Pattern& positive_number_pattern() {
    static const pattern::Pattern pattern(R"(\A[1-9][0-9]*\z)");
    return pattern;
}
const pattern::Pattern& status_line_pattern() {
    static const pattern::Pattern pattern(R"((?m)^UAC-(\d+):\s*(PASS|FAIL|BLOCKED|PENDING)\b(.*)$)");
    return pattern;
}

bool is_listed(std::string_view word, std::span<const std::string_view> words) { return std::ranges::find(words, word) != words.end(); }

void add_code(std::vector<std::string>& codes, std::string code) {
    if (std::ranges::find(codes, code) == codes.end()) codes.push_back(std::move(code));
}

bool is_integer(const nlohmann::json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

bool string_matching(const nlohmann::json& value, const pattern::Pattern& pattern) {
    return value.is_string() && repo::full_match(pattern, value.get_ref<const std::string&>());
}

bool row_is_invalid(const nlohmann::json& row) {
    if (!row.is_object()) return true;
    auto step = row.find("step");
    if (step == row.end() || !step->is_string() || unicode::trim_white_space(step->get_ref<const std::string&>()).empty()) return true;
    auto cmd = row.find("cmd");
    return cmd == row.end() || !cmd->is_string();
}

bool row_has_bad_extras(const nlohmann::json& row) {
    if (auto seconds = row.find("seconds"); seconds != row.end() && !(seconds->is_number() && seconds->get<double>() >= 0)) return true;
    if (auto exit = row.find("exit"); exit != row.end() && !exit->is_null() && !is_integer(*exit)) return true;
    if (auto tail = row.find("tail"); tail != row.end()) {
        if (!tail->is_array()) return true;
        if (!std::ranges::all_of(*tail, [](const nlohmann::json& line) { return line.is_string(); })) return true;
    }
    return false;
}

std::string shown_command(std::string_view cmd) {
    std::string out;
    for (char c : one_line(cmd, SHOWN_COMMAND_CHARS)) {
        if (c == '|') out += "\\|";
        else if (c == '`') out += '\'';
        else out += c;
    }
    return out;
}

// The cells of a table row: trimmed, the outer bars stripped, split at "|", each trimmed.
std::vector<std::string> table_cells(std::string_view row) {
    std::string_view text = unicode::trim_white_space(row);
    if (text.starts_with('|')) text.remove_prefix(1);
    if (text.ends_with('|')) text.remove_suffix(1);
    std::vector<std::string> cells;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('|', start);
        cells.emplace_back(unicode::trim_white_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) return cells;
        start = end + 1;
    }
}

nlohmann::json results_object(const RunContext& run, std::string_view when) {
    nlohmann::json rows = nlohmann::json::array();
    for (const GateResult& gate : run.gate_results) {
        nlohmann::json exit = gate.exit ? nlohmann::json(*gate.exit) : nlohmann::json(nullptr);
        nlohmann::json seconds = std::isfinite(gate.seconds) ? nlohmann::json(gate.seconds) : nlohmann::json(nullptr);
        rows.push_back({{"cmd", gate.cmd}, {"exit", exit}, {"seconds", seconds}, {"status", gate.status}, {"step", gate.step}, {"tail", gate.tail}});
    }
    nlohmann::json uac = nlohmann::json::array();
    for (const CriterionStatus& status : criteria_statuses(run.acceptance.results, 1, static_cast<std::uint32_t>(run.acceptance.criteria.size())))
        uac.push_back({{"id", status.id}, {"note", status.note}, {"status", status.status}});
    return {{"branch", run.branch}, {"results", rows}, {"schema", 1}, {"ticket", run.id}, {"uac", uac}, {"when", when}};
}

}  // namespace

std::string evidence_timestamp() {
    std::time_t seconds = std::chrono::system_clock::to_time_t(rt::clock().now());
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::string results_json_text(const RunContext& run, std::string_view when) {
    // nlohmann::json keeps object keys sorted; the replacement handler keeps a stray byte from
    // ending the run, though every text here is already UTF-8.
    return results_object(run, when).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string summary_text(const RunContext& run, std::string_view when) {
    std::string out = fmt::format("# Evidence for {} ({})\n\nGenerated {} by Kestrum Lite on `{}`.\n\n## Gates\n\n{}\n|---|---|---|---|\n", run.id,
                                  run.slug, when, run.branch, GATES_HEADER);
    for (const GateResult& gate : run.gate_results)
        out += fmt::format("| {} | {} | {:.1f} | `{}` |\n", gate.step, gate.status, gate.seconds, shown_command(gate.cmd));
    out += fmt::format("\n## {}\n\n", CRITERIA_HEADING);
    auto statuses = criteria_statuses(run.acceptance.results, 1, static_cast<std::uint32_t>(run.acceptance.criteria.size()));
    for (const CriterionStatus& status : statuses) out += fmt::format("- {}: {}\n", status.id, status.status);
    if (statuses.empty()) out += fmt::format("{}\n", NO_STATUS_LINES);
    return out + SUMMARY_ENDING;
}

std::vector<std::string> validate_results(const nlohmann::json& results) {
    std::vector<std::string> codes;
    if (!results.is_object()) return {"results.schema.missing"};
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto found = results.find(key);
        return found == results.end() ? nullptr : &*found;
    };
    const nlohmann::json* schema = member("schema");
    if (!schema) add_code(codes, "results.schema.missing");
    else if (!is_integer(*schema) || schema->get<std::int64_t>() != 1) add_code(codes, "results.schema.unsupported");
    const nlohmann::json* ticket = member("ticket");
    if (!ticket || ticket->is_null()) add_code(codes, "results.ticket.missing");
    else if (!string_matching(*ticket, ticket_pattern())) add_code(codes, "results.ticket.invalid");
    const nlohmann::json* branch = member("branch");
    if (!branch) add_code(codes, "results.branch.missing");
    else if (!branch->is_string()) add_code(codes, "results.branch.invalid");
    const nlohmann::json* when = member("when");
    if (!when) add_code(codes, "results.when.missing");
    else if (!string_matching(*when, when_pattern())) add_code(codes, "results.when.invalid");

    const nlohmann::json* rows = member("results");
    if (!rows || rows->is_null()) add_code(codes, "results.results.missing");
    else if (!rows->is_array()) add_code(codes, "results.results.invalid");
    else
        for (const nlohmann::json& row : *rows) {
            if (row_is_invalid(row)) add_code(codes, "results.row.invalid");
            else if (auto status = row.find("status"); status == row.end() || !status->is_string() ||
                                                        !is_listed(status->get_ref<const std::string&>(), GATE_STATUSES))
                add_code(codes, "results.row.status.invalid");
            else if (row_has_bad_extras(row)) add_code(codes, "results.row.invalid");
        }

    const nlohmann::json* uac = member("uac");
    if (!uac || uac->is_null()) add_code(codes, "results.uac.missing");
    else if (!uac->is_array()) add_code(codes, "results.uac.invalid");
    else {
        std::vector<std::string> seen;
        for (const nlohmann::json& entry : *uac) {
            bool valid = entry.is_object() && entry.contains("id") && string_matching(entry["id"], uac_id_pattern()) && entry.contains("status") &&
                         entry["status"].is_string() && is_listed(entry["status"].get_ref<const std::string&>(), UAC_STATUSES) &&
                         (!entry.contains("note") || entry["note"].is_string());
            if (!valid) {
                add_code(codes, "results.uac.invalid");
                continue;
            }
            const std::string& id = entry["id"].get_ref<const std::string&>();
            if (std::ranges::find(seen, id) != seen.end()) add_code(codes, "results.uac.duplicate");
            else seen.push_back(id);
        }
    }
    return codes;
}

std::vector<std::string> validate_summary(std::string_view text) {
    std::vector<std::string> codes;
    std::string_view first = text.substr(0, text.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    if (!repo::full_match(summary_title_pattern(), first)) add_code(codes, "summary.title.invalid");

    const auto sections = repo::markdown_sections(text);
    const std::vector<std::string>* gates = repo::section_by_heading(sections, "Gates");
    auto header = gates ? std::ranges::find(*gates, GATES_HEADER) : std::vector<std::string>::const_iterator{};
    if (!gates || header == gates->end()) {
        add_code(codes, "summary.gates.missing");
    } else if (std::distance(header, gates->end()) > 1) {
        for (auto row = header + 2; row < gates->end() && !row->empty() && row->starts_with('|'); ++row) {
            auto cells = table_cells(*row);
            if (cells.size() < 4 || !is_listed(cells[1], GATE_STATUSES)) {
                add_code(codes, "summary.gates.row_invalid");
                break;
            }
        }
    }

    const std::vector<std::string>* criteria = repo::section_by_heading(sections, CRITERIA_HEADING);
    auto first_item = criteria ? std::ranges::find_if(*criteria, [](const std::string& line) { return line.starts_with("- "); })
                               : std::vector<std::string>::const_iterator{};
    if (!criteria || first_item == criteria->end()) {
        add_code(codes, "summary.uac.missing");
        return codes;
    }
    for (auto line = first_item; line != criteria->end(); ++line) {
        if (!line->starts_with("- ") || *line == NO_STATUS_LINES) continue;
        auto match = summary_criterion_pattern().find(*line);
        bool ok = match && positive_number_pattern().matches(match->group(1)) && is_listed(match->group(2), UAC_STATUSES);
        if (!ok) {
            add_code(codes, "summary.uac.bad_status");
            break;
        }
    }
    return codes;
}

Result<void> write_evidence(const RunContext& run) {
    const std::string when = evidence_timestamp();
    std::string results = results_json_text(run, when);
    auto results_codes = validate_results(nlohmann::json::parse(results, nullptr, false));
    if (!results_codes.empty()) return fail(fmt::format(RESULTS_INVALID, text::join(results_codes, ", ")));
    std::string summary = summary_text(run, when);
    auto summary_codes = validate_summary(summary);
    if (!summary_codes.empty()) return fail(fmt::format(SUMMARY_INVALID, text::join(summary_codes, ", ")));
    // The no-follow writer creates the folders one at a time and replaces each file whole, so
    // a link planted under the evidence folder fails the write instead of redirecting it.
    TRY(repo::write_file(run.worktree, run.evidence_dir + "/results.json", results, std::nullopt));
    TRY(repo::write_file(run.worktree, run.evidence_dir + "/SUMMARY.md", summary, std::nullopt));
    return {};
}

std::vector<IdStatus> parse_uac_status_lines(std::string_view text) {
    std::vector<IdStatus> statuses;
    for (const pattern::Match& match : status_line_pattern().find_all(text)) {
        std::string id = "UAC-" + std::string(match.group(1));
        auto known = std::ranges::find(statuses, id, &IdStatus::first);
        if (known != statuses.end()) known->second = match.group(2);
        else statuses.emplace_back(std::move(id), match.group(2));
    }
    return statuses;
}

CriterionStatus criterion_status(const std::map<int, UacResult>& results, std::uint32_t n) {
    auto found = results.find(static_cast<int>(n));
    if (found == results.end()) return {fmt::format("UAC-{}", n), "PENDING", ""};
    return {fmt::format("UAC-{}", n), found->second.status, found->second.note};
}

std::vector<CriterionStatus> criteria_statuses(const std::map<int, UacResult>& results, std::uint32_t first, std::uint32_t last) {
    std::vector<CriterionStatus> statuses;
    for (std::uint32_t n = first; n <= last && last >= first; ++n) statuses.push_back(criterion_status(results, n));
    return statuses;
}

std::vector<IdStatus> without_notes(const std::vector<CriterionStatus>& statuses) {
    std::vector<IdStatus> pairs;
    for (const CriterionStatus& status : statuses) pairs.emplace_back(status.id, status.status);
    return pairs;
}

std::string uac_verdict(const RunContext& run) {
    auto statuses = criteria_statuses(run.acceptance.results, 1, static_cast<std::uint32_t>(run.acceptance.criteria.size()));
    if (statuses.empty()) return "BLOCKED";
    if (std::ranges::all_of(statuses, [](const CriterionStatus& s) { return s.status == "PASS"; })) return "PASS";
    if (std::ranges::any_of(statuses, [](const CriterionStatus& s) { return s.status == "FAIL" || s.status == "PENDING"; })) return "FAIL";
    return "BLOCKED";
}

std::vector<std::string> unpassed_criteria(const std::vector<IdStatus>& statuses) {
    std::vector<std::string> failing;
    for (const auto& [id, status] : statuses)
        if (status != "PASS") failing.push_back(id + "=" + status);
    return failing;
}

bool lacks_number(const std::vector<std::uint32_t>& numbers, std::uint32_t n) { return std::ranges::find(numbers, n) == numbers.end(); }

Result<std::string> git_in_worktree(const fs::path& git_dir, const fs::path& worktree, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--git-dir=" + repo::display_path(git_dir), "--work-tree=" + repo::display_path(worktree)};
    all.insert(all.end(), args.begin(), args.end());
    return repo::git_local(worktree, all);
}

Result<bool> git_has_output(const Result<std::string>& result) {
    if (!result) return fail(result.error());
    return !unicode::trim_white_space(*result).empty();
}

Result<std::string> git_trimmed(const Result<std::string>& result) {
    if (!result) return fail(result.error());
    return std::string(unicode::trim_white_space(*result));
}

bool path_exists(const fs::path& folder, std::string_view relative) {
    std::error_code ec;
    return fs::exists(folder / std::string(relative), ec);
}

std::vector<std::string> literal_pathspecs(const std::vector<std::string>& paths, const fs::path& worktree) {
    std::vector<std::string> specs;
    for (const std::string& path : paths)
        if (path_exists(worktree, path)) specs.push_back(":(literal)" + path);
    return specs;
}

}  // namespace qir::kestrum::lite
