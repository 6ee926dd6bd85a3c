#include "work/nodrix.hpp"

#include "content_server.hpp"
#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/limited_run.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "mcp/mcp_bundled.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/http_exchange.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

namespace qir::nodrix {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view NOT_INSTALLED_EXTRACT = "The Nodrix engine isn't installed. Install it from the Code Graph tab first.";
constexpr std::string_view NOT_INSTALLED_QUERY = "The Nodrix engine isn't installed.";
constexpr std::string_view DOWNLOADING = "Downloading the Nodrix engine…";
constexpr std::string_view RETRYING = "Retrying download ({}/3)…";
constexpr std::string_view INSTALLED = "Nodrix engine installed";
constexpr std::string_view ALREADY_INSTALLED = "Nodrix engine already installed";
constexpr std::string_view DOWNLOAD_FAILED = "Download failed: {}";
constexpr std::string_view CDN_STATUS = "CDN returned {} for {}";
constexpr std::string_view DIGEST_MISMATCH = "the download's SHA-256 digest is {}, not the published {}";
constexpr std::string_view SAVE_FAILED = "Failed to save the engine: {}";
constexpr std::string_view ATTEMPTS_FAILED = "Couldn't download the Nodrix engine after 3 attempts: {}";
constexpr std::string_view FAILED_TO_START = "The Nodrix engine downloaded but failed to start. Please try again.";
constexpr std::string_view NOT_PUBLISHED = "This build publishes no Nodrix engine to download; install it by hand as {}.";

fs::path output_folder(const fs::path& workspace) { return workspace / "nodrix-out"; }
fs::path graph_file(const fs::path& workspace) { return output_folder(workspace) / "graph.json"; }

Ordered optional_json(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

limited_run::Command engine_command(shell::App& app, std::vector<std::string> args) {
    return limited_run::Command{.program = engine_path(app).string(), .args = std::move(args)};
}

std::string first_chars(std::string_view text, std::size_t count) { return std::string(unicode::first_chars(text, count)); }

// One install at a time: a second waits and then finds the engine in place.
std::mutex g_installs;

// One download into the engine's place; the error text of a failed attempt.
Result<void> download_once(shell::App& app, const std::string& url, const std::string& digest) {
    shell::http_exchange::Request request;
    request.url = url;
    request.time_limit = DOWNLOAD_LIMIT;
    request.body_limit = DOWNLOAD_MAX_BYTES;
    auto reply = shell::http_exchange::send(request);
    if (!reply) return fail(fmt::format(DOWNLOAD_FAILED, reply.error()));
    if (!reply->success()) return fail(fmt::format(CDN_STATUS, reply->status, url));
    // Downloaded code runs only when it is the published program, byte for byte.
    std::string got = util::sha256_hex(reply->body);
    if (!text::equal_ignoring_ascii_case(got, digest)) return fail(fmt::format(DIGEST_MISMATCH, got, digest));
    // Written beside its place and renamed into it: a write cut short leaves no engine.
    fs::path engine = engine_path(app);
    if (auto saved = fs_atomic::write_file(engine, reply->body, 0755); !saved) return fail(fmt::format(SAVE_FAILED, saved.error()));
    log::info("nodrix", "[nodrix] installed engine ({} bytes) at {}", reply->body.size(), engine.string());
    return {};
}

}  // namespace

std::optional<GraphData> load_graph(const fs::path& workspace) {
    // The output folder comes with the workspace, so whatever a clone put there is read as
    // outside content.
    auto text = file_read::read_all(graph_file(workspace), GRAPH_FILE_LIMIT);
    if (!text) return std::nullopt;
    return GraphData::parse(*text);
}

// Built member by member into reserved lists: the page's graph may hold hundreds of
// thousands of records, and building each from an initializer list copies every value twice.
Ordered graph_json(const GraphData& graph) {
    Ordered nodes(Ordered::value_t::array);
    auto& node_list = nodes.get_ref<Ordered::array_t&>();
    node_list.reserve(graph.nodes.size());
    for (const auto& node : graph.nodes) {
        Ordered record(Ordered::value_t::object);
        auto& members = record.get_ref<Ordered::object_t&>();
        members.reserve(5);
        members.emplace_back("id", node.id);
        members.emplace_back("label", node.label);
        members.emplace_back("file_type", node.file_type);
        members.emplace_back("source_file", optional_json(node.source_file));
        members.emplace_back("confidence", optional_json(node.confidence));
        node_list.push_back(std::move(record));
    }
    Ordered edges(Ordered::value_t::array);
    auto& edge_list = edges.get_ref<Ordered::array_t&>();
    edge_list.reserve(graph.edges.size());
    for (const auto& edge : graph.edges) {
        Ordered record(Ordered::value_t::object);
        auto& members = record.get_ref<Ordered::object_t&>();
        members.reserve(5);
        members.emplace_back("source", edge.source);
        members.emplace_back("target", edge.target);
        members.emplace_back("relation", edge.relation);
        members.emplace_back("confidence", optional_json(edge.confidence));
        members.emplace_back("weight", edge.weight && std::isfinite(*edge.weight) ? Ordered(*edge.weight) : Ordered(nullptr));
        edge_list.push_back(std::move(record));
    }
    Ordered document(Ordered::value_t::object);
    auto& members = document.get_ref<Ordered::object_t&>();
    members.emplace_back("nodes", std::move(nodes));
    members.emplace_back("edges", std::move(edges));
    return document;
}

std::optional<std::string> graph_html_path(const fs::path& workspace) {
    fs::path page = output_folder(workspace) / "graph.html";
    std::error_code ec;
    if (!fs::exists(page, ec)) return std::nullopt;
    return unicode::lossy_utf8(page.native());
}

WorkspaceStatus workspace_status(const fs::path& workspace) {
    auto graph = load_graph(workspace);
    if (!graph) return {};
    return {.has_graph = true, .node_count = graph->nodes.size(), .edge_count = graph->edges.size(), .graph_html_path = graph_html_path(workspace)};
}

Ordered workspace_status_json(const WorkspaceStatus& status) {
    return Ordered{{"running", false},
                   {"has_graph", status.has_graph},
                   {"node_count", status.node_count},
                   {"edge_count", status.edge_count},
                   {"graph_html_path", optional_json(status.graph_html_path)}};
}

fs::path engine_path(shell::App& app) { return app.paths().data_dir / "mcp-binaries" / "nodrix" / "qir-nodrix"; }

std::optional<fs::path> installed_engine_path(shell::App& app) {
    fs::path path = engine_path(app);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

std::optional<std::string> engine_version(shell::App& app, std::chrono::seconds limit) {
    if (!installed_engine_path(app)) return std::nullopt;
    auto run = limited_run::run_with_limit(engine_command(app, {"--version"}), limit);
    if (!run || !run->success) return std::nullopt;
    std::string_view version = unicode::trim_white_space(run->stdout_text);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

std::optional<std::string> unavailable_reason(shell::App& app) {
    if (!util::trim_ascii(engine_source(app).sha256).empty()) return std::nullopt;
    return fmt::format(NOT_PUBLISHED, unicode::lossy_utf8(engine_path(app).native()));
}

Ordered engine_status_json(shell::App& app) {
    auto version = engine_version(app);
    bool installed = version || installed_engine_path(app);
    Ordered status{{"python_installed", installed}, {"nodrix_installed", installed}, {"version", optional_json(version)}};
    // Said before the user asks for a download that this build would refuse.
    if (auto reason = unavailable_reason(app); reason && !installed) status["unavailable"] = *reason;
    return status;
}

void emit_progress(shell::App& app, std::string_view text) { app.events().emit(std::string(PROGRESS_EVENT), std::string(text)); }

EngineSource engine_source(shell::App& app) {
    if (auto registered = app.state().try_get<EngineSource>()) return *registered;
    return {std::string(build_settings::CONTENT_SERVER_BASE), std::string(build_settings::NODRIX_SHA256)};
}

Result<void> install(shell::App& app, std::chrono::seconds version_limit) {
    std::lock_guard one_at_a_time(g_installs);
    if (installed_engine_path(app)) {
        emit_progress(app, ALREADY_INSTALLED);
        return {};
    }
    if (auto reason = unavailable_reason(app)) return fail(*reason);
    EngineSource source = engine_source(app);
    std::string digest(util::trim_ascii(source.sha256));
    emit_progress(app, DOWNLOADING);
    std::error_code ignored;
    fs::create_directories(engine_path(app).parent_path(), ignored);
    std::string url = fmt::format("{}/mcp-binaries/nodrix/{}/qir-nodrix{}", source.base, mcp::THIS_PLATFORM, "");
    std::string last_error;
    bool downloaded = false;
    for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS && !downloaded; ++attempt) {
        if (attempt > 1) {
            // Counted from the announcement, so the interface's text measures the wait.
            rt::SteadyTime resume = rt::clock().steady_now() + std::chrono::seconds(1 << (attempt - 1));
            emit_progress(app, fmt::format(RETRYING, attempt));
            rt::sleep_until(resume);
        }
        auto once = download_once(app, url, digest);
        if (once) downloaded = true;
        else last_error = once.error();
    }
    if (!downloaded) return fail(fmt::format(ATTEMPTS_FAILED, last_error));
    if (!engine_version(app, version_limit)) {
        fs::remove(engine_path(app), ignored);
        return fail(std::string(FAILED_TO_START));
    }
    emit_progress(app, INSTALLED);
    return {};
}

Result<WorkspaceStatus> extract(shell::App& app, const std::string& workspace) {
    if (!installed_engine_path(app)) return fail(std::string(NOT_INSTALLED_EXTRACT));
    emit_progress(app, "Starting code graph extraction…");
    log::info("nodrix", "extracting: {} with binary {}", workspace, engine_path(app).string());
    auto command = engine_command(app, {"update", workspace, "--no-cluster"});
    command.folder = fs::path(workspace);
    auto run = limited_run::run_with_limit(command, EXTRACT_LIMIT);
    if (!run) {
        log::warn("nodrix", "spawn error: {}", run.error());
        return fail(fmt::format("Failed to run nodrix: {}", run.error()));
    }
    log::info("nodrix", "exit={}, stdout={}, stderr={}", run->success ? "0" : "failure", first_chars(run->stdout_text, 200),
              first_chars(run->stderr_text, 500));
    if (!run->success) {
        emit_progress(app, "Extraction failed");
        return fail(fmt::format("nodrix failed: {}", run->stderr_text.empty() ? run->stdout_text : run->stderr_text));
    }
    emit_progress(app, "Extraction complete");
    auto status = workspace_status(workspace);
    log::info("nodrix", "result: has_graph={}, nodes={}, edges={}", status.has_graph, status.node_count, status.edge_count);
    return status;
}

Result<std::string> query(shell::App& app, const std::string& workspace, const std::string& question) {
    if (!installed_engine_path(app)) return fail(std::string(NOT_INSTALLED_QUERY));
    std::string graph = unicode::lossy_utf8(graph_file(workspace).native());
    auto run = limited_run::run_with_limit(engine_command(app, {"query", question, "--graph", graph}), QUERY_LIMIT);
    if (!run) return fail(fmt::format("Failed to run nodrix query: {}", run.error()));
    if (!run->success) return fail(fmt::format("Query failed: {}", run->stderr_text));
    return std::string(unicode::trim_white_space(run->stdout_text));
}

}  // namespace qir::nodrix
