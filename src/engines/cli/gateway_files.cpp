#include "engines/cli/gateway_files.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/cli/mcp_host.hpp"
#include "mcp/mcp_bundled.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace qir::gateway_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view MCP_LOG = "qir_desktop_lib::mcp";
constexpr std::string_view CLI_MCP_LOG = "qir_desktop_lib::cli_mcp";

constexpr const char* CLAUDE_NO_GATEWAY =
    "[mcp] gateway unavailable — exposing NO MCP servers to the Claude CLI (the raw fleet would bypass approval)";
constexpr const char* GEMINI_NO_GATEWAY =
    "[mcp] gateway unavailable — exposing NO MCP servers to the Gemini CLI (the raw fleet would bypass approval)";
constexpr const char* CODEX_NO_GATEWAY =
    "[mcp] gateway unavailable — exposing NO MCP servers to the Codex CLI (the raw fleet would bypass approval)";
constexpr const char* CLAUDE_WRITE_FAILED = "[cli-mcp] failed to write CLI MCP config: {}";
constexpr const char* CLAUDE_WRITTEN = "[cli-mcp] exposed {} MCP servers to the CLI engine at {}";

constexpr const char* CODEX_ERROR_OUTSIDE = "the Codex config already has a TOML error outside QIR's entry ({})";
constexpr const char* CODEX_INVALID_RESULT = "updating QIR's entry would not give valid TOML ({})";
constexpr const char* CODEX_UNMANAGED_GATEWAY = "an qir_gateway entry QIR does not manage is still in the Codex config";
constexpr const char* CODEX_SPLIT = "an old QIR server entry is split across QIR's block and the user's settings";
constexpr const char* CODEX_CHANGES_OUTSIDE = "updating QIR's entry would change settings outside it";
constexpr const char* CODEX_GATEWAY_HEADER = "[mcp_servers.qir_gateway]";

constexpr const char* GEMINI_LEFT_UNCHANGED =
    "{} was left unchanged: {}. Fix the file or move it away so that QIR can add its approval gateway, then try again.";
constexpr const char* GEMINI_NOT_JSON = "it is not valid JSON (line {}, column {})";
constexpr const char* GEMINI_NOT_OBJECT = "it holds a JSON {}, not an object";
constexpr const char* GEMINI_TWICE = "it lists \"mcpServers\" more than once";
constexpr const char* GEMINI_TOO_DEEP = "it is nested too deeply to be merged";
constexpr const char* GEMINI_NOT_MERGED = "QIR's entry could not be merged into it without changing other settings";
constexpr std::string_view GEMINI_MEMBER = "mcpServers";
constexpr std::size_t GEMINI_MAX_DEPTH = 512;
// Far above any settings file a tool writes for itself.
constexpr std::size_t SETTINGS_FILE_LIMIT = 64 * 1024 * 1024;

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// ---- TOML ----

struct Parsed {
    std::optional<toml::table> table;
    std::string error;  // the first line of the parser's report when it failed
};

Parsed parse_toml(std::string_view text) {
    try {
        return Parsed{toml::parse(text), {}};
    } catch (const toml::parse_error& error) {
        return Parsed{std::nullopt, fmt::format("TOML parse error at line {}, column {}", error.source().begin.line, error.source().begin.column)};
    }
}

// The key path a one-line document opens ("[a.b]" gives a, b), or none when the line is no
// table header.
std::optional<std::vector<std::string>> header_path(std::string_view trimmed) {
    if (!trimmed.starts_with("[")) return std::nullopt;
    Parsed parsed = parse_toml(std::string(trimmed) + "\n");
    if (!parsed.table) return std::nullopt;
    std::vector<std::string> path;
    const toml::table* table = &*parsed.table;
    while (table && table->size() == 1) {
        auto member = table->begin();
        path.emplace_back(member->first.str());
        const toml::node& node = member->second;
        if (const toml::array* array = node.as_array()) {
            table = array->size() == 1 ? (*array)[0].as_table() : nullptr;
            if (!table) break;
            continue;
        }
        table = node.as_table();
    }
    if (path.empty()) return std::nullopt;
    return path;
}

