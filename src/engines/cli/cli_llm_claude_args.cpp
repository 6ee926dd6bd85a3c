#include "engines/cli/cli_llm_claude_args.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace qir::cli_llm {
namespace {

constexpr std::array<std::string_view, 3> REFUSED_OPTIONS{"--dangerously-skip-permissions", "--allow-dangerously-skip-permissions",
                                                          "--permission-prompt-tool"};

enum class Kind { Flag, Value, ToolList, PathList };
struct VettedOption {
    std::string_view name;
    Kind kind;
};
constexpr std::array<VettedOption, 17> VETTED_OPTIONS{{
    {"--print", Kind::Flag},
    {"--verbose", Kind::Flag},
    {"--strict-mcp-config", Kind::Flag},
    {"--restricted", Kind::Flag},
    {"--output-format", Kind::Value},
    {"--permission-mode", Kind::Value},
    {"--permission-prompts", Kind::Value},
    {"--resume", Kind::Value},
    {"--system-prompt", Kind::Value},
    {"--system-prompt-file", Kind::Value},
    {"--model", Kind::Value},
    {"--effort", Kind::Value},
    {"--tools", Kind::ToolList},
    {"--disallowedTools", Kind::ToolList},
    {"--allowedTools", Kind::ToolList},
    {"--mcp-config", Kind::PathList},
    {"--add-dir", Kind::PathList},
}};

constexpr std::string_view UPDATE_HINT = "Needs Claude Code {} or newer; this computer has {}.{}.{}. Run `claude update`.";

template <class List>
bool contains(const List& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

bool starts_option(const std::string& arg) { return !arg.empty() && arg.front() == '-'; }

// Tool lists split at commas and spaces; pieces trimmed, empty ones dropped.
void split_tools(const std::string& arg, std::vector<std::string>& out) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= arg.size(); ++i) {
        if (i < arg.size() && arg[i] != ',' && arg[i] != ' ') continue;
        std::string_view piece = unicode::trim_white_space(std::string_view(arg).substr(start, i - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
}

std::optional<std::uint64_t> read_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_word(std::string_view word) {
    std::size_t first = word.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = word.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = read_number(word.substr(0, first));
    auto minor = read_number(word.substr(first + 1, second - first - 1));
    std::string_view third = word.substr(second + 1);
    if (std::size_t fourth = third.find('.'); fourth != std::string_view::npos) third = third.substr(0, fourth);
    std::size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    if (!major || !minor || digits == 0) return std::nullopt;
    auto patch = read_number(third.substr(0, digits));
    if (!patch) return std::nullopt;
    return std::tuple{*major, *minor, *patch};
}

}  // namespace

std::vector<std::string_view> claude_tool_allowlist(bool writable) {
    std::vector<std::string_view> tools(CLAUDE_READ_TOOLS.begin(), CLAUDE_READ_TOOLS.end());
    if (writable) tools.insert(tools.end(), CLAUDE_EDIT_TOOLS.begin(), CLAUDE_EDIT_TOOLS.end());
    return tools;
}

bool claude_tool_allowed(bool writable, std::string_view tool) {
    return contains(claude_tool_allowlist(writable), tool) || contains(CLAUDE_META_TOOLS, tool) || tool.starts_with(GATEWAY_TOOL_PREFIX);
}

std::vector<std::string> claude_args(const ClaudeArgsInput& in) {
    std::vector<std::string> args{"--print", "--output-format", "stream-json", "--verbose"};
    args.insert(args.end(), {"--tools", qir::text::join(claude_tool_allowlist(in.writable), ",")});
    std::vector<std::string_view> denied(CLAUDE_DENIED_TOOLS.begin(), CLAUDE_DENIED_TOOLS.end());
    if (!in.writable) denied.insert(denied.end(), CLAUDE_READ_ONLY_DENIED_TOOLS.begin(), CLAUDE_READ_ONLY_DENIED_TOOLS.end());
    args.insert(args.end(), {"--disallowedTools", qir::text::join(denied, ",")});
    args.insert(args.end(), {"--allowedTools", qir::text::join(CLAUDE_READ_TOOLS, ",") + "," + std::string(GATEWAY_PREAPPROVAL)});
    args.insert(args.end(), {"--permission-mode", in.writable ? "acceptEdits" : "dontAsk"});
    args.insert(args.end(), {"--permission-prompts", "none", "--restricted", "--strict-mcp-config"});
    if (!in.writable) {
        std::vector<std::string> folders;
        for (const std::string& folder : in.extra_folders)
            if (!folder.empty() && folder.front() != '-') folders.push_back(folder);
        if (!folders.empty()) {
            args.emplace_back("--add-dir");
            args.insert(args.end(), folders.begin(), folders.end());
        }
    }
    if (in.mcp_config) args.insert(args.end(), {"--mcp-config", *in.mcp_config});
    if (in.resume_session) {
        args.insert(args.end(), {"--resume", *in.resume_session});
    } else if (in.system_prompt) {
        const auto& [option, text] = *in.system_prompt;
        args.push_back(option);
        // A leading blank keeps a prompt that starts with "-" from reading as an option.
        args.push_back(text.starts_with('-') ? " " + text : text);
    }
    std::string_view model = unicode::trim_white_space(in.model);
    if (!model.empty() && model != "auto" && model != "default") {
        bool alias = model == "opusplan" || model == "opus" || model == "haiku" || model == "sonnet";
        args.insert(args.end(), {"--model", alias ? std::string(model) : in.model});
    }
    std::string_view effort = unicode::trim_white_space(in.effort);
    bool auto_effort = qir::text::equal_ignoring_ascii_case(in.effort, "auto");
    if (!effort.empty() && !auto_effort) args.insert(args.end(), {"--effort", std::string(effort)});
    return args;
}

std::optional<std::string> vet_claude_args(const std::vector<std::string>& args) {
    std::map<std::string_view, std::vector<std::string>> options;
    for (std::size_t i = 0; i < args.size();) {
        const std::string& arg = args[i];
        for (std::string_view refused : REFUSED_OPTIONS)
            if (arg == refused || (arg.starts_with(refused) && arg.size() > refused.size() && arg[refused.size()] == '='))
                return fmt::format("refusing to start the Claude CLI with {}", arg);
        auto vetted = std::ranges::find(VETTED_OPTIONS, std::string_view(arg), &VettedOption::name);
        if (vetted == VETTED_OPTIONS.end()) {
            if (starts_option(arg)) return fmt::format("refusing to start the Claude CLI with unvetted option {}", arg);
            return fmt::format("refusing to start the Claude CLI with a positional argument ({})", unicode::first_chars(arg, 40));
        }
        if (options.contains(vetted->name)) return fmt::format("refusing to start the Claude CLI with {} given twice", arg);
        std::vector<std::string> values;
        ++i;
        switch (vetted->kind) {
        case Kind::Flag:
            break;
        case Kind::Value:
            if (i >= args.size()) return fmt::format("{} needs a value", arg);
            if (starts_option(args[i])) return fmt::format("refusing a {} value that starts with '-'", arg);
            values.push_back(args[i++]);
            break;
        case Kind::ToolList:
        case Kind::PathList:
            for (; i < args.size() && !starts_option(args[i]); ++i) {
                if (vetted->kind == Kind::ToolList) split_tools(args[i], values);
                else values.push_back(args[i]);
            }
            if (values.empty()) return fmt::format("{} needs at least one value", arg);
            break;
        }
        options.emplace(vetted->name, std::move(values));
    }

    auto find = [&](std::string_view name) -> const std::vector<std::string>* {
        auto found = options.find(name);
        return found == options.end() ? nullptr : &found->second;
    };
    const auto* mode = find("--permission-mode");
    if (!mode) return "refusing to start the Claude CLI without --permission-mode";
    const std::string& mode_value = mode->front();
    if (mode_value != "acceptEdits" && mode_value != "dontAsk")
        return fmt::format("refusing to start the Claude CLI in permission mode {}", mode_value);
    const auto* prompts = find("--permission-prompts");
    if (!prompts || prompts->front() != "none") return "refusing to start the Claude CLI without --permission-prompts none";
    for (std::string_view flag : {"--restricted", "--strict-mcp-config"})
        if (!find(flag)) return fmt::format("refusing to start the Claude CLI without {}", flag);
    const auto* tools = find("--tools");
    if (!tools) return "refusing to start the Claude CLI without a --tools allowlist";
    for (const std::string& tool : *tools)
        if (!contains(CLAUDE_READ_TOOLS, tool) && !contains(CLAUDE_EDIT_TOOLS, tool))
            return fmt::format("refusing to start the Claude CLI with built-in tool {}", tool);
    bool edits = std::ranges::any_of(*tools, [](const std::string& tool) { return contains(CLAUDE_EDIT_TOOLS, tool); });
    if (edits) {
        if (mode_value != "acceptEdits") return "refusing to grant file edits outside acceptEdits mode";
        if (find("--add-dir")) return "refusing to widen a writable Claude CLI run beyond its working directory";
    }
    const auto* denied = find("--disallowedTools");
    if (!denied) return "refusing to start the Claude CLI without a --disallowedTools deny list";
    for (std::string_view tool : CLAUDE_DENIED_TOOLS)
        if (!contains(*denied, tool)) return fmt::format("refusing to start the Claude CLI: deny list is missing {}", tool);
    if (!edits)
        for (std::string_view tool : CLAUDE_EDIT_TOOLS)
            if (!contains(*denied, tool)) return fmt::format("refusing to start a read-only Claude CLI run: deny list is missing {}", tool);
    if (const auto* allowed = find("--allowedTools"))
        for (const std::string& tool : *allowed)
            if (!contains(CLAUDE_READ_TOOLS, tool) && tool != GATEWAY_PREAPPROVAL)
                return fmt::format("refusing to pre-approve {} for the Claude CLI", tool);
    if (const auto* configs = find("--mcp-config"); configs && configs->size() >= 2)
        return "refusing to load more than QIR's one MCP config into the Claude CLI";
    return std::nullopt;
}

std::optional<std::string> claude_update_hint(const std::optional<std::string>& minimum, const std::optional<std::string>& installed) {
    if (!minimum || !installed) return std::nullopt;
    auto wanted = parse_cli_version(*minimum);
    auto have = parse_cli_version(*installed);
    if (!wanted || !have || *have >= *wanted) return std::nullopt;
    return fmt::format(fmt::runtime(UPDATE_HINT), *minimum, std::get<0>(*have), std::get<1>(*have), std::get<2>(*have));
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_cli_version(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t blank = unicode::white_space_at(text, at);
        if (blank) {
            at += blank;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !unicode::white_space_at(text, end)) ++end;
        if (auto version = parse_word(text.substr(at, end - at))) return version;
        at = end;
    }
    return std::nullopt;
}

}  // namespace qir::cli_llm
