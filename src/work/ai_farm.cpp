#include "work/ai_farm.hpp"

#include "core/json_member.hpp"
#include "core/structured.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_agent.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "packs/skills_text.hpp"
#include "rt/runtime.hpp"
#include "storage/settings.hpp"
#include "storage/workspace_list.hpp"
#include "work/tasks.hpp"
#include "work/tasks_lifecycle.hpp"
#include "work/workspace.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <memory>
#include <unordered_map>

namespace qir::ai_farm {
namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> FIELDS = {"id", "title", "rationale", "category", "effort", "risk", "files", "agreement", "sources"};
constexpr std::size_t REQUIRED_FIELDS = 6;

constexpr std::string_view NOT_A_DIRECTORY = "Not a directory: {}";
constexpr std::string_view NOT_REGISTERED = "{} is not a registered workspace. Add it on the Code page first.";
constexpr std::string_view TASK_TITLE = "Farm: {}";
constexpr std::string_view LIKELY_FILES = "\nLikely files: {}\n";
constexpr std::string_view INSTRUCTION =
    "Implement the following in the project at {}.\n\nTASK: {}\nWHY: {}\nCATEGORY: {} | EFFORT: {} | RISK: {}{}\n"
    "Follow the project's own rules files and existing conventions — match the surrounding code rather than importing a "
    "different style.\n\nWork on a NEW git branch, never directly on main: if you are not already on a task branch, create "
    "one before your first edit. Do not commit or push unless the work is complete and verified.\n\nVERIFY before you claim "
    "completion: run the project's typecheck/build/tests and report the actual output. If you have no shell tool of your "
    "own, run them through QIR's run_system_command tool (the user approves each command); never claim a check passed that "
    "you could not run. If something fails, say so plainly with the error rather than describing the change as done. "
    "Finish with a short summary of what changed, what you verified, and anything you deliberately left out.";

constexpr std::string_view FOCUS_BLOCK = "\nThe user specifically wants you to focus on: {}\n";
constexpr std::string_view FARM_PROMPT =
    "You are a staff engineer doing a first pass on a codebase you have just been given. Below is a factual survey of it. "
    "Decide what is genuinely worth working on next.\n"
    "{}\n"
    "Rank by real value to the project, not by how easy it is to describe. Prefer concrete, verifiable work — a bug with a "
    "reproduction, a missing test for risky code, a stated inconsistency — over vague advice like \"improve documentation\" "
    "or \"add more tests\". If the recent commits or uncommitted changes suggest work already in progress, say so rather than "
    "proposing something that duplicates it.\n"
    "\n"
    "Return ONLY a JSON array, no prose, of at most 8 objects with exactly these keys:\n"
    "id: short kebab-case slug\n"
    "title: one line, imperative (\"Fix X\", not \"X is broken\")\n"
    "rationale: 1-2 sentences on WHY, citing the specific evidence from the survey\n"
    "category: one of bug|enhancement|refactor|test|docs|security|performance\n"
    "effort: one of small|medium|large\n"
    "risk: one of low|medium|high\n"
    "files: array of likely-affected paths (may be empty)\n"
    "\n"
    "If you genuinely cannot see anything worth doing from this survey, return an empty array rather than inventing filler.\n"
    "\n"
    "=== PROJECT SURVEY ===\n"
    "{}";
// Commit subjects and file names are the repository's text, so the survey reaches the engines
// fenced; it is bounded in lines already, the limit only guards against huge subjects.
constexpr std::string_view SURVEY_SOURCE = "project survey";
constexpr std::size_t SURVEY_CHARS = 100'000;

constexpr std::string_view NO_ENGINE = "No engine available — add a cloud API key in Settings, or sign in to a CLI engine.";
constexpr std::string_view NO_ANALYSIS =
    "No engine produced a readable analysis (tried: {}). Check an engine is signed in, or narrow the focus so the answer fits.";

constexpr std::array<std::string_view, 2> PANEL_CLIS = {"claude", "gemini"};
constexpr std::string_view CLI_PREFIX = "cli:";

constexpr std::array<std::string_view, 7> CATEGORIES = {"bug", "enhancement", "refactor", "test", "docs", "security", "performance"};
constexpr std::array<std::string_view, 3> EFFORTS = {"small", "medium", "large"};
constexpr std::array<std::string_view, 3> RISKS = {"low", "medium", "high"};
constexpr std::array<std::string_view, 10> TITLE_STOPWORDS = {"a", "an", "to", "in", "of", "the", "for", "and", "add", "fix"};
constexpr std::array<std::string_view, 10> LAYOUT_SKIP_NAMES = {"node_modules", ".git", "target", "dist", "build", ".next", "venv", "__pycache__", ".venv", "vendor"};

constexpr std::uint32_t SURVEY_COMMITS = 15;
constexpr std::size_t SURVEY_CHANGES = 30;
constexpr std::size_t LAYOUT_TOP_ENTRIES = 60;
constexpr std::size_t LAYOUT_SUB_ENTRIES = 20;
constexpr std::size_t TITLE_CHARS = 200;
constexpr std::size_t RATIONALE_CHARS = 600;
constexpr std::size_t MAX_FILES = 12;
constexpr std::size_t FILE_CHARS = 200;
constexpr std::size_t KEY_WORDS = 6;

bool skipped_name(std::string_view name) { return std::ranges::find(LAYOUT_SKIP_NAMES, name) != LAYOUT_SKIP_NAMES.end(); }

// The folder's entries sorted by their name's bytes; unreadable entries and an unreadable folder give fewer or none.
std::vector<std::filesystem::directory_entry> sorted_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    std::ranges::sort(entries, {}, [](const auto& entry) { return entry.path().filename().native(); });
    return entries;
}