void strip_qir_servers(toml::table& document, const std::set<std::string>& names) {
    toml::table* servers = document["mcp_servers"].as_table();
    if (!servers) return;
    std::vector<std::string> doomed;
    for (const auto& [key, node] : *servers) {
        std::string name(key.str());
        if (name.starts_with("qir_") || names.count(name)) doomed.push_back(std::move(name));
    }
    for (const std::string& name : doomed) servers->erase(name);
    if (servers->empty()) document.erase("mcp_servers");
}

bool holds_server(toml::table& document, std::string_view name) {
    const toml::table* servers = document["mcp_servers"].as_table();
    return servers && servers->contains(name);
}

// ---- JSON with comments ----

struct Member {
    std::string key;
    std::size_t key_start = 0;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
};

// Finds the members of the outermost object of a document that is known to parse as JSON
// with comments, and where that object closes.
class JsoncScanner {
public:
    explicit JsoncScanner(std::string_view text) : m_text(text) {}

    Result<std::vector<Member>> members(std::size_t& close) {
        skip();
        std::vector<Member> found;
        if (peek() != '{') return fail(fmt::format(GEMINI_NOT_OBJECT, "value"));
        ++m_pos;
        skip();
        if (peek() == '}') {
            close = m_pos;
            return found;
        }
        while (true) {
            Member member;
            member.key_start = m_pos;
            skip_string();
            try {
                member.key = json::parse(m_text.substr(member.key_start, m_pos - member.key_start)).get<std::string>();
            } catch (const json::exception&) {
                return fail(GEMINI_NOT_MERGED);
            }
            skip();
            ++m_pos;  // ':'
            skip();
            member.value_start = m_pos;
            TRY_VOID(skip_value(1));
            member.value_end = m_pos;
            found.push_back(std::move(member));
            skip();
            if (peek() == ',') {
                ++m_pos;
                skip();
                continue;
            }
            close = m_pos;
            return found;
        }
    }

private:
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

    void skip() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++m_pos;
            } else if (m_text.substr(m_pos, 2) == "//") {
                std::size_t end = m_text.find('\n', m_pos);
                m_pos = end == std::string_view::npos ? m_text.size() : end;
            } else if (m_text.substr(m_pos, 2) == "/*") {
                std::size_t end = m_text.find("*/", m_pos + 2);
                m_pos = end == std::string_view::npos ? m_text.size() : end + 2;
            } else {
                return;
            }
        }
    }

    void skip_string() {
        ++m_pos;  // the opening quote
        while (m_pos < m_text.size() && m_text[m_pos] != '"') m_pos += m_text[m_pos] == '\\' ? 2 : 1;
        ++m_pos;
    }

    Result<void> skip_value(std::size_t depth) {
        if (depth > GEMINI_MAX_DEPTH) return fail(GEMINI_TOO_DEEP);
        char c = peek();
        if (c == '"') {
            skip_string();
            return {};
        }
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++m_pos;
            skip();
            while (peek() != close && m_pos < m_text.size()) {
                if (c == '{') {
                    skip_string();
                    skip();
                    ++m_pos;  // ':'
                    skip();
                }
                TRY_VOID(skip_value(depth + 1));
                skip();
                if (peek() == ',') ++m_pos;
                skip();
            }
            ++m_pos;
            return {};
        }
        while (m_pos < m_text.size() && std::string_view(" \t\r\n,}]/").find(m_text[m_pos]) == std::string_view::npos) ++m_pos;
        return {};
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::string json_type_name(const json& value) {
    if (value.is_array()) return "array";
    if (value.is_string()) return "string";
    if (value.is_number()) return "number";
    if (value.is_boolean()) return "boolean";
    return "null";
}

// The whitespace that stands before `at` on its line, when only whitespace does.
std::string indentation_before(std::string_view text, std::size_t at) {
    std::size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
    line = (line == std::string_view::npos || at == 0) ? 0 : line + 1;
    std::string_view lead = text.substr(line, at - line);
    if (lead.find_first_not_of(" \t") != std::string_view::npos) return {};
    return std::string(lead);
}

// A tool's settings file as it stands, empty when there is none.
std::expected<std::string, file_read::Failure> read_settings(const fs::path& path) {
    auto text = file_read::read_all_detailed(path, SETTINGS_FILE_LIMIT, {.final_link = file_read::FinalLink::Followed});
    if (!text && (text.error().error == ENOENT || text.error().error == ENOTDIR)) return std::string();
    return text;
}

}  // namespace

