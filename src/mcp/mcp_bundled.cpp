#include "mcp/mcp_bundled.hpp"

#include "content_server.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_wire.hpp"
#include "mcp/server_identity.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* NOT_A_ROW = "'{}' is not a bundled MCP server";
constexpr const char* ALREADY_INSTALLED = "[bundled-mcp] '{}' v{} already installed at {}";
constexpr const char* OUTDATED = "[bundled-mcp] '{}' cached copy is outdated (want v{}) — re-downloading";
constexpr const char* NOT_PUBLISHED_EVENT = "not published for this platform";
constexpr const char* NO_PINNED_HASH = "'{}' is not available for this platform (no pinned hash)";
constexpr const char* NOT_IN_BUILD =
    "{} is not available in this build: no SHA-256 digest is pinned for its {} program, so QIR neither downloads nor starts it. A "
    "build made with the digest of the published program (cmake/ContentServer.cmake) can.";
constexpr const char* DOWNLOADING = "[bundled-mcp] downloading '{}' from {}";
constexpr const char* RETRY = "[bundled-mcp] retry {} for '{}' in {}s";
constexpr const char* DOWNLOAD_FAILED = "Download failed: {}";
constexpr const char* CDN_STATUS = "CDN returned {} for {}";
constexpr const char* WRITE_FAILED = "Failed to write binary: {}";
constexpr const char* TOO_LARGE = "the download is larger than {} bytes, more than the program can be, so it was stopped";
constexpr const char* INTEGRITY = "integrity check failed for '{}': expected {}, got {}";
constexpr const char* PASSED = "[bundled-mcp] '{}' passed SHA-256 integrity check";
constexpr const char* REPLACE_FAILED = "Failed to replace running binary: {}";
constexpr const char* INSTALL_FAILED = "Failed to install new binary: {}";
constexpr const char* INSTALLED = "[bundled-mcp] installed '{}' v{} ({} bytes) at {}";
constexpr const char* NOT_PUBLISHED_YET = "[bundled-mcp] '{}' not published for this platform yet ({})";
constexpr const char* FAILED_TO_DOWNLOAD_LOG = "[bundled-mcp] failed to download '{}': {}";
constexpr const char* FAILED_TO_DOWNLOAD = "Failed to download '{}': {}";
constexpr const char* PACK_INSTALL_FAILED = "[bundled-mcp] failed to install '{}': {}";
constexpr const char* REDIRECT_REFUSED = "redirect away from {} refused";
constexpr const char* EXECUTABLE_MISMATCH = "[bundled-mcp] '{}' at {} does not match its pinned hash; not running it";
constexpr std::size_t MAX_VISITED_URLS = 3;

std::string os_error() { return util::os_error_text(errno); }

void announce(shell::App& app, const OwnServerProgram& row, std::string_view status, json extra = json::object()) {
    json payload = {{"server_id", row.id}, {"server_name", row.name}, {"status", status}};
    payload.update(extra);
    app.emit(DOWNLOAD_PROGRESS_EVENT, payload);
}

const OwnServerProgram* find_row(const ServerProgramTable& table, std::string_view id) {
    for (const OwnServerProgram& row : table.rows)
        if (row.id == id) return &row;
    return nullptr;
}

// One lock per program file: two downloads of one program would otherwise write the same
// ".new" at once, and the digest taken over one body would vouch for an interleaved file.
std::shared_ptr<std::mutex> program_lock(const fs::path& program) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard hold(guard);
    auto& lock = locks[program.string()];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error());
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string reason = os_error();
            ::close(fd);
            return fail(reason);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(os_error());
    return {};
}