bool is_folder(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    return std::filesystem::is_directory(entry.path(), ec);
}

std::string layout(const std::filesystem::path& folder) {
    std::string out;
    auto entries = sorted_entries(folder);
    for (std::size_t i = 0; i < std::min(entries.size(), LAYOUT_TOP_ENTRIES); ++i) {
        std::string name = unicode::lossy_utf8(entries[i].path().filename().native());
        if ((name.starts_with('.') && name != ".github") || skipped_name(name)) continue;
        bool folder_entry = is_folder(entries[i]);
        out += fmt::format("- {}{}\n", name, folder_entry ? "/" : "");
        if (!folder_entry) continue;
        auto children = sorted_entries(entries[i].path());
        for (std::size_t j = 0; j < std::min(children.size(), LAYOUT_SUB_ENTRIES); ++j) {
            std::string child = unicode::lossy_utf8(children[j].path().filename().native());
            if (child.starts_with('.') || skipped_name(child)) continue;
            out += fmt::format("    - {}{}\n", child, is_folder(children[j]) ? "/" : "");
        }
    }
    return out;
}

std::string cut_chars(std::string_view text, std::size_t chars) { return std::string(unicode::first_chars(text, chars)); }

Proposal cleaned(const Proposal& proposal) {
    Proposal out = proposal;
    out.category = normalize_choice(proposal.category, CATEGORIES, "enhancement");
    out.effort = normalize_choice(proposal.effort, EFFORTS, "medium");
    out.risk = normalize_choice(proposal.risk, RISKS, "medium");
    out.title = cut_chars(proposal.title, TITLE_CHARS);
    out.rationale = cut_chars(proposal.rationale, RATIONALE_CHARS);
    out.files.clear();
    for (std::size_t i = 0; i < std::min(proposal.files.size(), MAX_FILES); ++i) out.files.push_back(cut_chars(proposal.files[i], FILE_CHARS));
    return out;
}

// An optional list of texts: absent is empty; null, another kind or a non-text element fails.
Result<std::vector<std::string>> text_list(const json_member::Record& record, const json& object, std::string_view member) {
    auto it = object.find(member);
    if (it == object.end()) return std::vector<std::string>{};
    if (!it->is_array()) return record.wrong(member, *it, "a sequence");
    std::vector<std::string> texts;
    for (const auto& element : *it) {
        if (!element.is_string()) return record.wrong(member, element, "a sequence of strings");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

Result<Proposal> read_object(const json& object) {
    auto record = TRY(json_member::Record::of(object));
    Proposal proposal;
    proposal.id = TRY(record.text("id"));
    proposal.title = TRY(record.text("title"));
    proposal.rationale = TRY(record.text("rationale"));
    proposal.category = TRY(record.text("category"));
    proposal.effort = TRY(record.text("effort"));
    proposal.risk = TRY(record.text("risk"));
    proposal.files = TRY(text_list(record, object, "files"));
    // Present means a whole number from 0 up: null, a sign or a fraction fails.
    if (auto it = object.find("agreement"); it != object.end()) {
        bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
        if (!whole) return record.wrong("agreement", *it, "an unsigned 64-bit integer");
        proposal.agreement = it->get<std::uint64_t>();
    }
    proposal.sources = TRY(text_list(record, object, "sources"));
    return proposal;
}

}  // namespace

Result<Proposal> read_proposal(const json& value) {
    if (value.is_object()) return read_object(value);
    if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected struct Proposal", value.type_name()));
    if (value.size() > FIELDS.size()) return fail(fmt::format("invalid length {}, expected struct Proposal with at most 9 elements", value.size()));
    if (value.size() < REQUIRED_FIELDS) return fail(fmt::format("missing field `{}`", FIELDS[value.size()]));
    json object = json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(FIELDS[i])] = value[i];
    return read_object(object);
}