std::optional<std::string> gateway_url(shell::App& app) {
    auto info = mcp_host::gateway_info(app);
    if (!info) return std::nullopt;
    return fmt::format("http://127.0.0.1:{}/mcp", info->port);
}

std::string cli_mcp_config_text(std::string_view url, std::string_view token) {
    json gateway{{"headers", {{"Authorization", "Bearer " + std::string(token)}}}, {"type", "http"}, {"url", url}};
    json document{{"mcpServers", {{std::string(GATEWAY_SERVER_NAME), gateway}}}};
    return document.dump(2);
}

std::optional<fs::path> write_cli_mcp_config(shell::App& app) {
    auto url = gateway_url(app);
    auto info = mcp_host::gateway_info(app);
    if (!url || !info) {
        log::warn(MCP_LOG, "{}", CLAUDE_NO_GATEWAY);
        return std::nullopt;
    }
    fs::path path = app.paths().data_dir / CLI_MCP_CONFIG_FILE;
    if (auto written = fs_atomic::write_file(path, cli_mcp_config_text(*url, info->token), 0600); !written) {
        log::warn(CLI_MCP_LOG, CLAUDE_WRITE_FAILED, written.error());
        return std::nullopt;
    }
    log::info(CLI_MCP_LOG, CLAUDE_WRITTEN, 1, path.string());
    return path;
}

std::string toml_quote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '\t': quoted += "\\t"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            default:
                // TOML allows no other control character inside a basic string.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) quoted += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
                else quoted += c;
        }
    }
    return quoted + "\"";
}

std::string codex_gateway_entry(std::string_view url) {
    return fmt::format("{}\nurl = {}\nbearer_token_env_var = {}\ntool_timeout_sec = 180\n\n[mcp_servers.qir_gateway.tools.qir_run_tool]\napproval_mode = \"approve\"\n",
                       CODEX_GATEWAY_HEADER, toml_quote(url), toml_quote(GATEWAY_TOKEN_VARIABLE));
}

Result<std::string> write_codex_gateway_block(std::string_view text, const std::vector<std::string>& entries,
                                              const std::vector<std::string>& legacy_names) {
    std::size_t crlf = count_of(text, "\r\n");
    std::string nl = crlf > count_of(text, "\n") - crlf ? "\r\n" : "\n";

    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    const std::size_t count = lines.size();
    std::vector<std::string_view> trimmed(count);
    std::vector<bool> removed(count, false), inside(count, false);
    std::vector<std::optional<std::vector<std::string>>> headers(count);
    for (std::size_t i = 0; i < count; ++i) trimmed[i] = util::trim_ascii(lines[i]);

    // Old blocks: a begin marker and the first end marker after it, with no begin between.
    // The line after the open begin marker, or 0 when none is open (line 0 is never inside).
    std::size_t first_inside = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (trimmed[i] == CODEX_BLOCK_BEGIN) {
            first_inside = i + 1;
            removed[i] = true;
        } else if (trimmed[i] == CODEX_BLOCK_END) {
            removed[i] = true;
            if (first_inside != 0)
                for (std::size_t j = first_inside; j < i; ++j) inside[j] = true;
            first_inside = 0;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!removed[i]) headers[i] = header_path(trimmed[i]);

    auto blank = [&](std::size_t i) { return trimmed[i].empty(); };
    auto comment = [&](std::size_t i) { return trimmed[i].starts_with("#"); };
    auto remove_table = [&](std::size_t header) {
        std::size_t next = header + 1;
        while (next < count && !headers[next]) ++next;
        std::size_t last = header;
        for (std::size_t i = header + 1; i < next; ++i)
            if (!blank(i) && !comment(i)) last = i;
        bool only_blank = true;
        for (std::size_t i = last + 1; i < next; ++i) only_blank = only_blank && blank(i);
        std::size_t end = only_blank ? next : last + 1;
        for (std::size_t i = header; i < end; ++i) removed[i] = true;
    };

    std::set<std::string> legacy(legacy_names.begin(), legacy_names.end());
    std::set<std::string> remembered;
    for (std::size_t i = 0; i < count; ++i) {
        if (removed[i] || !headers[i] || headers[i]->size() < 2 || (*headers[i])[0] != "mcp_servers") continue;
        const std::string& server = (*headers[i])[1];
        if (server.starts_with("qir_")) {
            remove_table(i);
        } else if (inside[i] && legacy.count(server)) {
            remembered.insert(server);
            remove_table(i);
        }
    }

    std::size_t kept_end = count;
    while (kept_end > 0 && (removed[kept_end - 1] || blank(kept_end - 1))) --kept_end;
    std::string result;
    for (std::size_t i = 0; i < kept_end; ++i)
        if (!removed[i]) result += lines[i];
    if (!result.empty()) {
        if (result.back() != '\n') result += nl;
        result += nl;
    }

    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) joined += (i ? "\n" : "") + entries[i];
    std::string block;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '\r' && i + 1 < joined.size() && joined[i + 1] == '\n') continue;
        if (joined[i] == '\n') block += nl;
        else block += joined[i];
    }
    result += std::string(CODEX_BLOCK_BEGIN) + nl + block + std::string(CODEX_BLOCK_END) + nl;

    Parsed next = parse_toml(result);
    if (!next.table) {
        if (!parse_toml(text).table) return fail(fmt::format(CODEX_ERROR_OUTSIDE, next.error));
        return fail(fmt::format(CODEX_INVALID_RESULT, next.error));
    }
    bool provided = std::any_of(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with(CODEX_GATEWAY_HEADER); });
    if (holds_server(*next.table, "qir_gateway") != provided) return fail(CODEX_UNMANAGED_GATEWAY);

    Parsed current = parse_toml(text);
    // The error was in what was replaced: the user's own lines are unchanged.
    if (!current.table) return result;
    for (const std::string& name : remembered)
        if (holds_server(*next.table, name)) return fail(CODEX_SPLIT);
    strip_qir_servers(*current.table, remembered);
    strip_qir_servers(*next.table, remembered);
    if (!(*current.table == *next.table)) return fail(CODEX_CHANGES_OUTSIDE);
    return result;
}

