#pragma once
// The configuration the command-line engines read to find MCP servers. They must never see
// the user's own servers (their calls would bypass approval): the only server they get is the
// local gateway "qir-gateway", which routes every call through approval. The Claude CLI gets
// a file of its own, the Codex CLI a managed block inside its own TOML configuration, the
// Gemini CLI the "mcpServers" member of its settings file. Files that hold the gateway token
// are written whole through a temporary file with mode 0600, and the token travels in an
// Authorization header, never in the address.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::gateway_files {

inline constexpr std::string_view GATEWAY_SERVER_NAME = "qir-gateway";
inline constexpr const char* CLI_MCP_CONFIG_FILE = "cli-mcp-config.json";

// "http://127.0.0.1:{port}/mcp" while the gateway runs, else none.
std::optional<std::string> gateway_url(shell::App& app);

// ---- Claude ----

// {"mcpServers": {"qir-gateway": {"headers": {"Authorization": "Bearer …"}, "type": "http",
// "url": …}}}, indented by two spaces, without a final line break.
std::string cli_mcp_config_text(std::string_view url, std::string_view token);
// Writes <data>/"cli-mcp-config.json" for the Claude CLI; its path, or none when the gateway
// does not run or the file cannot be written (both logged; an older file stays as it was).
std::optional<std::filesystem::path> write_cli_mcp_config(shell::App& app);

// ---- Codex ----

inline constexpr std::string_view CODEX_BLOCK_BEGIN = "# >>> QIR managed MCP servers (do not edit inside this block) >>>";
inline constexpr std::string_view CODEX_BLOCK_END = "# <<< QIR managed MCP servers <<<";
inline constexpr std::string_view GATEWAY_TOKEN_VARIABLE = "QIR_GATEWAY_TOKEN";

// A TOML basic string: quotes, with tab, line feed, carriage return, the double quote and the
// backslash escaped.
std::string toml_quote(std::string_view text);
// The gateway entry of the Codex block: the "qir_gateway" server at `url` (the address without
// the token; the token is read from QIR_GATEWAY_TOKEN) and the runner tool's approval mode.
std::string codex_gateway_entry(std::string_view url);

// The Codex configuration text with QIR's block (the entries, each ending with a line break)
// placed last and every earlier copy of it, and of QIR's server tables, removed. Refused, and
// nothing is to be written, when the result would not be valid TOML, would keep a gateway
// entry QIR does not manage, or would change any setting outside QIR's entries. `legacy_names`
// are server keys an older version wrote straight into the file. Pure: touches no file.
Result<std::string> write_codex_gateway_block(std::string_view text, const std::vector<std::string>& entries,
                                              const std::vector<std::string>& legacy_names);
// The names of the servers that ship with the application and of those the user added in
// QIR's settings ("qir_settings" "mcpServers" ids), with "-" turned into "_": the keys an older
// version wrote straight into the Codex file.
std::vector<std::string> own_server_names(shell::App& app);
// Brings "<home>/.codex/config.toml" up to date: QIR's block holds the gateway entry while the
// gateway runs, and nothing otherwise. One update at a time in the process; a link is updated
// at its target; a file that is not UTF-8 or that the block cannot be placed in is left byte for
// byte; an unchanged text is not written; a written file keeps its permission bits. The error
// text says why the file was left as it was.
Result<void> update_codex_config(shell::App& app, const std::filesystem::path& home);

// Equal as TOML data (layout, comments and key order do not count); false when either text
// is not TOML.
bool same_toml(std::string_view a, std::string_view b);

// ---- Gemini ----

// The settings text with its "mcpServers" member set to `servers`, everything else (the
// user's comments and layout included) kept byte for byte. An empty or blank text gives a new
// document. Refused when the text is not a JSON object (comments allowed) that can be merged.
Result<std::string> merge_gemini_settings(std::string_view text, const nlohmann::json& servers);
// Brings "<home>/.gemini/settings.json" up to date: the gateway as the only server, or no
// server at all while the gateway does not run. A refusal leaves the file unchanged; the
// caller must then not start the Gemini CLI, which would otherwise reach the user's servers.
Result<void> write_gemini_gateway_entry(shell::App& app, const std::filesystem::path& home);

}  // namespace qir::gateway_files
