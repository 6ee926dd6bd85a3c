#include "kestrum/project_commands/command_reader.hpp"

#include "core/unicode.hpp"
#include "kestrum/repo/workspace_reads.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <set>

namespace qir::kestrum::project_commands {
namespace {

constexpr const char* APPEARS_TWICE = "`{}:` appears twice";
constexpr const char* NOT_A_BLOCK = "`{}:` must be a block of `name: value` lines";
constexpr const char* TABS = "tabs are not allowed in indentation";
constexpr const char* INCONSISTENT = "inconsistent indentation";
constexpr const char* EXPECTED_KEY_VALUE = "expected `key: value`";
constexpr const char* EXPECTED_NAME_COMMAND = "expected `name: command`";
constexpr const char* LISTED_TWICE = "`{}` is listed twice";
constexpr const char* TESTS_NOT_MAP = "`tests:` must be a block map of `name: command`";
constexpr const char* TEST_COMMANDS_NOT_BLOCK = "`test_commands:` must be a block list or map";
constexpr const char* LOCAL_DEV_NOT_BLOCK = "`local_dev:` must be a block";
constexpr const char* INCONSISTENT_LIST = "inconsistent list indentation";
constexpr const char* NESTED_BLOCK = "expected a command (text), found a nested block";
constexpr const char* YAML_FORM = "this YAML form (flow collection, anchor, alias or tag) is not supported for commands";
constexpr const char* AMBIGUOUS_PLAIN = "a ':' or ' #' inside an unquoted command is ambiguous YAML; quote the command";
constexpr const char* COMMENT_INSIDE = "a comment inside a multi-line command is ambiguous YAML";
constexpr const char* BLOCK_HEADER = "only |, |-, |+, >, >- and >+ block headers are supported";
constexpr const char* BLOCK_LESS_INDENTED = "a block command line is indented less than its first line";
constexpr const char* FOLDED_MORE_INDENTED = "more-indented lines in a folded (>) command are not supported; use |";
constexpr const char* BAD_ESCAPE = "the escape \\{} is not supported in a command";
constexpr const char* TEXT_AFTER_QUOTE = "unexpected text after a quoted command";
constexpr const char* QUOTE_WRONG_INDENT = "a quoted command continues at the wrong indentation";
constexpr const char* QUOTE_NEVER_CLOSED = "a quoted command is never closed";
constexpr const char* TOO_MANY = "{} commands; at most {} are supported";
constexpr const char* TOO_LONG = "`{}` is longer than {} characters";
constexpr const char* INVISIBLE = "`{}` contains a control or invisible character, so it can't be shown for approval";

// Ends the reading at once; caught in parse_commands.
struct Fault {
    std::string message;
};
[[noreturn]] void fault_at(std::size_t line_number, std::string text) { throw Fault{fmt::format("line {}: {}", line_number, text)}; }

struct Line {
    std::size_t number = 0;
    std::string_view raw;
    std::size_t indent = 0;
    bool tab = false;
    std::string_view content = {};