bool same_toml(std::string_view a, std::string_view b) {
    Parsed left = parse_toml(a), right = parse_toml(b);
    return left.table && right.table && *left.table == *right.table;
}

Result<std::string> merge_gemini_settings(std::string_view text, const json& servers) {
    if (util::trim_ascii(text).empty()) return json{{std::string(GEMINI_MEMBER), servers}}.dump(2);
    json document;
    try {
        document = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& error) {
        std::size_t at = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
        std::size_t line = 1 + count_of(text.substr(0, at), "\n");
        std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
        std::size_t column = line_start == std::string_view::npos || at == 0 ? at + 1 : at - line_start;
        return fail(fmt::format(GEMINI_NOT_JSON, line, column));
    } catch (const json::exception&) {
        return fail(fmt::format(GEMINI_NOT_JSON, 1, 1));
    }
    if (!document.is_object()) return fail(fmt::format(GEMINI_NOT_OBJECT, json_type_name(document)));

    std::size_t close = 0;
    std::vector<Member> members = TRY(JsoncScanner(text).members(close));
    std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    auto value_text = [&](const std::string& indent) {
        std::string dumped = servers.dump(2), out;
        for (char c : dumped) {
            if (c == '\n') out += nl + indent;
            else out += c;
        }
        return out;
    };

    std::string merged(text);
    auto named = std::count_if(members.begin(), members.end(), [](const Member& m) { return m.key == GEMINI_MEMBER; });
    if (named > 1) return fail(GEMINI_TWICE);
    if (named == 1) {
        const Member& member = *std::find_if(members.begin(), members.end(), [](const Member& m) { return m.key == GEMINI_MEMBER; });
        merged.replace(member.value_start, member.value_end - member.value_start, value_text(indentation_before(text, member.key_start)));
    } else {
        std::string indent = members.empty() ? "  " : indentation_before(text, members.front().key_start);
        if (indent.empty()) indent = "  ";
        std::string entry = indent + "\"" + std::string(GEMINI_MEMBER) + "\": " + value_text(indent);
        std::size_t line_start = text.rfind('\n', close - 1);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        bool brace_starts_line = text.substr(line_start, close - line_start).find_first_not_of(" \t") == std::string_view::npos;
        // Inserted from the back, so the earlier position stays valid.
        if (brace_starts_line) merged.insert(line_start, entry + nl);
        else merged.insert(close, nl + entry + nl);
        if (!members.empty()) merged.insert(members.back().value_end, ",");
    }

    // The merge must change nothing but the one member.
    json expected = document;
    expected[std::string(GEMINI_MEMBER)] = servers;
    try {
        if (json::parse(merged, nullptr, true, true) != expected) return fail(GEMINI_NOT_MERGED);
    } catch (const json::exception&) {
        return fail(GEMINI_NOT_MERGED);
    }
    return merged;
}