Ordered proposal_json(const Proposal& proposal) {
    return Ordered{{"id", proposal.id},           {"title", proposal.title},   {"rationale", proposal.rationale},
                   {"category", proposal.category}, {"effort", proposal.effort}, {"risk", proposal.risk},
                   {"files", proposal.files},     {"agreement", proposal.agreement}, {"sources", proposal.sources}};
}

std::string build_instruction(const std::string& workspace, const Proposal& proposal) {
    std::string likely = proposal.files.empty() ? std::string() : fmt::format(LIKELY_FILES, fmt::join(proposal.files, ", "));
    return fmt::format(INSTRUCTION, workspace, proposal.title, proposal.rationale, proposal.category, proposal.effort, proposal.risk, likely);
}

std::string normalize_choice(std::string_view value, std::span<const std::string_view> allowed, std::string_view fallback) {
    std::string lowered = unicode::to_lower(unicode::trim_white_space(value));
    return std::ranges::find(allowed, lowered) != allowed.end() ? lowered : std::string(fallback);
}

bool is_title_word(std::string_view word) { return std::ranges::find(TITLE_STOPWORDS, word) == TITLE_STOPWORDS.end(); }

std::string merge_key(std::string_view title) {
    std::string lowered = unicode::to_lower(title);
    std::string kept;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        std::size_t start = pos;
        auto cp = unicode::next_code_point(lowered, pos);
        if (cp && (skills::text::is_alphanumeric(*cp) || unicode::is_white_space(*cp))) kept.append(lowered, start, pos - start);
    }
    std::vector<std::string> words;
    for (auto word : skills::text::words(kept)) {
        if (words.size() == KEY_WORDS) break;
        if (is_title_word(word)) words.emplace_back(word);
    }
    return text::join(words, " ");
}

std::string survey(const std::string& folder) {
    std::string out;
    if (auto info = workspace::workspace_info(folder)) {
        out += fmt::format("Path: {}\nGit: {} (branch {}, uncommitted changes: {})\nTop-level entries: {}\n", folder, info->is_git ? "yes" : "no",
                           info->branch.empty() ? "-" : info->branch, info->has_changes, info->file_count);
    }
    if (auto files = workspace::config_files(folder)) {
        std::vector<std::string> present;
        for (const auto& file : *files)
            if (file.exists) present.push_back(file.name);
        if (!present.empty()) out += fmt::format("Rules files: {}\n", fmt::join(present, ", "));
    }
    if (auto commits = workspace::recent_commits(folder, SURVEY_COMMITS)) {
        out += "\nRecent commits:\n";
        for (std::size_t i = 0; i < std::min<std::size_t>(commits->size(), SURVEY_COMMITS); ++i) {
            std::string_view message = (*commits)[i].message;
            out += fmt::format("- {}\n", message.substr(0, message.find('\n')));
        }
    }
    if (auto changes = workspace::changed_files(folder); changes && !changes->empty()) {
        out += "\nUncommitted changes:\n";
        for (std::size_t i = 0; i < std::min(changes->size(), SURVEY_CHANGES); ++i)
            out += fmt::format("- {} {}\n", (*changes)[i].status, (*changes)[i].path);
    }
    out += fmt::format("\nTop-level layout:\n{}", layout(folder));
    return out;
}

std::string farm_prompt(std::string_view focus, std::string_view survey_text) {
    std::string_view trimmed = unicode::trim_white_space(focus);
    std::string block = trimmed.empty() ? std::string() : fmt::format(FOCUS_BLOCK, trimmed);
    return fmt::format(FARM_PROMPT, block, cloud_llm::wrap_untrusted(SURVEY_SOURCE, survey_text, SURVEY_CHARS));
}

std::vector<std::string> available_panel_engines() {
    std::vector<std::string> engines;
    for (auto provider : cloud_keys::PROVIDER_IDS)
        if (cloud_llm::has_api_key(provider)) engines.emplace_back(provider);
    for (const auto& cli : cli_llm::available_engines())
        if (std::ranges::find(PANEL_CLIS, cli) != PANEL_CLIS.end()) engines.push_back(fmt::format("{}{}", CLI_PREFIX, cli));
    return engines;
}

