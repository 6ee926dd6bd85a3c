#pragma once
// The application's own MCP server programs: not shipped, but downloaded from the maker's
// content server and run only while the installed file still has the SHA-256 digest pinned
// in this build. The table of programs, their download and installation, the status the
// interface shows, and the installation a skill pack asks for when it names one of them.
#include "core/result.hpp"
#include "mcp/mcp.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

inline constexpr std::string_view MURMEX_ID = "murmex";
inline constexpr std::string_view MURMEX_FILE = "qir-murmex";

// The platform whose asset this build downloads.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view THIS_PLATFORM = "macos-arm64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view THIS_PLATFORM = "linux-arm64";
#else
inline constexpr std::string_view THIS_PLATFORM = "linux-x64";
#endif

inline constexpr const char* DOWNLOAD_PROGRESS_EVENT = "mcp-download-progress";
inline constexpr int DOWNLOAD_ATTEMPTS = 3;
inline constexpr rt::Duration DOWNLOAD_TIME_LIMIT = std::chrono::seconds(120);
// A download is stopped past this size (the build's table): our programs are a few tens of MiB.
inline constexpr std::uint64_t PROGRAM_MAX_BYTES = 256ull * 1024 * 1024;

struct ProgramAsset {
    std::string platform;  // "macos-arm64", "windows-x64", "linux-x64"
    std::string sha256;    // the digest the published program has
};
struct OwnServerProgram {
    std::string id;       // also the id of its server configuration
    std::string name;     // display name
    std::string file;     // file name of the program
    std::string version;  // written to the version marker after an installation
    std::vector<ProgramAsset> assets;
};

// The content server's https origin and the rows. The build's own (cmake/ContentServer.cmake)
// unless a table is registered in the application state, as tests do.
struct ServerProgramTable {
    std::string base_url;
    std::vector<OwnServerProgram> rows;
    std::uint64_t max_program_bytes = PROGRAM_MAX_BYTES;
};
ServerProgramTable program_table(shell::App& app);
// The build's table.
const ServerProgramTable& built_program_table();

// <data folder>/"mcp-binaries"/<id>/<file>; relative when the data folder is unknown.
std::filesystem::path server_program_path(shell::App& app, const OwnServerProgram& row);
// The program path with the extension "version": holds the installed row's version.
std::filesystem::path server_program_marker_path(shell::App& app, const OwnServerProgram& row);
// The digest of this platform's asset, or none.
std::optional<std::string> pinned_digest(const std::vector<ProgramAsset>& assets);
// True when the file exists and hashes (ASCII case ignored) to the pinned digest; false
// without a pinned digest. Hashes through the process-wide digest cache.
bool server_program_verified(const OwnServerProgram& row, const std::filesystem::path& path);
// The configurations of the installed programs that still have their pinned digest: stdio,
// with "QIR_DATA_DIR" set to the data folder.
std::vector<McpServerConfig> bundled_server_configs(shell::App& app);
// True when the id is one of the rows and its program file exists (no version or digest test).
bool is_bundled_installed(shell::App& app, std::string_view server_id);

// The redirect rule of the download: followed only while fewer than 3 URLs have been visited
// (the first request counts), to an https URL on exactly the content server's host.
bool program_redirect_allowed(std::string_view base_url, std::size_t visited, std::string_view target);

// Installs or updates one row's program (nothing when it is installed and verified, unless
// forced), announcing each step with "mcp-download-progress". Two downloads of one program
// run one after the other. Blocks the calling task, waiting on the process clock between
// attempts.
Result<void> download_server_program(shell::App& app, const std::string& server_id, bool force);
// Installs every listed id (required first) that names one of the rows; a failure is logged
// and the next id follows. Started as a task of its own by the pack installation.
void install_bundled_for_pack(shell::App& app, std::vector<std::string> required, std::vector<std::string> optional);

// Why this build can neither fetch nor run the row's program (no digest pinned for this
// platform) and what would; none when a digest is pinned.
std::optional<std::string> unavailable_reason(const OwnServerProgram& row);
// The reply of `mcp_bundled_status`: [{"id", "name", "installed"}] in table order; a row this
// build cannot have also carries "unavailable", the sentence saying so.
nlohmann::ordered_json bundled_status(shell::App& app);

}  // namespace qir::mcp
