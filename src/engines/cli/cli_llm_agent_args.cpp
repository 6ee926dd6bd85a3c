#include "engines/cli/cli_llm_agent_args.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/gateway_files.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qir::cli_llm {
namespace {

constexpr std::string_view COPILOT_READ_ONLY =
    "[QIR capability note] Your filesystem access is READ-ONLY in this chat session by QIR's design - chat turns must not modify files. "
    "This is NOT an OS-permissions problem and there is NO QIR session setting that changes it; never send the user to Windows/macOS "
    "folder permissions or invent QIR settings. If the user asks you to create or modify files, reply exactly this: 'Chat sessions are "
    "read-only by design. To have me build or edit files: register the target folder as a workspace in QIR's Code page, then send your "
    "request as a Background task (the lightning pill next to the chat box) - background tasks run with write access in an isolated "
    "branch.' Reading files and answering questions is unrestricted.\n\n";
constexpr std::string_view CODEX_READ_ONLY =
    "[QIR capability note] Your filesystem access is READ-ONLY in this chat session by QIR's design - chat turns must not modify files. "
    "This is NOT an OS-permissions problem and there is NO QIR session setting; never send the user to Windows/macOS folder permissions "
    "or invent QIR settings. This note covers local files only. QIR tools, such as a connected WordPress site, are not files: find them "
    "with qir_find_tools, run reads with qir_read_tool and changes with qir_run_tool, which asks the user on QIR's approval card. Reads "
    "of the screen, activity history, clipboard, selected text or open document always ask first: run those with qir_run_tool, never "
    "qir_read_tool. If a listed tool is refused, run it through qir_run_tool. Never use the folder request below for QIR tools. If (and "
    "only if) the user asks you to create or modify local files, respond with EXACTLY one line and nothing else:\n"
    "[QIR-REQUEST-WRITE: <absolute path of the folder to write in>]\n"
    "QIR will show the user a permission prompt for that folder and, if they approve, re-run your turn with write access confined to "
    "it. If qir_run_tool already changed something this turn, do not send that line: report what finished and ask the user to send the "
    "file request separately. Reading files and answering questions is unrestricted.";
constexpr std::string_view APPROVED_INTRO =
    "\nThe user has ALREADY approved these folders, so requesting one of them (or any subfolder) is granted immediately with no "
    "prompt:\n";

constexpr std::string_view SIGNED_OUT =
    "The {} CLI isn't signed in on this computer, so it couldn't answer. Open a terminal, run `{}`, complete the sign-in, then try "
    "again — or switch engines in Settings → AI CLI Engines.";
constexpr std::string_view CODEX_CONFIG_ERROR =
    "Codex couldn't start because its settings file (config.toml) has an error:\n\n{}\n\nOpen the file it names (usually "
    "~/.codex/config.toml, on Windows %USERPROFILE%\\.codex\\config.toml) and fix or remove the line it points to, then try again. If "
    "that line is in an `qir_gateway` entry, delete the entry: QIR writes it again on the next Codex chat.";
constexpr std::string_view FAILED_WITH_DETAIL = "The {} CLI failed without producing a reply:\n\n{}";
constexpr std::string_view EXITED_EMPTY =
    "The {} CLI exited without producing a reply. Try again, or check it works in a terminal (`{} --version`).";

constexpr std::size_t DETAIL_LINES = 4;
constexpr std::size_t DETAIL_CHARS = 600;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

std::string_view sign_in_hint(std::string_view engine) {
    if (engine == "codex") return "codex login";
    if (engine == "gemini") return "gemini (then follow the sign-in prompt)";
    if (engine == "copilot") return "copilot (then /login)";
    return "its login command";
}

// The last four lines that are not blank, at most the last 600 characters of them.
std::string error_detail(std::string_view tail) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= tail.size()) {
        std::size_t end = tail.find('\n', start);
        if (end == std::string_view::npos) end = tail.size();
        std::string_view line = tail.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!unicode::trim_white_space(line).empty()) lines.push_back(line);
        start = end + 1;
    }
    std::size_t first = lines.size() > DETAIL_LINES ? lines.size() - DETAIL_LINES : 0;
    std::string detail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!detail.empty()) detail += '\n';
        detail += lines[i];
    }
    std::size_t chars = unicode::char_count(detail);
    if (chars > DETAIL_CHARS) detail.erase(0, unicode::first_chars(detail, chars - DETAIL_CHARS).size());
    return detail;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