    bool blank() const { return content.empty(); }
    bool comment() const { return content.starts_with('#'); }
    bool is_content() const { return !blank() && !comment(); }
    bool item() const { return content == "-" || content.starts_with("- "); }
};

std::string_view without_comment(std::string_view value) {
    for (std::size_t at = 0; at < value.size(); ++at)
        if (value[at] == '#' && (at == 0 || value[at - 1] == ' ' || value[at - 1] == '\t')) return unicode::trim_end_white_space(value.substr(0, at));
    return value;
}

struct CommandKey {
    std::string_view key;
    std::string_view value;
};

std::optional<CommandKey> command_key(std::string_view content) {
    std::size_t colon = 0;
    for (; colon < content.size(); ++colon)
        if (content[colon] == ':' && (colon + 1 == content.size() || content[colon + 1] == ' ')) break;
    if (colon >= content.size()) return std::nullopt;
    std::string_view key = unicode::trim_end_white_space(content.substr(0, colon));
    if (key.empty()) return std::nullopt;
    bool ok = std::ranges::all_of(key, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    });
    if (!ok) return std::nullopt;
    return CommandKey{key, content.substr(colon + 1)};
}

bool no_commands(std::string_view value) { return value == "~" || value == "{}" || value == "null"; }

class Reader {
public:
    explicit Reader(std::string_view text) {
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        std::size_t start = 0;
        for (std::size_t number = 1;; ++number) {
            std::size_t end = text.find('\n', start);
            std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            while (raw.ends_with('\r')) raw.remove_suffix(1);
            Line line{.number = number, .raw = raw};
            while (line.indent < raw.size() && (raw[line.indent] == ' ' || raw[line.indent] == '\t')) {
                if (raw[line.indent] == '\t') line.tab = true;
                ++line.indent;
            }
            line.content = unicode::trim_end_white_space(raw.substr(line.indent));
            m_lines.push_back(line);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    std::vector<CommandEntry> read() {
        bool seen_commands = false, seen_environment = false;
        std::size_t i = 0;
        while (i < m_lines.size()) {
            const Line& line = m_lines[i];
            if (line.blank() || line.comment() || line.indent > 0 || line.content.starts_with('-')) {
                ++i;
                continue;
            }
            if (line.content == "...") break;
            auto entry = command_key(line.content);
            if (!entry) {
                ++i;
                continue;
            }
            bool is_commands = entry->key == "commands";
            if (!is_commands && entry->key != "environment") {
                i = skip_nested(i, unicode::trim_white_space(without_comment(entry->value)).empty());
                continue;
            }
            bool& seen = is_commands ? seen_commands : seen_environment;
            if (seen) fault_at(line.number, fmt::format(APPEARS_TWICE, entry->key));
            seen = true;
            std::string_view value = unicode::trim_white_space(without_comment(entry->value));
            if (no_commands(value)) {
                i = skip_nested(i, false);
                continue;
            }
            if (!value.empty()) fault_at(line.number, fmt::format(NOT_A_BLOCK, entry->key));
            i = is_commands ? read_command_map(i, 0, "commands.") : read_environment(i);
        }
        return std::move(m_commands);
    }

private:
    std::vector<Line> m_lines;
    std::vector<CommandEntry> m_commands;

    std::optional<std::size_t> next_content(std::size_t from) const {
        for (std::size_t i = from; i < m_lines.size(); ++i)
            if (m_lines[i].is_content()) return i;
        return std::nullopt;
    }

    // The line after the key at `at` and its nested block: the lines indented deeper, blank and
    // comment lines among them, and (for a key without a value) list items at its indentation.
    std::size_t skip_nested(std::size_t at, bool items_too) const {
        std::size_t indent = m_lines[at].indent;
        std::size_t i = at + 1;
        while (i < m_lines.size()) {
            const Line& line = m_lines[i];
            bool nested = line.blank() || line.comment() || line.indent > indent || (items_too && line.indent == indent && line.item());
            if (!nested) break;
            ++i;
        }
        return i;
    }

    void add(std::string key, std::optional<std::string> command) {
        if (command) m_commands.push_back(CommandEntry{std::move(key), std::move(*command)});
    }

    // The `key: value` lines of a block whose entries stand at `entry_indent`, from `first` up to
    // the first content line indented `parent` or less; `handle` reads one entry's value and
    // returns the index of the line after it.
    template <class Handle>
    std::size_t read_entries(std::size_t first, std::size_t parent, std::size_t entry_indent, const char* not_an_entry, Handle handle) {
        std::set<std::string, std::less<>> keys;
        std::size_t i = first;
        while (i < m_lines.size()) {
            const Line& line = m_lines[i];
            if (!line.is_content()) {
                ++i;
                continue;
            }
            if (line.indent <= parent) break;
            if (line.tab) fault_at(line.number, TABS);
            if (line.indent != entry_indent) fault_at(line.number, INCONSISTENT);
            auto entry = command_key(line.content);
            if (!entry) fault_at(line.number, not_an_entry);
            if (!keys.emplace(entry->key).second) fault_at(line.number, fmt::format(LISTED_TWICE, entry->key));
            i = handle(i, *entry);
        }
        return i;
    }

    // A block map of commands after the key at `at`, under the parent indentation. Returns the
    // index of the first line after the map.
    std::size_t read_command_map(std::size_t at, std::size_t parent, std::string_view prefix) {
        auto first = next_content(at + 1);
        if (!first || m_lines[*first].indent <= parent) return first.value_or(m_lines.size());
        std::size_t entry_indent = m_lines[*first].indent;
        return read_entries(*first, parent, entry_indent, EXPECTED_NAME_COMMAND, [&](std::size_t i, const CommandKey& entry) {
            auto [command, next] = read_value(i, entry.value, entry_indent);
            add(std::string(prefix) + std::string(entry.key), std::move(command));
            return next;
        });
    }

    std::size_t read_environment(std::size_t at) {
        auto first = next_content(at + 1);
        if (!first || m_lines[*first].indent == 0) return first.value_or(m_lines.size());
        std::size_t child = m_lines[*first].indent;
        return read_entries(*first, 0, child, EXPECTED_KEY_VALUE, [&](std::size_t i, const CommandKey& entry) {
            std::size_t number = m_lines[i].number;
            std::string_view value = unicode::trim_white_space(without_comment(entry.value));
            if (entry.key == "tests") {
                if (value.empty()) return read_command_map(i, child, "environment.tests.");
                if (no_commands(value)) return skip_nested(i, false);
                fault_at(number, TESTS_NOT_MAP);
            }
            if (entry.key == "test_commands") {
                if (!value.empty()) fault_at(number, TEST_COMMANDS_NOT_BLOCK);
                auto next = next_content(i + 1);
                if (next && m_lines[*next].indent >= child && m_lines[*next].item()) return read_command_list(*next, child);
                return read_command_map(i, child, "environment.test_commands.");
            }
            if (entry.key == "local_dev") {
                if (!value.empty()) fault_at(number, LOCAL_DEV_NOT_BLOCK);
                return read_local_dev(i, child);
            }
            return skip_nested(i, false);
        });
    }

    std::size_t read_command_list(std::size_t first, std::size_t child) {
        std::size_t list_indent = m_lines[first].indent;
        std::size_t position = 0;
        std::size_t i = first;
        while (i < m_lines.size()) {
            const Line& line = m_lines[i];
            if (!line.is_content()) {
                ++i;
                continue;
            }
            if (line.indent < child || line.indent < list_indent || (line.indent == list_indent && !line.item())) break;
            if (line.tab) fault_at(line.number, TABS);
            if (line.indent != list_indent || !line.item()) fault_at(line.number, INCONSISTENT_LIST);
            auto [command, next] = read_value(i, line.content.substr(1), list_indent);
            add(fmt::format("environment.test_commands[{}]", position++), std::move(command));
            i = next;
        }
        return i;
    }

    std::size_t read_local_dev(std::size_t at, std::size_t child) {
        auto first = next_content(at + 1);
        if (!first || m_lines[*first].indent <= child) return at + 1;
        std::size_t inner = m_lines[*first].indent;
        return read_entries(*first, child, inner, EXPECTED_KEY_VALUE, [&](std::size_t i, const CommandKey& entry) {
            if (entry.key != "start_command") return skip_nested(i, false);
            auto [command, next] = read_value(i, entry.value, inner);
            add("environment.local_dev.start_command", std::move(command));
            return next;
        });
    }

    // One command value on the line `at`, under the parent indentation: the command (none for
    // an empty or null value) and the index of the first line after what it consumed.
    std::pair<std::optional<std::string>, std::size_t> read_value(std::size_t at, std::string_view value_text, std::size_t parent) {
        std::size_t number = m_lines[at].number;
        std::string_view value = unicode::trim_white_space(value_text);
        if (value.empty() || value.starts_with('#')) {
            auto next = next_content(at + 1);
            if (next && m_lines[*next].indent > parent) fault_at(number, NESTED_BLOCK);
            return {std::nullopt, at + 1};
        }
        char first = value.front();
        if (std::string_view("!%&*@[`{").find(first) != std::string_view::npos) fault_at(number, YAML_FORM);
        if (first == '|' || first == '>') return read_block(at, value, parent);
        if (first == '"' || first == '\'') return read_quoted(at, value, parent);
        return read_plain(at, value, parent);
    }

    static std::string_view plain_piece(std::size_t number, std::string_view text) {
        std::string_view clean = without_comment(text);
        if (clean.find(": ") != std::string_view::npos || clean.find(" #") != std::string_view::npos || clean.ends_with(':'))
            fault_at(number, AMBIGUOUS_PLAIN);
        return clean;
    }

    std::pair<std::optional<std::string>, std::size_t> read_plain(std::size_t at, std::string_view value, std::size_t parent) {
        std::string joined(plain_piece(m_lines[at].number, value));
        std::size_t i = at + 1;
        std::size_t blanks = 0;
        std::size_t end = i;
        for (; i < m_lines.size(); ++i) {
            const Line& line = m_lines[i];
            if (line.blank()) {
                ++blanks;
                continue;
            }
            if (line.indent <= parent) break;
            if (line.tab) fault_at(line.number, TABS);
            if (line.comment()) fault_at(line.number, COMMENT_INSIDE);
            joined.append(blanks ? blanks : 1, blanks ? '\n' : ' ');
            blanks = 0;
            joined.append(plain_piece(line.number, line.content));
            end = i + 1;
        }
        if (joined == "null" || joined == "Null" || joined == "NULL" || joined == "~") return {std::nullopt, end};
        return {std::move(joined), end};
    }

    std::pair<std::optional<std::string>, std::size_t> read_block(std::size_t at, std::string_view value, std::size_t parent) {
        std::string_view header = without_comment(value);
        static constexpr std::string_view HEADERS[] = {"|", "|-", "|+", ">", ">-", ">+"};
        if (std::ranges::find(HEADERS, header) == std::end(HEADERS)) fault_at(m_lines[at].number, BLOCK_HEADER);
        bool folded = header.front() == '>';
        std::optional<std::size_t> indent;
        std::vector<std::optional<std::string_view>> pieces;  // none for a blank line
        std::size_t i = at + 1;
        std::size_t end = i;
        for (; i < m_lines.size(); ++i) {
            const Line& line = m_lines[i];
            if (line.blank()) {
                pieces.emplace_back(std::nullopt);
                continue;
            }
            if (line.indent <= parent) break;
            if (line.tab) fault_at(line.number, TABS);
            if (!indent) indent = line.indent;
            if (line.indent < *indent) fault_at(line.number, BLOCK_LESS_INDENTED);
            if (folded && line.indent > *indent) fault_at(line.number, FOLDED_MORE_INDENTED);
            pieces.emplace_back(line.raw.substr(*indent));
            end = i + 1;
        }
        while (!pieces.empty() && !pieces.back()) pieces.pop_back();
        std::string out;
        if (!folded) {
            for (std::size_t n = 0; n < pieces.size(); ++n) {
                if (n > 0) out.push_back('\n');
                if (pieces[n]) out.append(*pieces[n]);
            }
        } else {
            std::size_t blanks = 0;
            bool any = false;
            for (const auto& piece : pieces) {
                if (!piece) {
                    ++blanks;
                    continue;
                }
                if (any || blanks) out.append(blanks ? blanks : 1, blanks ? '\n' : ' ');
                blanks = 0;
                any = true;
                out.append(*piece);
            }
        }
        if (unicode::trim_white_space(out).empty()) return {std::nullopt, end};
        return {std::move(out), end};
    }

    std::pair<std::optional<std::string>, std::size_t> read_quoted(std::size_t at, std::string_view value, std::size_t parent) {
        const std::size_t start_number = m_lines[at].number;
        const char quote = value.front();
        std::string out;
        std::size_t kept = 0;  // the length of `out` up to its last escape: trailing spaces that an escape wrote stay
        // The rest of the raw line: an escaped space at its end is part of the command.
        const std::string_view raw = m_lines[at].raw;
        std::string_view rest(value.data() + 1, static_cast<std::size_t>(raw.data() + raw.size() - (value.data() + 1)));
        std::size_t current = at;
        for (;;) {
            std::size_t number = m_lines[current].number;
            bool joined_by_backslash = false;
            std::size_t pos = 0;
            for (; pos < rest.size(); ++pos) {
                char c = rest[pos];
                if (quote == '\'' && c == '\'') {
                    if (pos + 1 < rest.size() && rest[pos + 1] == '\'') {
                        out.push_back('\'');
                        ++pos;
                        continue;
                    }
                    break;
                }
                if (quote == '"' && c == '"') break;
                if (quote == '"' && c == '\\') {
                    if (pos + 1 == rest.size()) {
                        joined_by_backslash = true;
                        break;
                    }
                    char escaped = rest[++pos];
                    switch (escaped) {
                        case ' ': case '"': case '/': case '\\': out.push_back(escaped); break;
                        case 'n': out.push_back('\n'); break;
                        case 't': out.push_back('\t'); break;
                        default: {
                            std::size_t length = unicode::decode_at(rest, pos).length;
                            fault_at(number, fmt::format(BAD_ESCAPE, rest.substr(pos, length)));
                        }
                    }
                    kept = out.size();
                    continue;
                }
                out.push_back(c);
            }
            if (!joined_by_backslash && pos < rest.size()) {
                std::string_view after = unicode::trim_white_space(rest.substr(pos + 1));
                if (!after.empty() && !after.starts_with('#')) fault_at(number, TEXT_AFTER_QUOTE);
                if (unicode::trim_white_space(out).empty()) return {std::nullopt, current + 1};
                return {std::move(out), current + 1};
            }
            if (!joined_by_backslash)
                while (out.size() > kept && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
            std::size_t blanks = 0;
            std::size_t next = current + 1;
            while (next < m_lines.size() && m_lines[next].blank()) {
                ++blanks;
                ++next;
            }
            if (next >= m_lines.size()) fault_at(start_number, QUOTE_NEVER_CLOSED);
            const Line& line = m_lines[next];
            if (line.indent <= parent || line.tab) fault_at(line.number, QUOTE_WRONG_INDENT);
            if (!joined_by_backslash) out.append(blanks ? blanks : 1, blanks ? '\n' : ' ');
            current = next;
            rest = line.raw.substr(line.indent);
        }
    }
};

}  // namespace

Result<std::vector<CommandEntry>> parse_commands(std::string_view text) {
    std::vector<CommandEntry> commands;
    try {
        commands = Reader(text).read();
    } catch (const Fault& f) {
        return fail(f.message);
    }
    if (commands.size() > MAX_COMMANDS) return fail(fmt::format(TOO_MANY, commands.size(), MAX_COMMANDS));
    for (const CommandEntry& entry : commands) {
        if (unicode::char_count(entry.command) > MAX_COMMAND_CHARS) return fail(fmt::format(TOO_LONG, entry.key, MAX_COMMAND_CHARS));
        std::string_view rest = entry.command;
        for (;;) {
            std::size_t end = rest.find('\n');
            if (!is_visible_text(rest.substr(0, end))) return fail(fmt::format(INVISIBLE, entry.key));
            if (end == std::string_view::npos) break;
            rest = rest.substr(end + 1);
        }
    }
    return commands;
}

WorkspaceCommands read_folder_commands(const std::filesystem::path& folder) {
    WorkspaceCommands read{WorkspaceCommands::Outcome::Missing, folder};
    auto text = repo::read_in_repo(folder, ".torvan/project.yml");
    if (text && !*text) return read;
    read.outcome = WorkspaceCommands::Outcome::Unreadable;
    if (!text) {
        read.message = text.error().message;
        return read;
    }
    auto commands = parse_commands(**text);
    if (!commands) {
        read.message = commands.error();
        return read;
    }
    read.outcome = WorkspaceCommands::Outcome::Read;
    read.commands = std::move(*commands);
    return read;
}

Result<WorkspaceCommands> read_workspace_commands(std::string_view workspace, const std::vector<std::string>& roots) {
    auto folder = repo::resolve_workspace(workspace, roots);
    if (!folder) return fail(folder.error().message);
    return read_folder_commands(*folder);
}

}  // namespace qir::kestrum::project_commands
