#pragma once
// The code-graph engine: a separate program in the data folder that, run over a workspace,
// writes a graph of its code into "nodrix-out" there ("graph.json", "graph.html") and answers
// questions about it. The application keeps no state for it: whether the engine is installed
// is its file, and a workspace's graph is the content of its output folder.
//
// Everything here blocks; the task commands run it off the interface's thread. The engine
// runs in a process group of its own and gets paths and texts as single arguments.
#include "core/result.hpp"
#include "work/nodrix_graph.hpp"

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

namespace qir::nodrix {

inline constexpr std::string_view PROGRESS_EVENT = "nodrix-progress";
// An engine that never answers "--version" must not hold the status and the install.
inline constexpr std::chrono::seconds VERSION_LIMIT{10};
inline constexpr int DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::chrono::seconds DOWNLOAD_LIMIT{300};
// A large workspace is read in minutes and a question answered in seconds; an engine that hangs
// is ended with its group at these.
inline constexpr std::chrono::seconds EXTRACT_LIMIT{30 * 60};
inline constexpr std::chrono::seconds QUERY_LIMIT{120};
// The engine is a program of about 40 MB; a download past this is not the engine.
inline constexpr std::size_t DOWNLOAD_MAX_BYTES = 128 * 1024 * 1024;

// Where the engine comes from: the content server's origin (no trailing slash) and the
// SHA-256 digest, in hexadecimal, that the download must have; an empty digest means the
// build publishes no engine. The build's own unless a test registers another in the app state.
struct EngineSource {
    std::string base = {};
    std::string sha256 = {};
};
EngineSource engine_source(shell::App& app);

// A workspace's graph may hold hundreds of thousands of records; a graph file past this is
// not one the engine wrote (a cloned link to /dev/zero, say) and loads nothing.
inline constexpr std::size_t GRAPH_FILE_LIMIT = 512 * 1024 * 1024;

// The graph of the workspace's "nodrix-out/graph.json"; none when missing or invalid, when it
// is not a regular file (a FIFO answers at once), when it is a link, or past GRAPH_FILE_LIMIT.
std::optional<GraphData> load_graph(const std::filesystem::path& workspace);

// Each record with exactly its keys in order; a missing optional and a weight that is not
// finite are null.
nlohmann::ordered_json graph_json(const GraphData& graph);

struct WorkspaceStatus {
    bool has_graph = false;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::optional<std::string> graph_html_path = {};
};
WorkspaceStatus workspace_status(const std::filesystem::path& workspace);
nlohmann::ordered_json workspace_status_json(const WorkspaceStatus& status);

// "mcp-binaries/nodrix/qir-nodrix" in the data folder (relative when it is unknown).
std::filesystem::path engine_path(shell::App& app);
// That path when anything is there.
std::optional<std::filesystem::path> installed_engine_path(shell::App& app);
// The engine's trimmed answer to "--version" when it exits 0 with something to say within
// `limit`; none otherwise, or when no engine is installed.
std::optional<std::string> engine_version(shell::App& app, std::chrono::seconds limit = VERSION_LIMIT);
// Why this build cannot download the engine (it publishes none) and where to put it by hand;
// none when it can.
std::optional<std::string> unavailable_reason(shell::App& app);
// {"python_installed", "nodrix_installed", "version"}: the booleans say the same; without an
// engine, "unavailable" too when this build cannot download one.
nlohmann::ordered_json engine_status_json(shell::App& app);
void emit_progress(shell::App& app, std::string_view text);

// Downloads the engine when it is not there: checked against the pinned digest, written
// beside its place and renamed into it, then asked for its version within `version_limit`;
// one install at a time.
Result<void> install(shell::App& app, std::chrono::seconds version_limit = VERSION_LIMIT);

// The path of "graph.html" in the workspace's output folder when that file exists.
std::optional<std::string> graph_html_path(const std::filesystem::path& workspace);

// Builds or updates the workspace's graph; its status afterwards.
Result<WorkspaceStatus> extract(shell::App& app, const std::string& workspace);
// The engine's trimmed answer to a question about the workspace's graph.
Result<std::string> query(shell::App& app, const std::string& workspace, const std::string& question);

}  // namespace qir::nodrix
