// The pipeline's tickets and evidence as the Code view and the read-only pipeline tools see
// them: the active-ticket file of the home folder, the acceptance files and the evidence
// folders of a repository, and the records they are answered with. Everything here only
// reads, through the safe readers of repo/workspace_reads, and blocks (callers use the blocking pool).
#include "kestrum/pipeline/tickets.hpp"

#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/pipeline_files.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "shell/opener.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>

namespace qir::kestrum::pipeline {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string ticket_shown(const fs::path& path) { return repo::display_path(path); }

// A JSON document of the pipeline's; the parser's message (with line and column) on failure.
std::expected<json, std::string> parse_document(std::string_view text) {
    if (!json_depth::within_limit(text)) return std::unexpected(std::string(json_depth::TOO_DEEP));
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(json_depth::reader_text(e.what()));
    }
}

// A string as it is, a number as its JSON text, anything else empty.
std::string text_or_number(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return "";
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    return "";
}

std::unexpected<repo::KestrumReadError> failed(const repo::KestrumReadError& error) { return std::unexpected(error); }

// A ticket's repository and, when the ticket is active, its verified worktree (a refused one
// counts as none): what the evidence reader and the report opener both start from.
struct TicketScope {
    KestrumProject project;
    std::optional<fs::path> worktree;
};
repo::ReadResult<TicketScope> ticket_scope(std::string_view workspace, const std::string& id, const std::vector<std::string>& roots, const fs::path& home) {
    auto folder = repo::resolve_workspace(workspace, roots);
    if (!folder) return std::unexpected(folder.error());
    auto project = load_project(*folder);
    if (!project) return std::unexpected(project.error());
    auto tickets = active_tickets(home, project->workspace);
    if (!tickets) return std::unexpected(tickets.error());
    TicketScope scope{std::move(*project), std::nullopt};
    for (const ActiveTicket& ticket : *tickets)
        if (ticket.iid == id) {
            scope.worktree = ticket_worktree(scope.project.main_root, ticket).folder;
            break;
        }
    return scope;
}

ordered_json optional_text(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(nullptr); }

}  // namespace

repo::ReadResult<TicketContext> ticket_context(std::string_view id, std::string_view workspace, const std::vector<std::string>& roots, const fs::path& home) {
    auto normalized = normalize_ticket_id(id);
    if (!normalized) return failed(normalized.error());
    auto scope = ticket_scope(workspace, *normalized, roots, home);
    if (!scope) return failed(scope.error());
    return TicketContext{scope->project.workspace, scope->worktree};
}

// ---- tickets ----

repo::ReadResult<std::string> normalize_ticket_id(std::string_view text) {
    std::string_view id = unicode::trim_white_space(text);
    if (id.starts_with('#')) id.remove_prefix(1);
    bool digits = !id.empty() && id.size() <= 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return repo::read_error(repo::ReadErrorKind::Invalid, fmt::format("ticket id must be a number, got {}", text::debug_quoted(text)));
    id.remove_prefix(std::min(id.find_first_not_of('0'), id.size()));
    if (id.empty()) return repo::read_error(repo::ReadErrorKind::Invalid, fmt::format("ticket id must be a positive number, got {}", text::debug_quoted(text)));
    return std::string(id);
}

