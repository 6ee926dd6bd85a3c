#pragma once
// The pipeline's tickets and evidence as the Code view and the read-only pipeline tools see them:
// the active-ticket file of the home folder, the acceptance files and the evidence folders of a
// repository, and the records they are answered with. Everything here only reads, and blocks.
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/pipeline_files.hpp"
#include "kestrum/repo/workspace_reads.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::pipeline {

// One entry of the active-ticket file ("~/.torvan/active.json", or TORVAN_ACTIVE).
struct ActiveTicket {
    std::string iid;  // normalised
    std::string slug = {}, title = {}, branch = {}, started = {};
    std::optional<std::string> worktree = {};
};
// The active tickets of the workspace's repository (its linked worktrees included); no file
// means no tickets.
repo::ReadResult<std::vector<ActiveTicket>> active_tickets(const std::filesystem::path& home, const std::filesystem::path& workspace);
// "#0042" -> "42": one to nine ASCII digits, not all zeros.
repo::ReadResult<std::string> normalize_ticket_id(std::string_view text);
// A Kestrum Lite id "L-<n>" as it is, otherwise a normalised ticket number.
repo::ReadResult<std::string> parse_ticket_ref(std::string_view text);
// A folder of project.yml: plain names only, no root, "." or "..".
repo::ReadResult<std::filesystem::path> plain_relative_dir(std::string_view text);
// Where a ticket's files are looked for, in order: its worktree, the workspace, the main checkout.
std::vector<std::filesystem::path> ticket_roots(const KestrumProject& project, const std::optional<std::filesystem::path>& worktree);

// A ticket's worktree: none when it names none, Refused when it is not the repository or
// one of its own linked worktrees, else its canonical folder.
struct TicketWorktree {
    std::optional<std::filesystem::path> folder = {};
    bool refused = false;
};
TicketWorktree ticket_worktree(const std::filesystem::path& main_root, const ActiveTicket& ticket);

// A ticket's file or folder: the root it was found in (one of ticket_roots) and its path below
// that root, from which it is read by descriptor, so that a folder swapped for a link after
// the look-up hands over nothing from outside.
struct TicketPlace {
    std::filesystem::path root, relative;
    std::filesystem::path path() const { return root / relative; }
    bool operator==(const TicketPlace&) const = default;
};
// The text of a ticket's file; not_found when it has gone since it was found.
repo::ReadResult<std::string> read_ticket_file(const TicketPlace& file);

repo::ReadResult<std::optional<TicketPlace>> acceptance_file(const KestrumProject& project, std::string_view ticket,
                                                             const std::optional<std::filesystem::path>& worktree);

struct TicketView {
    std::string iid = {}, slug = {}, title = {}, branch = {}, started = {};
    std::optional<std::string> worktree = {};  // display path
    bool worktree_refused = false;
    std::optional<std::string> acceptance_file = {};  // display path
    UacCounts uac = {};
    std::optional<repo::KestrumReadError> uac_error = {};
};
repo::ReadResult<std::vector<TicketView>> ticket_views(std::string_view workspace, const std::vector<std::string>& roots,
                                                 const std::filesystem::path& home);

// A ticket's canonical workspace and verified worktree (none when the ticket is not active
// or its worktree is refused).
struct TicketContext {
    std::filesystem::path workspace;
    std::optional<std::filesystem::path> worktree;
};
repo::ReadResult<TicketContext> ticket_context(std::string_view id, std::string_view workspace, const std::vector<std::string>& roots,
                                         const std::filesystem::path& home);

// ---- evidence ----

struct GateRow {
    std::string step = {}, status = {};
    std::optional<double> seconds = {};
    std::string cmd = {};
    std::optional<std::int64_t> exit = {};
    std::vector<std::string> tail = {};
};

// A ticket's "results.json" as the pipeline's tests leave it.
struct ResultsJson {
    std::string ticket = {}, branch = {}, when = {};
    std::vector<GateRow> gates = {};
    std::vector<UacRow> uac = {};
};
repo::ReadResult<ResultsJson> parse_results_json(std::string_view text);

struct EvidenceReport {
    std::string iid = {};
    std::string dir = {};  // display path
    std::string ticket = {}, branch = {}, when = {};
    std::vector<GateRow> gates = {};
    std::vector<UacRow> uac = {};
    std::string uac_source = {};  // "acceptance", "results", "summary" or "none"
    std::optional<std::string> summary = {};
    bool has_playwright_report = false;
};
repo::ReadResult<std::optional<TicketPlace>> evidence_dir(const KestrumProject& project, std::string_view ticket,
                                                          const std::optional<std::filesystem::path>& worktree);
repo::ReadResult<EvidenceReport> read_evidence(std::string_view workspace, std::string_view ticket, const std::vector<std::string>& roots,
                                         const std::filesystem::path& home);

// ---- the Code view's records ----

struct LiteValidation {
    std::vector<std::string> errors = {};
};
struct ProjectInfo {
    std::string profile = {};  // "torvan" or "none"
    std::optional<std::string> kestrum_binary = {};
    bool machine_profile = false;
    std::string workspace = {};
    std::optional<ProjectYml> project = {};
    std::optional<LiteValidation> lite = {};
};
repo::ReadResult<ProjectInfo> project_info(std::string_view workspace, const std::vector<std::string>& roots,
                                     const std::optional<std::filesystem::path>& cli, const std::filesystem::path& home);
// Hands the ticket's Playwright report to the desktop's opener; the display path of the report.
repo::ReadResult<std::string> open_report(std::string_view workspace, std::string_view ticket, const std::vector<std::string>& roots,
                                    const std::filesystem::path& home);

// The JSON forms, members in their fixed order.
nlohmann::ordered_json error_json(const repo::KestrumReadError& error);
nlohmann::ordered_json project_info_json(const ProjectInfo& info);
nlohmann::ordered_json ticket_views_json(const std::vector<TicketView>& views);
nlohmann::ordered_json report_json(const EvidenceReport& report);
std::string report_json_text(const EvidenceReport& report);
// The first `limit` characters and "\n…[truncated]" when the text is longer.
std::string cut_text(std::string_view text, std::size_t limit);
std::optional<std::string> cut_summary(const std::optional<std::string>& text);

}  // namespace qir::kestrum::pipeline