// The ".new" file a download is written into, opened 0600 at once (so that a body of no bytes
// still leaves a file), synced and closed by finish, or removed by discard.
class ProgramFile {
public:
    explicit ProgramFile(fs::path path) : m_path(std::move(path)) {
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd < 0) m_error = os_error();
    }
    ~ProgramFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;

    Result<void> write(std::string_view bytes) {
        if (m_fd < 0) return fail(m_error);
        while (!bytes.empty()) {
            ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(os_error());
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<void> finish() {
        if (m_fd < 0) return fail(m_error);
        const bool synced = ::fsync(m_fd) == 0;
        const int closed = ::close(m_fd);
        m_fd = -1;
        if (!synced || closed != 0) return fail(os_error());
        return {};
    }
    void discard() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }

private:
    fs::path m_path;
    int m_fd = -1;
    std::string m_error;
};

bool renamed(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

struct Attempt {
    bool done = false;       // installed
    bool last = false;       // no further attempt (a 404)
    std::string error;
};

Attempt download_once(shell::App& app, const OwnServerProgram& row, const ServerProgramTable& table, const std::string& url,
                      const std::string& pin) {
    HttpClient client;
    const std::string base = table.base_url;
    client.redirect_rule = [base](std::size_t visited, const std::string& target) -> std::optional<std::string> {
        if (program_redirect_allowed(base, visited, target)) return std::nullopt;
        return fmt::format(REDIRECT_REFUSED, base);
    };
    fs::path program = server_program_path(app, row);
    fs::path folder = program.parent_path();
    fs::path fresh = folder / (row.file + ".new");
    fs::path old = folder / (row.file + ".old");
    std::error_code ignored;
    fs::create_directories(folder, ignored);

    // The body goes straight to ".new" and into the digest: a program is never held in memory,
    // and one longer than any program we publish is stopped where it passes the limit.
    ProgramFile out(fresh);
    util::Sha256 hashing;
    std::uint64_t size = 0;
    std::optional<std::string> stopped;
    HttpExchange exchange;
    exchange.method = "GET";
    exchange.url = url;
    exchange.sink = [&](std::string_view chunk) {
        if (size + chunk.size() > table.max_program_bytes) {
            stopped = fmt::format(DOWNLOAD_FAILED, fmt::format(TOO_LARGE, table.max_program_bytes));
            return false;
        }
        if (auto written = out.write(chunk); !written) {
            stopped = fmt::format(WRITE_FAILED, written.error());
            return false;
        }
        hashing.add(chunk);
        size += chunk.size();
        return true;
    };
    Deadline deadline(DOWNLOAD_TIME_LIMIT);
    auto response = http_send(client, exchange, deadline);
    auto given_up = [&](bool last, std::string error) {
        out.discard();
        return Attempt{false, last, std::move(error)};
    };
    if (!response) return given_up(false, fmt::format(DOWNLOAD_FAILED, response.error().reason));
    if (response->status < 200 || response->status > 299) return given_up(response->status == 404, fmt::format(CDN_STATUS, response->status, url));
    if (stopped) return given_up(false, std::move(*stopped));
    if (auto finished = out.finish(); !finished) return given_up(false, fmt::format(WRITE_FAILED, finished.error()));
    std::string digest = hashing.hex();
    std::string want(util::trim_ascii(pin));
    if (!qir::text::equal_ignoring_ascii_case(digest, want)) {
        remove_quietly(fresh);
        std::string error = fmt::format(INTEGRITY, row.id, want, digest);
        log::error(LOG_TARGET, "[bundled-mcp] {}", error);
        return {false, false, error};
    }
    log::info(LOG_TARGET, PASSED, row.id);
    if (!renamed(fresh, program)) {
        remove_quietly(old);
        if (!renamed(program, old)) {
            std::string reason = os_error();
            remove_quietly(fresh);
            return {false, false, fmt::format(REPLACE_FAILED, reason)};
        }
        if (!renamed(fresh, program)) return {false, false, fmt::format(INSTALL_FAILED, os_error())};
        remove_quietly(old);
    }
    fs::permissions(program, fs::perms(0755), fs::perm_options::replace, ignored);
    log::info(LOG_TARGET, INSTALLED, row.id, row.version, size, program.string());
    // Without the mark the next start downloads the same version again: said, not fatal.
    if (auto marked = write_whole(server_program_marker_path(app, row), row.version); !marked)
        log::warn(LOG_TARGET, "[bundled-mcp] could not mark {} {} as installed: {}", row.id, row.version, marked.error());
    announce(app, row, "installed", {{"size_bytes", size}});
    return {true, true, {}};
}

std::optional<std::string> host_of(std::string_view url) {
    auto parts = url_scheme_host(std::string(url));
    if (!parts) return std::nullopt;
    return parts->second;
}

}  // namespace