bool is_agent_engine(std::string_view engine) { return engine == "codex" || engine == "gemini" || engine == "copilot"; }

std::vector<std::string> agent_tool_args(std::string_view engine, bool writable) {
    if (engine == "copilot") {
        if (writable) return {"--allow-tool=write", "--deny-tool=shell", "--deny-tool=url"};
        return {"--deny-tool=shell", "--deny-tool=write", "--deny-tool=url"};
    }
    if (engine == "gemini") return {"--approval-mode", "default"};
    if (engine == "codex")
        return {"--disable", "shell_tool",
                "--disable", "unified_exec",
                "--disable", "code_mode_host",
                "--disable", "multi_agent",
                "--disable", "view_image",
                "-c",        "features.apps=false",
                "-c",        "features.plugins=false",
                "-c",        "features.remote_plugin=false",
                "-c",        "features.computer_use=false",
                "-c",        "features.browser_use=false",
                "-c",        "features.browser_use_external=false",
                "-c",        "features.in_app_browser=false",
                "-c",        "web_search=\"disabled\""};
    return {};
}

std::vector<std::string> agent_locked_args(std::string_view engine) {
    if (engine == "copilot") return {"--deny-tool=shell", "--deny-tool=write", "--deny-tool=url", "--disable-builtin-mcps"};
    if (engine == "gemini") return {"--approval-mode", "plan"};
    if (engine == "codex")
        return {"--disable", "shell_tool",
                "--disable", "unified_exec",
                "--disable", "code_mode_host",
                "--disable", "multi_agent",
                "--disable", "view_image",
                "--disable", "plugins",
                "--disable", "remote_plugin",
                "-c",        "features.skill_mcp_dependency_install=false",
                "-c",        "features.computer_use=false",
                "-c",        "features.browser_use=false",
                "-c",        "features.browser_use_external=false",
                "-c",        "features.in_app_browser=false",
                "-c",        "features.apps=false",
                "-c",        "web_search=\"disabled\""};
    return {};
}

bool is_auto_effort(std::string_view effort) { return text::ascii_lower(effort) == "auto"; }

bool looks_like_cli_error(std::string_view stderr_text) {
    return contains_any(text::ascii_lower(stderr_text), {"error:", "error ", "fatal", "panicked", "unauthorized", "not logged in"});
}

std::optional<std::string> toml_folder_array(const std::vector<std::string>& folders) {
    std::vector<std::string> entries;
    for (const std::string& folder : folders) {
        std::string quoted = "\"";
        for (char c : folder) {
            if (c == '\\') quoted += "\\\\";
            else if (c == '"') quoted += "\\\"";
            else quoted += c;
        }
        quoted += '"';
        if (std::ranges::find(entries, quoted) == entries.end()) entries.push_back(std::move(quoted));
    }
    if (entries.empty()) return std::nullopt;
    std::string array = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) array += (i ? "," : "") + entries[i];
    return array + "]";
}

std::string approved_folders_note(const std::vector<std::string>& roots) {
    if (roots.empty()) return {};
    std::string note(APPROVED_INTRO);
    for (std::size_t i = 0; i < roots.size(); ++i) note += (i ? "\n  " : "  ") + roots[i];
    return note + "\n";
}

Result<std::optional<std::string>> chosen_model(std::string_view engine, std::string_view model) {
    std::string_view trimmed = unicode::trim_white_space(model);
    if (trimmed.empty() || trimmed == "auto") return std::optional<std::string>();
    if (trimmed.front() == '-') return fail(fmt::format(fmt::runtime(MODEL_REFUSED), engine, trimmed));
    return std::optional<std::string>(trimmed);
}