EngineResult run_panel_engine(shell::App& app, const std::string& engine, const std::string& prompt) {
    Result<std::string> answer = fail("");
    if (engine.starts_with(CLI_PREFIX)) {
        std::string cli = engine.substr(CLI_PREFIX.size());
        std::string conversation = fmt::format("farm-panel-{}-{}", cli, util::uuid_v4());
        answer = cli == "claude" ? cli_llm::prompt_claude_cli(app, "", prompt, conversation, "", "auto")
                                 : cli_llm::prompt_agent_cli(app, cli, prompt, conversation);
    } else {
        answer = cloud_llm::complete_once(app, engine, "", prompt);
    }
    EngineResult result{.engine = engine};
    if (!answer) return result;
    auto value = structured::extract_json(*answer);
    if (!value || !value->is_array()) return result;
    result.found_nothing = value->empty();
    for (const auto& element : *value)
        if (auto proposal = read_proposal(element)) result.proposals.push_back(std::move(*proposal));
    return result;
}

std::vector<Proposal> merge_results(const std::vector<EngineResult>& results) {
    std::vector<Proposal> merged;
    std::unordered_map<std::string, std::size_t> positions;
    for (const auto& result : results) {
        for (const auto& original : result.proposals) {
            Proposal proposal = cleaned(original);
            auto [slot, fresh] = positions.try_emplace(merge_key(proposal.title), merged.size());
            if (fresh) {
                proposal.agreement = 1;
                proposal.sources = {result.engine};
                merged.push_back(std::move(proposal));
                continue;
            }
            Proposal& kept = merged[slot->second];
            kept.agreement += 1;
            kept.sources.push_back(result.engine);
            if (proposal.rationale.size() > kept.rationale.size()) kept.rationale = std::move(proposal.rationale);
            for (auto& file : proposal.files)
                if (std::ranges::find(kept.files, file) == kept.files.end()) kept.files.push_back(std::move(file));
        }
    }
    std::ranges::stable_sort(merged, std::greater{}, &Proposal::agreement);
    for (std::size_t i = 0; i < merged.size(); ++i) {
        merged[i].id = fmt::format("proposal-{}", i);
        if (merged[i].files.size() > MAX_FILES) merged[i].files.resize(MAX_FILES);
    }
    return merged;
}

Result<std::vector<Proposal>> analyze(shell::App& app, const std::string& workspace, const std::optional<std::string>& focus, bool panel) {
    std::error_code ec;
    if (!std::filesystem::is_directory(workspace, ec)) return fail(fmt::format(NOT_A_DIRECTORY, workspace));
    std::string prompt = farm_prompt(focus.value_or(""), survey(workspace));
    auto available = available_panel_engines();
    if (available.empty()) return fail(std::string(NO_ENGINE));
    std::vector<std::string> chosen;
    if (panel && available.size() >= 2) {
        chosen = available;
    } else {
        auto hosted = std::ranges::find_if(available, [](const std::string& id) { return !id.starts_with(CLI_PREFIX); });
        chosen = {hosted != available.end() ? *hosted : available.front()};
    }
    // All engines at once; the answers are read back in panel order whenever they finish.
    std::vector<std::future<EngineResult>> running;
    for (const auto& engine : chosen) {
        auto task = std::make_shared<std::packaged_task<EngineResult()>>([&app, engine, &prompt] { return run_panel_engine(app, engine, prompt); });
        running.push_back(task->get_future());
        rt::spawn([task] { (*task)(); });
    }
    std::vector<EngineResult> results;
    bool any = false;
    bool found_nothing = false;
    for (std::size_t i = 0; i < running.size(); ++i) {
        EngineResult result{.engine = chosen[i]};
        try {
            result = running[i].get();
        } catch (...) {
            // An engine that broke contributes nothing, as one that failed does.
        }
        any = any || !result.proposals.empty();
        found_nothing = found_nothing || result.found_nothing;
        results.push_back(std::move(result));
    }
    // An engine that looked and found nothing worth doing is an answer, not a failure.
    if (!any && found_nothing) return std::vector<Proposal>{};
    if (!any) return fail(fmt::format(NO_ANALYSIS, fmt::join(chosen, ", ")));
    return merge_results(results);
}

Result<std::string> build(shell::App& app, const std::string& workspace, const Proposal& proposal, const std::optional<std::string>& engine) {
    std::error_code ec;
    if (!std::filesystem::is_directory(workspace, ec)) return fail(fmt::format(NOT_A_DIRECTORY, workspace));
    // Only a folder the owner registered: paths as stored, not normalised.
    auto registered = workspace_list::registered_paths(settings::get_string(app, "qir_workspaces"));
    if (std::find(registered.begin(), registered.end(), workspace) == registered.end()) return fail(fmt::format(NOT_REGISTERED, workspace));
    return tasks::create_task(app, tasks::NewTask{.title = fmt::format(TASK_TITLE, proposal.title),
                                                  .prompt = build_instruction(workspace, proposal),
                                                  .task_type = std::string(TASK_TYPE),
                                                  .workspace = tasks::TaskWorkspace{workspace, std::nullopt},
                                                  .engine = engine,
                                                  .unattended = false});
}

}  // namespace qir::ai_farm