const ServerProgramTable& built_program_table() {
    static const ServerProgramTable table = [] {
        OwnServerProgram murmex{std::string(MURMEX_ID), "Murmex", std::string(MURMEX_FILE), "2-signed", {}};
        // A platform whose digest the build was not given has nothing published to run.
        const std::pair<std::string_view, std::string_view> pins[] = {
            {"macos-arm64", build_settings::MURMEX_SHA256_MACOS_ARM64},
            {"windows-x64", build_settings::MURMEX_SHA256_WINDOWS_X64},
            {"linux-x64", build_settings::MURMEX_SHA256_LINUX_X64},
        };
        for (const auto& [platform, digest] : pins)
            if (!digest.empty()) murmex.assets.push_back({std::string(platform), std::string(digest)});
        return ServerProgramTable{std::string(build_settings::CONTENT_SERVER_BASE), {murmex}};
    }();
    return table;
}

ServerProgramTable program_table(shell::App& app) {
    if (auto registered = app.state().try_get<ServerProgramTable>()) return *registered;
    return built_program_table();
}

fs::path server_program_path(shell::App& app, const OwnServerProgram& row) {
    const fs::path& data = app.paths().data_dir;
    return (data.empty() ? fs::path("mcp-binaries") : data / "mcp-binaries") / row.id / row.file;
}

fs::path server_program_marker_path(shell::App& app, const OwnServerProgram& row) {
    fs::path program = server_program_path(app, row);
    return program.replace_extension("version");
}

std::optional<std::string> pinned_digest(const std::vector<ProgramAsset>& assets) {
    for (const ProgramAsset& asset : assets)
        if (asset.platform == THIS_PLATFORM) return asset.sha256;
    return std::nullopt;
}

std::optional<std::string> unavailable_reason(const OwnServerProgram& row) {
    if (pinned_digest(row.assets)) return std::nullopt;
    return fmt::format(NOT_IN_BUILD, row.name, THIS_PLATFORM);
}

bool server_program_verified(const OwnServerProgram& row, const fs::path& path) {
    auto pin = pinned_digest(row.assets);
    if (!pin || !util::path_exists(path)) return false;
    bool matched = qir::text::equal_ignoring_ascii_case(file_digest(path), util::trim_ascii(*pin));
    if (!matched) log::error(LOG_TARGET, EXECUTABLE_MISMATCH, row.id, path.string());
    return matched;
}

std::vector<McpServerConfig> bundled_server_configs(shell::App& app) {
    std::vector<McpServerConfig> out;
    for (const OwnServerProgram& row : program_table(app).rows) {
        fs::path path = server_program_path(app, row);
        if (!server_program_verified(row, path)) continue;
        McpServerConfig config;
        config.id = row.id;
        config.name = row.name;
        config.transport = "stdio";
        config.command = path.string();
        config.env = {{"QIR_DATA_DIR", app.paths().data_dir.string()}};
        config.fingerprint = config_fingerprint("stdio", config.command, {}, "", config.env);
        out.push_back(std::move(config));
    }
    return out;
}

bool is_bundled_installed(shell::App& app, std::string_view server_id) {
    ServerProgramTable table = program_table(app);
    const OwnServerProgram* row = find_row(table, server_id);
    return row && util::path_exists(server_program_path(app, *row));
}