repo::ReadResult<std::string> parse_ticket_ref(std::string_view text) {
    std::string_view ref = unicode::trim_white_space(text);
    if (ref.size() > 2 && ref.starts_with("L-") && ref[2] >= '1' && ref[2] <= '9' &&
        std::all_of(ref.begin() + 2, ref.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(ref);
    if (ref.starts_with('L') || ref.starts_with('l'))
        return repo::read_error(repo::ReadErrorKind::Invalid, fmt::format("a Kestrum Lite ticket id is L-<n> with no leading zeros, got {}", text::debug_quoted(text)));
    return normalize_ticket_id(ref);
}

repo::ReadResult<fs::path> plain_relative_dir(std::string_view text) {
    std::string_view dir = unicode::trim_white_space(text);
    bool plain = !dir.empty() && dir.front() != '/';
    if (plain) {
        bool first = true;
        for (std::size_t start = 0; start <= dir.size();) {
            std::size_t end = std::min(dir.find('/', start), dir.size());
            std::string_view part = dir.substr(start, end - start);
            start = end + 1;
            if (part.empty()) continue;
            // "a/./b" reads as "a/b"; a leading "." is no plain name.
            if (part == "..") plain = false;
            if (part == "." && first) plain = false;
            first = false;
        }
    }
    if (!plain) return repo::read_error(repo::ReadErrorKind::Refused, fmt::format("project.yml dir {} must be a plain relative path", text::debug_quoted(text)));
    return fs::path(dir);
}

std::vector<fs::path> ticket_roots(const KestrumProject& project, const std::optional<fs::path>& worktree) {
    std::vector<fs::path> roots;
    if (worktree)
        if (auto real = repo::canonicalize_opt(*worktree); real && *real != project.workspace) roots.push_back(*real);
    roots.push_back(project.workspace);
    if (project.main_root != project.workspace) roots.push_back(project.main_root);
    return roots;
}

TicketWorktree ticket_worktree(const fs::path& main_root, const ActiveTicket& ticket) {
    if (!ticket.worktree) return {};
    if (!repo::is_repo_or_own_worktree(*ticket.worktree, main_root)) return {.folder = std::nullopt, .refused = true};
    return {.folder = repo::canonicalize_opt(*ticket.worktree), .refused = false};
}

repo::ReadResult<std::vector<ActiveTicket>> active_tickets(const fs::path& home, const fs::path& workspace) {
    fs::path file = home / ".torvan" / "active.json";
    if (const char* named = std::getenv("TORVAN_ACTIVE"); named && *named) file = named;
    auto text = repo::read_text_file(file, true);
    if (!text && text.error().kind == repo::ReadErrorKind::NotFound) return std::vector<ActiveTicket>{};
    if (!text) return failed(text.error());
    auto document = parse_document(*text);
    if (!document) return repo::read_error(repo::ReadErrorKind::Malformed, fmt::format("active.json is not valid JSON: {}", document.error()));
    if (!document->is_object()) return repo::read_error(repo::ReadErrorKind::Malformed, "active.json is not a JSON object");
    fs::path main_root = repo::main_repo_root(workspace);
    std::vector<ActiveTicket> tickets;
    for (const auto& [key, entries] : document->items()) {
        auto repository = repo::canonicalize_opt(key);
        if (!repository) continue;
        if (*repository != main_root && !repo::is_repo_or_own_worktree(*repository, main_root)) continue;
        if (!entries.is_array()) continue;
        for (const json& entry : entries) {
            json fields = entry.is_object() ? entry : json::object();
            auto iid = normalize_ticket_id(text_or_number(fields, "iid"));
            if (!iid) continue;
            ActiveTicket ticket{*iid, text_or_number(fields, "slug"), text_or_number(fields, "title"), text_or_number(fields, "branch"),
                                text_or_number(fields, "started"), std::nullopt};
            if (std::string worktree = text_or_number(fields, "worktree"); !worktree.empty()) ticket.worktree = worktree;
            tickets.push_back(std::move(ticket));
        }
    }
    return tickets;
}

repo::ReadResult<std::string> read_ticket_file(const TicketPlace& file) {
    auto text = repo::read_in_repo(file.root, file.relative);
    if (!text) return failed(text.error());
    if (!*text) return repo::read_error(repo::ReadErrorKind::NotFound, fmt::format("{} does not exist", ticket_shown(file.path())));
    return std::move(**text);
}

repo::ReadResult<std::optional<TicketPlace>> acceptance_file(const KestrumProject& project, std::string_view ticket,
                                                             const std::optional<fs::path>& worktree) {
    auto id = parse_ticket_ref(ticket);
    if (!id) return failed(id.error());
    auto dir = plain_relative_dir(project.project ? project.project->acceptance_dir : "docs/acceptance");
    if (!dir) return failed(dir.error());
    std::string prefix = *id + "-";
    for (const fs::path& root : ticket_roots(project, worktree)) {
        auto listing = repo::list_in_repo(root, *dir);
        if (!listing) return failed(listing.error());
        if (!*listing) continue;
        std::vector<std::string> names;
        for (std::string& name : **listing)
            if (name.starts_with(prefix) && name.ends_with(".md")) names.push_back(std::move(name));
        if (names.empty()) continue;
        std::sort(names.begin(), names.end());
        TicketPlace place{root, *dir / names.front()};
        auto kind = repo::kind_in_repo(place.root, place.relative);
        if (!kind) return failed(kind.error());
        if (*kind) return place;
    }
    return std::optional<TicketPlace>();
}

repo::ReadResult<std::vector<TicketView>> ticket_views(std::string_view workspace, const std::vector<std::string>& roots, const fs::path& home) {
    auto folder = repo::resolve_workspace(workspace, roots);
    if (!folder) return failed(folder.error());
    auto project = load_project(*folder);
    if (!project) return failed(project.error());
    auto tickets = active_tickets(home, project->workspace);
    if (!tickets) return failed(tickets.error());
    std::vector<TicketView> views;
    for (const ActiveTicket& ticket : *tickets) {
        TicketView view{ticket.iid, ticket.slug, ticket.title, ticket.branch, ticket.started};
        TicketWorktree worktree = ticket_worktree(project->main_root, ticket);
        if (worktree.folder) view.worktree = ticket_shown(*worktree.folder);
        view.worktree_refused = worktree.refused;
        auto file = acceptance_file(*project, ticket.iid, worktree.folder);
        if (!file) {
            view.uac_error = file.error();
        } else if (*file) {
            auto text = read_ticket_file(**file);
            if (!text) {
                view.uac_error = text.error();
            } else {
                view.uac = count_uac(parse_acceptance(*text));
                view.acceptance_file = ticket_shown((*file)->path());
            }
        }
        views.push_back(std::move(view));
    }
    return views;
}

// ---- evidence ----

repo::ReadResult<ResultsJson> parse_results_json(std::string_view text) {
    auto malformed = [](std::string message) { return repo::read_error(repo::ReadErrorKind::Malformed, std::move(message)); };
    auto document = parse_document(text);
    if (!document) return malformed(fmt::format("results.json is not valid JSON: {}", document.error()));
    if (!document->is_object()) return malformed("results.json is not a JSON object");
    if (auto schema = document->find("schema"); schema != document->end()) {
        bool one = schema->is_number_integer() && (schema->is_number_unsigned() ? schema->get<std::uint64_t>() == 1 : schema->get<std::int64_t>() == 1);
        if (!one)
            return malformed(fmt::format("results.json schema {} is not supported (results.schema.unsupported); this QIR reads schema 1", schema->dump()));
    }
    ResultsJson results;
    if (auto rows = document->find("uac"); rows != document->end() && rows->is_array())
        for (const json& row : *rows) {
            if (!row.is_object()) continue;
            auto id = row.find("id");
            auto status = row.find("status");
            if (id == row.end() || !id->is_string() || status == row.end() || !status->is_string()) continue;
            std::string id_text = id->get<std::string>();
            std::string status_text = status->get<std::string>();
            if (!id_text.starts_with("UAC-")) continue;
            auto number = text::parse_unsigned(std::string_view(id_text).substr(4));
            if (!number || *number > std::numeric_limits<std::uint32_t>::max()) continue;
            if (status_text != "PASS" && status_text != "FAIL" && status_text != "BLOCKED" && status_text != "PENDING") continue;
            auto note = row.find("note");
            results.uac.push_back({id_text, static_cast<std::uint32_t>(*number), status_text,
                                   note != row.end() && note->is_string() ? note->get<std::string>() : "", ""});
        }
    auto gates = document->find("results");
    if (gates == document->end() || !gates->is_array()) return malformed("results.json has no `results` array");
    for (const json& row : *gates) {
        if (!row.is_object()) return malformed("results.json has a gate row that is not an object");
        GateRow gate{text_or_number(row, "step"), text_or_number(row, "status")};
        if (gate.step.empty() || gate.status.empty()) return malformed("results.json has a gate row without `step` or `status`");
        if (auto seconds = row.find("seconds"); seconds != row.end() && seconds->is_number()) gate.seconds = seconds->get<double>();
        gate.cmd = text_or_number(row, "cmd");
        if (auto exit = row.find("exit"); exit != row.end() && exit->is_number_integer()) {
            if (!exit->is_number_unsigned()) gate.exit = exit->get<std::int64_t>();
            else if (exit->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                gate.exit = static_cast<std::int64_t>(exit->get<std::uint64_t>());
        }
        if (auto tail = row.find("tail"); tail != row.end() && tail->is_array())
            for (const json& line : *tail)
                if (line.is_string()) gate.tail.push_back(line.get<std::string>());
        results.gates.push_back(std::move(gate));
    }
    results.ticket = text_or_number(*document, "ticket");
    results.branch = text_or_number(*document, "branch");
    results.when = text_or_number(*document, "when");
    return results;
}

repo::ReadResult<std::optional<TicketPlace>> evidence_dir(const KestrumProject& project, std::string_view ticket, const std::optional<fs::path>& worktree) {
    auto id = parse_ticket_ref(ticket);
    if (!id) return failed(id.error());
    auto dir = plain_relative_dir(project.project ? project.project->evidence_dir : "docs/evidence");
    if (!dir) return failed(dir.error());
    for (const fs::path& root : ticket_roots(project, worktree)) {
        auto kind = repo::kind_in_repo(root, *dir / *id);
        if (!kind) return failed(kind.error());
        if (*kind && S_ISDIR(**kind)) return TicketPlace{root, *dir / *id};
    }
    return std::optional<TicketPlace>();
}

repo::ReadResult<EvidenceReport> read_evidence(std::string_view workspace, std::string_view ticket, const std::vector<std::string>& roots,
                                         const fs::path& home) {
    auto id = parse_ticket_ref(ticket);
    if (!id) return failed(id.error());
    auto scope = ticket_scope(workspace, *id, roots, home);
    if (!scope) return failed(scope.error());
    const KestrumProject& project = scope->project;
    const std::optional<fs::path>& worktree = scope->worktree;
    auto dir = evidence_dir(project, *id, worktree);
    if (!dir) return failed(dir.error());
    if (!*dir) return repo::read_error(repo::ReadErrorKind::NotFound, fmt::format("no evidence for #{}: run `kestrum test` on the ticket", *id));
    const TicketPlace& folder = **dir;
    auto results_text = repo::read_in_repo(folder.root, folder.relative / "results.json");
    if (!results_text) return failed(results_text.error());
    auto summary_text = repo::read_in_repo(folder.root, folder.relative / "SUMMARY.md");
    if (!summary_text) return failed(summary_text.error());
    if (!*results_text && !*summary_text)
        return repo::read_error(repo::ReadErrorKind::NotFound, fmt::format("{} has neither results.json nor SUMMARY.md", ticket_shown(folder.path())));

    EvidenceReport report{.iid = *id, .dir = ticket_shown(folder.path())};
    std::optional<ResultsJson> results;
    if (*results_text) {
        auto parsed = parse_results_json(**results_text);
        if (!parsed) return failed(parsed.error());
        results = std::move(*parsed);
    }
    report.summary = std::move(*summary_text);
    auto acceptance = acceptance_file(project, *id, worktree);
    if (!acceptance) return failed(acceptance.error());
    if (*acceptance) {
        auto text = read_ticket_file(**acceptance);
        if (!text) return failed(text.error());
        report.uac = parse_acceptance(*text);
        report.uac_source = "acceptance";
    } else if (results && !results->uac.empty()) {
        report.uac = results->uac;
        report.uac_source = "results";
    } else if (!report.summary) {
        report.uac_source = "none";
    } else {
        report.uac = summary_uac_rows(*report.summary);
        report.uac_source = "summary";
    }
    auto page = repo::kind_in_repo(folder.root, folder.relative / "playwright-report/index.html");
    report.has_playwright_report = page && *page && S_ISREG(**page);
    if (results) {
        report.ticket = std::move(results->ticket);
        report.branch = std::move(results->branch);
        report.when = std::move(results->when);
        report.gates = std::move(results->gates);
    }
    return report;
}

// ---- the Code view's records ----

repo::ReadResult<ProjectInfo> project_info(std::string_view workspace, const std::vector<std::string>& roots, const std::optional<fs::path>& cli,
                                     const fs::path& home) {
    auto folder = repo::resolve_workspace(workspace, roots);
    if (!folder) return failed(folder.error());
    auto project = load_project(*folder);
    if (!project) return failed(project.error());
    ProjectInfo info;
    if (project->project && project->project->profile == "lite") {
        auto text = repo::read_in_repo(project->workspace, ".torvan/project.yml");
        if (!text) return failed(text.error());
        info.lite = LiteValidation{repo::validate(text->value_or(""))};
    }
    info.profile = pipeline_unavailable(cli, home) ? "none" : "torvan";
    std::error_code ec;
    info.machine_profile = fs::is_regular_file(home / ".torvan" / "machine.yml", ec);
    if (cli) info.kestrum_binary = ticket_shown(*cli);
    info.workspace = ticket_shown(project->workspace);
    info.project = project->project;
    return info;
}

repo::ReadResult<std::string> open_report(std::string_view workspace, std::string_view ticket, const std::vector<std::string>& roots,
                                    const fs::path& home) {
    auto id = parse_ticket_ref(ticket);
    if (!id) return failed(id.error());
    auto scope = ticket_scope(workspace, *id, roots, home);
    if (!scope) return failed(scope.error());
    auto dir = evidence_dir(scope->project, *id, scope->worktree);
    if (!dir) return failed(dir.error());
    if (!*dir) return repo::read_error(repo::ReadErrorKind::NotFound, fmt::format("no evidence for #{}", *id));
    const TicketPlace page{(*dir)->root, (*dir)->relative / "playwright-report/index.html"};
    // Walked by descriptor just before the hand-over: the pipeline may rewrite its reports at any time.
    auto kind = repo::kind_in_repo(page.root, page.relative);
    if (!kind) return failed(kind.error());
    if (!*kind) return repo::read_error(repo::ReadErrorKind::NotFound, fmt::format("#{} has no Playwright report (journeys did not run)", *id));
    std::string path = ticket_shown(page.path());
    if (!S_ISREG(**kind)) return repo::read_error(repo::ReadErrorKind::Malformed, fmt::format("{} is not a regular file", path));
    auto started = shell::opener::start_default_opener(page.path().string());
    if (!started) return repo::read_error(repo::ReadErrorKind::Io, fmt::format("could not open the report: {}", started.error()));
    return path;
}

// ---- JSON forms ----

ordered_json error_json(const repo::KestrumReadError& error) {
    ordered_json out = ordered_json::object();
    out["kind"] = repo::kind_word(error.kind);
    out["message"] = error.message;
    return out;
}

ordered_json project_info_json(const ProjectInfo& info) {
    ordered_json out = ordered_json::object();
    out["profile"] = info.profile;
    out["kestrum_binary"] = optional_text(info.kestrum_binary);
    out["machine_profile"] = info.machine_profile;
    out["workspace"] = info.workspace;
    if (info.project) {
        ordered_json project = ordered_json::object();
        project["name"] = optional_text(info.project->name);
        project["stack"] = optional_text(info.project->stack);
        project["gitlab_path"] = optional_text(info.project->gitlab_path);
        project["profile"] = optional_text(info.project->profile);
        project["acceptance_dir"] = info.project->acceptance_dir;
        project["evidence_dir"] = info.project->evidence_dir;
        out["project"] = std::move(project);
    } else {
        out["project"] = nullptr;
    }
    if (info.lite) {
        ordered_json lite = ordered_json::object();
        lite["valid"] = info.lite->errors.empty();
        lite["errors"] = info.lite->errors;
        out["lite"] = std::move(lite);
    } else {
        out["lite"] = nullptr;
    }
    return out;
}

ordered_json ticket_views_json(const std::vector<TicketView>& views) {
    ordered_json out = ordered_json::array();
    for (const TicketView& view : views) {
        ordered_json item = ordered_json::object();
        item["iid"] = view.iid;
        item["slug"] = view.slug;
        item["title"] = view.title;
        item["branch"] = view.branch;
        item["started"] = view.started;
        item["worktree"] = optional_text(view.worktree);
        item["worktree_refused"] = view.worktree_refused;
        item["acceptance_file"] = optional_text(view.acceptance_file);
        item["uac"] = ordered_json{{"pass", view.uac.pass}, {"fail", view.uac.fail}, {"blocked", view.uac.blocked},
                                   {"pending", view.uac.pending}, {"total", view.uac.total}};
        item["uac_error"] = view.uac_error ? error_json(*view.uac_error) : ordered_json(nullptr);
        out.push_back(std::move(item));
    }
    return out;
}

ordered_json report_json(const EvidenceReport& report) {
    ordered_json out = ordered_json::object();
    out["iid"] = report.iid;
    out["dir"] = report.dir;
    out["ticket"] = report.ticket;
    out["branch"] = report.branch;
    out["when"] = report.when;
    ordered_json gates = ordered_json::array();
    for (const GateRow& gate : report.gates) {
        ordered_json row = ordered_json::object();
        row["step"] = gate.step;
        row["status"] = gate.status;
        row["seconds"] = gate.seconds && std::isfinite(*gate.seconds) ? ordered_json(*gate.seconds) : ordered_json(nullptr);
        row["cmd"] = gate.cmd;
        row["exit"] = gate.exit ? ordered_json(*gate.exit) : ordered_json(nullptr);
        row["tail"] = gate.tail;
        gates.push_back(std::move(row));
    }
    out["gates"] = std::move(gates);
    ordered_json uac = ordered_json::array();
    for (const UacRow& row : report.uac)
        uac.push_back(ordered_json{{"id", row.id}, {"number", row.number}, {"status", row.status}, {"note", row.note}, {"criterion", row.criterion}});
    out["uac"] = std::move(uac);
    out["uac_source"] = report.uac_source;
    out["summary"] = optional_text(report.summary);
    out["has_playwright_report"] = report.has_playwright_report;
    return out;
}

std::string report_json_text(const EvidenceReport& report) {
    return report_json(report).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string cut_text(std::string_view text, std::size_t limit) {
    if (unicode::char_count(text) <= limit) return std::string(text);
    return std::string(unicode::first_chars(text, limit)) + "\n\u2026[truncated]";
}

std::optional<std::string> cut_summary(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return cut_text(*text, 8000);
}

}  // namespace qir::kestrum::pipeline