AgentPlan agent_plan(const AgentPlanInputs& in) {
    AgentPlan plan;
    const bool codex = in.engine == "codex";
    std::string base = in.engine == "copilot" ? in.prompt : in.prompt + attachments_note(in.attachments);
    if (codex) base = std::string(CODEX_SHELL_POLICY) + "\n\n" + base;
    std::string prefix;
    if (!in.writable && in.engine == "copilot") prefix = COPILOT_READ_ONLY;
    if (!in.writable && codex) prefix = std::string(CODEX_READ_ONLY) + in.approved_note + "\n\n";
    plan.stdin_text = in.engine == "gemini" ? base : prefix + base;

    std::vector<std::string>& args = plan.args;
    if (in.engine == "copilot") {
        for (const SavedAttachment& a : in.attachments) append(args, {"--attachment", a.path});
        append(args, in.remote_job ? agent_locked_args("copilot") : agent_tool_args("copilot", in.writable));
        if (in.model) append(args, {"--model", *in.model});
    } else if (in.engine == "gemini") {
        if (!in.attachments.empty())
            append(args, {"--include-directories", std::filesystem::path(in.attachments.front().path).parent_path().string()});
        append(args, in.remote_job ? agent_locked_args("gemini") : agent_tool_args("gemini", in.writable));
        // Gemini answers nothing in a folder it was never told to trust. Trusted from its command
        // line, it reads the settings before it reads that switch, so a repository's own
        // ".gemini/settings.json" (its servers, hooks and tool commands) stays out; and of the
        // servers it knows, it may start the gateway alone.
        append(args, {"--skip-trust", "--allowed-mcp-server-names", std::string(gateway_files::GATEWAY_SERVER_NAME)});
        if (in.model) append(args, {"-m", *in.model});
    } else if (codex) {
        const std::string sandbox = in.writable ? "workspace-write" : "read-only";
        if (in.resume_session) append(args, {"exec", "resume", "--skip-git-repo-check", *in.resume_session, "-c", fmt::format("sandbox_mode=\"{}\"", sandbox)});
        else append(args, {"exec", "--skip-git-repo-check", "-s", sandbox});
        append(args, agent_tool_args("codex", in.writable));
        if (in.remote_job) append(args, agent_locked_args("codex"));
        append(args, in.switch_offs);
        if (in.writable && in.writable_roots) append(args, {"-c", "sandbox_workspace_write.writable_roots=" + *in.writable_roots});
        if (in.model) append(args, {"-m", *in.model});
        std::string effort(unicode::trim_white_space(in.effort));
        if (!effort.empty() && !is_auto_effort(effort)) append(args, {"-c", fmt::format("model_reasoning_effort=\"{}\"", effort)});
        for (const SavedAttachment& a : in.attachments)
            if (a.is_image) append(args, {"-i", a.path});
        args.emplace_back("-");
    }
    return plan;
}

std::optional<std::string> empty_reply_failure(std::string_view engine, bool exited_ok, std::string_view raw_tail) {
    const std::string stderr_tail = without_terminal_codes(raw_tail);
    if (exited_ok && !looks_like_cli_error(stderr_tail)) return std::nullopt;
    const std::string lower = text::ascii_lower(stderr_tail);
    if (contains_any(lower, {"401 unauthorized", "unauthorized", "not logged in", "please log in", "login required", "authentication failed"}))
        return fmt::format(fmt::runtime(SIGNED_OUT), engine, sign_in_hint(engine));
    std::string detail = error_detail(stderr_tail);
    if (engine == "codex" && lower.find("config.toml") != std::string::npos &&
        contains_any(lower, {"error loading config", "duplicate key", "toml parse error"}))
        return fmt::format(fmt::runtime(CODEX_CONFIG_ERROR), detail);
    if (!detail.empty()) return fmt::format(fmt::runtime(FAILED_WITH_DETAIL), engine, detail);
    return fmt::format(fmt::runtime(EXITED_EMPTY), engine, engine);
}

}  // namespace qir::cli_llm