bool program_redirect_allowed(std::string_view base_url, std::size_t visited, std::string_view target) {
    if (visited >= MAX_VISITED_URLS) return false;
    auto parts = url_scheme_host(std::string(target));
    auto base_host = host_of(base_url);
    return parts && base_host && parts->first == "https" && parts->second == *base_host;
}

Result<void> download_server_program(shell::App& app, const std::string& server_id, bool force) {
    ServerProgramTable table = program_table(app);
    const OwnServerProgram* found = find_row(table, server_id);
    if (!found) return fail(fmt::format(NOT_A_ROW, server_id));
    const OwnServerProgram& row = *found;
    fs::path program = server_program_path(app, row);
    auto lock = program_lock(program);
    std::lock_guard one_at_a_time(*lock);

    if (!force && util::path_exists(program)) {
        auto marker = file_read::read_own(server_program_marker_path(app, row));
        if (marker && util::trim_ascii(*marker) == row.version && server_program_verified(row, program)) {
            log::info(LOG_TARGET, ALREADY_INSTALLED, row.id, row.version, program.string());
            return {};
        }
        log::info(LOG_TARGET, OUTDATED, row.id, row.version);
    }
    auto pin = pinned_digest(row.assets);
    if (!pin) {
        announce(app, row, "unavailable", {{"error", NOT_PUBLISHED_EVENT}});
        return fail(fmt::format(NO_PINNED_HASH, row.id));
    }
    std::string url = fmt::format("{}/mcp-binaries/{}/{}/{}", table.base_url, row.id, THIS_PLATFORM, row.file);
    log::info(LOG_TARGET, DOWNLOADING, row.id, url);
    announce(app, row, "downloading");

    std::string last_error;
    for (int attempt = 0; attempt < DOWNLOAD_ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            const int wait = 1 << attempt;
            // Counted from here, so the announcement is sent before the wait and measures it.
            const rt::SteadyTime resume = rt::clock().steady_now() + std::chrono::seconds(wait);
            log::info(LOG_TARGET, RETRY, attempt, row.id, wait);
            announce(app, row, "retrying", {{"attempt", attempt + 1}});
            // A pack's installation holds the App through its downloads: its end cuts the wait short.
            if (!rt::sleep_until(resume, app.life()->ending())) return fail(fmt::format(FAILED_TO_DOWNLOAD, row.id, shell::APP_CLOSING));
        }
        Attempt outcome = download_once(app, row, table, url, *pin);
        if (outcome.done) return {};
        last_error = std::move(outcome.error);
        if (outcome.last) break;
    }
    bool not_published = last_error.find("404") != std::string::npos;
    if (not_published) log::info(LOG_TARGET, NOT_PUBLISHED_YET, row.id, last_error);
    else log::error(LOG_TARGET, FAILED_TO_DOWNLOAD_LOG, row.id, last_error);
    announce(app, row, not_published ? "unavailable" : "error", {{"error", last_error}});
    return fail(fmt::format(FAILED_TO_DOWNLOAD, row.id, last_error));
}

void install_bundled_for_pack(shell::App& app, std::vector<std::string> required, std::vector<std::string> optional) {
    ServerProgramTable table = program_table(app);
    for (const std::vector<std::string>* list : {&required, &optional})
        for (const std::string& id : *list) {
            if (!find_row(table, id)) continue;
            if (auto installed = download_server_program(app, id, false); !installed) log::warn(LOG_TARGET, PACK_INSTALL_FAILED, id, installed.error());
        }
}

nlohmann::ordered_json bundled_status(shell::App& app) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const OwnServerProgram& row : program_table(app).rows) {
        nlohmann::ordered_json entry;
        entry["id"] = row.id;
        entry["name"] = row.name;
        entry["installed"] = util::path_exists(server_program_path(app, row));
        if (auto reason = unavailable_reason(row)) entry["unavailable"] = *reason;
        rows.push_back(std::move(entry));
    }
    return rows;
}

}  // namespace qir::mcp