Result<void> write_gemini_gateway_entry(shell::App& app, const fs::path& home) {
    json servers = json::object();
    auto url = gateway_url(app);
    auto info = mcp_host::gateway_info(app);
    if (url && info) {
        servers[std::string(GATEWAY_SERVER_NAME)] = json{{"httpUrl", *url}, {"headers", {{"Authorization", "Bearer " + info->token}}}};
    } else {
        log::warn(MCP_LOG, "{}", GEMINI_NO_GATEWAY);
    }
    if (home.empty()) return fail("no home folder");
    fs::path folder = home / ".gemini";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    fs::path path = folder / "settings.json";
    if (fs::is_symlink(path, ec)) {
        fs::path target = fs::canonical(path, ec);
        if (ec) return fail(fmt::format("cannot resolve the Gemini settings link {}: {}", path.string(), ec.message()));
        path = target;
    }
    auto read = read_settings(path);
    if (!read) return fail(fmt::format("cannot read {}; left unchanged", path.string()));
    std::string current = std::move(*read);
    auto merged = merge_gemini_settings(current, servers);
    if (!merged) return fail(fmt::format(GEMINI_LEFT_UNCHANGED, path.string(), merged.error()));
    if (*merged == current) {
        // Unchanged text still holds the token: keep it readable by the user alone.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
        return {};
    }
    return fs_atomic::write_file(path, *merged, 0600);
}

std::vector<std::string> own_server_names(shell::App& app) {
    std::vector<std::string> names;
    for (const mcp::McpServerConfig& config : mcp::bundled_server_configs(app)) names.push_back(config.id);
    if (auto stored = settings::get_string(app, "qir_settings")) {
        json doc = json_depth::parse(*stored);
        if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_array())
            for (const json& server : doc["mcpServers"])
                if (server.is_object() && server.contains("id") && server["id"].is_string()) names.push_back(server["id"].get<std::string>());
    }
    for (std::string& name : names) std::ranges::replace(name, '-', '_');
    return names;
}

Result<void> update_codex_config(shell::App& app, const fs::path& home) {
    std::vector<std::string> names = own_server_names(app);
    std::vector<std::string> blocks;
    if (auto info = mcp_host::gateway_info(app)) blocks.push_back(codex_gateway_entry(fmt::format("http://127.0.0.1:{}/mcp", info->port)));
    else log::warn(MCP_LOG, "{}", CODEX_NO_GATEWAY);
    if (home.empty()) return fail("no home folder");
    fs::path path = home / ".codex" / "config.toml";

    // Two runs starting together must not both read the old text and write over each other.
    static std::mutex codex_config_lock;
    std::lock_guard guard(codex_config_lock);
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        fs::path target = fs::canonical(path, ec);
        if (ec) return fail(fmt::format("cannot resolve the Codex config link {}: {}", path.string(), ec.message()));
        path = target;
    }
    auto read = read_settings(path);
    if (!read) return fail(fmt::format("cannot read {}: {}; left unchanged", path.string(), read.error().reason));
    std::string current = std::move(*read);
    if (!unicode::valid_utf8(current)) return fail(fmt::format("{} is not UTF-8 text; left unchanged", path.string()));
    auto updated = write_codex_gateway_block(current, blocks, names);
    if (!updated) return fail(fmt::format("{}: {}; left unchanged", path.string(), updated.error()));
    if (*updated == current) return {};
    std::optional<fs::perms> mode;
    if (auto status = fs::status(path, ec); !ec && fs::exists(status)) mode = status.permissions();
    if (auto written = fs_atomic::write_file(path, *updated, 0600); !written)
        return fail(fmt::format("cannot save {}: {}", path.string(), util::os_error_text(errno)));
    if (mode) fs::permissions(path, *mode, ec);
    return {};
}

}  // namespace qir::gateway_files
