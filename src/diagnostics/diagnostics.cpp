#include "diagnostics/diagnostics.hpp"

#include "core/fd.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/program_paths.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_manager.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_bundled.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

extern char** environ;

namespace qir::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::diagnostics";
constexpr const char* OS_FAMILY = "linux";
constexpr const char* SETTINGS_STORE_TEXT =
    "settings.json, kept by the shell's key-value store in the application data folder";
constexpr const char* MCP_SETTINGS_STORE = "settings.json -> qir_settings.mcpServers";
constexpr const char* GOOGLE_NOTE = "Presence-only \u2014 token values are never read or exported.";
constexpr const char* UNKNOWN_AREA = "unknown area";
constexpr const char* PROBE_STOPPED = "The program did not finish within {} and was stopped.";

constexpr std::string_view SECRET_WORDS[] = {
    "secret",  "password", "passwd",        "token",         "api_key",       "apikey",      "authorization", "auth_token",
    "access_token", "refresh_token", "client_secret", "private_key", "session", "bearer", "credential", "cookie",
};

// The recent events, oldest first; the mutex is held only to append or to copy.
std::mutex RECENT_EVENTS_LOCK;
std::deque<DiagnosticEvent> RECENT_EVENTS;

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// An environment variable that holds valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (!unicode::valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::string username() {
    if (auto name = env_text("USERNAME")) return *name;
    return env_text("USER").value_or("");
}

std::string current_dir() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string() : path_text(cwd);
}

// Keys that only say whether something exists or when it happened.
bool names_presence(std::string_view key) {
    std::size_t n = unicode::char_count(key);
    return (n >= 3 && key.starts_with("has")) || (n >= 7 && (key.ends_with("expired") || key.ends_with("present"))) ||
           (n >= 3 && key.ends_with("_at"));
}

bool names_secret(std::string_view key) {
    for (std::string_view word : SECRET_WORDS)
        if (key.find(word) != std::string_view::npos) return true;
    return false;
}

// KEY=value lines of os-release(5); quotes around a value are dropped.
std::optional<std::string> os_release_value(const std::string& wanted) {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos || line.substr(0, eq) != wanted) continue;
            std::string value(util::trim_ascii(line.substr(eq + 1)));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                std::string unquoted;
                for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                    if (value[i] == '\\' && i + 2 < value.size()) ++i;
                    unquoted += value[i];
                }
                value = unquoted;
            }
            return lossy_utf8(value);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::string machine_arch() {
    utsname names{};
    if (::uname(&names) != 0) return "";
    return names.machine;
}

std::string install_path() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path_text(exe);
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
    return fmt::format("{} milliseconds", limit.count());
}

using fd::Fd;

// Reads what is available without blocking; false at end of file or on an error.
bool drain(Fd& fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        auto got = ::read(fd.fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

bool json_true(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json area_head(const char* name) { return nlohmann::json{{"area", name}, {"timestamp", utc_timestamp()}}; }


}  // namespace

std::string utc_timestamp() { return utc::format(rt::clock().now(), "%Y-%m-%dT%H:%M:%SZ"); }

// The program's one reading of UTF-8, so a path or stored text shows the same replacements
// here as everywhere else.
std::string lossy_utf8(std::string_view bytes) { return unicode::lossy_utf8(bytes); }

std::string cut_chars(std::string_view text, std::size_t max_chars) { return lossy_utf8(unicode::first_chars(text, max_chars)); }

void scrub(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) scrub(element);
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string key = unicode::to_lower(it.key());
        auto& member = it.value();
        if (names_presence(key) || !names_secret(key)) {
            scrub(member);
        } else if (member.is_string() || member.is_number()) {
            member = REDACTED;
        } else {
            scrub(member);  // objects and arrays are searched; null and flags stay
        }
    }
}

CapturedOutput run_capture(const std::string& program, const std::string& argument, std::chrono::milliseconds limit) {
    CapturedOutput result;
    int out_fds[2];
    int err_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0) {
        result.err = util::os_error_text(errno);
        return result;
    }
    Fd out_read(out_fds[0]), out_write(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC) != 0) {
        result.err = util::os_error_text(errno);
        return result;
    }
    Fd err_read(err_fds[0]), err_write(err_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    // Its own process group, so a stopped probe takes whatever it started along with it;
    // default signal handling and an empty mask, whatever this process set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program_arg = program;
    std::string argument_arg = argument;
    char* argv[] = {program_arg.data(), argument_arg.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
        result.err = util::os_error_text(rc);
        return result;
    }
    ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.fd, F_SETFL, O_NONBLOCK);

    const auto deadline = rt::clock().steady_now() + limit;
    std::string out, err;
    int status = 0;
    bool exited = false;
    bool timed_out = false;
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        if (out_read.fd >= 0) fds[count++] = {out_read.fd, POLLIN, 0};
        if (err_read.fd >= 0) fds[count++] = {err_read.fd, POLLIN, 0};
        // Short slices: the limit follows the process clock, which tests move by hand.
        if (count > 0) ::poll(fds, count, 20);
        else ::usleep(20000);
        if (out_read.fd >= 0) drain(out_read, out);
        if (err_read.fd >= 0) drain(err_read, err);

        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            exited = true;
            // Everything it wrote before exiting is in the pipes already.
            if (out_read.fd >= 0) drain(out_read, out);
            if (err_read.fd >= 0) drain(err_read, err);
            break;
        }
        if (done < 0 && errno != EINTR) break;
        if (rt::clock().steady_now() >= deadline) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            timed_out = true;
            break;
        }
    }

    result.out = util::trim_ascii(lossy_utf8(out));
    result.err = util::trim_ascii(lossy_utf8(err));
    if (timed_out) {
        result.code = -1;
        result.err = fmt::format(PROBE_STOPPED, limit_text(limit));
        log::warn(LOG, "[diagnostics] {} {} did not finish within {}; stopped", program, argument, limit_text(limit));
    } else if (exited && WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else {
        result.code = -1;
    }
    return result;
}

bool port_reachable(std::uint16_t port, std::chrono::milliseconds limit) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd fd{sock.fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&fd, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
}

std::string resolution_method(std::string_view path) {
    std::string p = unicode::to_lower(path);
    auto has = [&](std::string_view part) { return p.find(part) != std::string::npos; };
    if (has("\\winget\\packages\\")) return "winget-package (resolved symlink)";
    if (has("\\winget\\links\\")) return "winget-links";
    if (has("\\npm\\") || p.ends_with(".cmd")) return "npm";
    if (has("\\nodejs\\")) return "nodejs";
    if (has("/homebrew/") || has("/usr/local/")) return "homebrew/local";
    if (has("/.local/bin")) return "local-bin";
    return "path-or-where";
}

void record_event(DiagnosticEvent event) {
    std::lock_guard guard(RECENT_EVENTS_LOCK);
    if (RECENT_EVENTS.size() >= MAX_EVENTS) RECENT_EVENTS.pop_front();
    RECENT_EVENTS.push_back(std::move(event));
}

void record_tool_event(std::string_view tool, bool succeeded, std::string_view text) {
    record_event(DiagnosticEvent{utc_timestamp(), succeeded ? "tool" : "tool_error", "tool", std::string(tool),
                                 cut_chars(text, EVENT_DETAIL_MAX_CHARS)});
}

std::vector<DiagnosticEvent> recent_events() {
    std::lock_guard guard(RECENT_EVENTS_LOCK);
    return {RECENT_EVENTS.begin(), RECENT_EVENTS.end()};
}

nlohmann::json system_area(shell::App& app) {
    auto area = area_head("system");
    area["qirVersion"] = QIR_VERSION;
    area["osFamily"] = OS_FAMILY;
    area["arch"] = machine_arch();
    area["osVersion"] = os_release_value("VERSION_ID").value_or("");
    area["edition"] = os_release_value("NAME").value_or("");
    area["username"] = username();
    area["installPath"] = install_path();
    area["cwd"] = current_dir();
    area["appDataDir"] = path_text(app.paths().data_dir);
    area["settingsStore"] = SETTINGS_STORE_TEXT;
    return area;
}

nlohmann::json ai_engine_area(shell::App& app) {
    auto settings = settings::read_qir_settings(app);
    auto area = area_head("ai_engine");
    std::string engine = "unknown";
    std::string model;
    if (settings.is_object()) {
        engine = json_member::text(settings, "activeEngine").value_or("unknown");
        auto models = settings.find("engineModels");
        if (models != settings.end() && models->is_object()) model = json_member::text(*models, engine).value_or("");
    }
    area["activeEngine"] = engine;
    area["selectedModel"] = model;
    area["availableEngines"] = {"ollama", "claude", "gemini", "copilot"};
    area["loadedFromDisk"] = !settings.is_null();
    return area;
}

nlohmann::json cli_area() {
    auto area = area_head("cli");
    area["whoami"] = username();
    area["cwd"] = current_dir();
    area["path"] = env_text("PATH").value_or("");
    auto clis = nlohmann::json::array();
    // Only the found path is needed here: the "--version" run below is the health check,
    // so the detection's own version probe is not run a second time.
    for (const auto& entry : cli_manager::catalog()) {
        auto path = program_paths::find_program(entry.bin);
        nlohmann::json cli{
            {"id", entry.id},
            {"display", entry.display},
            {"command", entry.bin},
            {"installed", path.has_value()},
            {"resolvedPath", path ? nlohmann::json(lossy_utf8(*path)) : nlohmann::json()},
            {"resolutionMethod", path ? resolution_method(*path) : std::string("not-found")},
            {"exitCode", nullptr},
            {"lastHealthCheckStdout", ""},
            {"lastHealthCheckStderr", ""},
        };
        std::string status = path ? "spawn_failed" : "not_installed";
        if (path) {
            auto check = run_capture(*path, "--version");
            cli["exitCode"] = check.code;
            cli["lastHealthCheckStdout"] = cut_chars(check.out, CAPTURE_MAX_CHARS);
            cli["lastHealthCheckStderr"] = cut_chars(check.err, CAPTURE_MAX_CHARS);
            if (check.code == 0) status = "ok";
        }
        cli["healthCheckStatus"] = status;
        clis.push_back(std::move(cli));
    }
    area["clis"] = std::move(clis);
    return area;
}

nlohmann::json mcp_servers_area(shell::App& app) {
    auto settings = settings::read_qir_settings(app);
    auto area = area_head("mcp_servers");
    auto servers = nlohmann::json::array();
    if (settings.is_object()) {
        auto list = settings.find("mcpServers");
        if (list != settings.end() && list->is_array()) {
            for (const auto& element : *list) {
                if (!element.is_object()) {
                    servers.push_back({{"id", ""}, {"label", ""}, {"userEnabled", false}, {"bundledBinaryInstalled", false},
                                       {"runtimeStatus", "disabled_by_user"}});
                    continue;
                }
                std::string id = json_member::text(element, "id").value_or("");
                bool enabled = json_true(element, "enabled");
                bool bundled = mcp::is_bundled_installed(app, id);
                servers.push_back({{"id", id},
                                   {"label", json_member::text(element, "name").value_or(id)},
                                   {"userEnabled", enabled},
                                   {"bundledBinaryInstalled", bundled},
                                   {"runtimeStatus", !enabled ? "disabled_by_user" : bundled ? "healthy" : "unknown"}});
            }
        }
    }
    area["servers"] = std::move(servers);
    area["loadedFromDisk"] = !settings.is_null();
    area["settingsStore"] = MCP_SETTINGS_STORE;
    return area;
}

nlohmann::json integrations_area(shell::App& app) {
    auto settings = settings::read_qir_settings(app);
    auto area = area_head("integrations");
    auto integrations = nlohmann::json::array();
    if (settings.is_object()) {
        auto list = settings.find("integrations");
        if (list != settings.end() && list->is_array()) {
            for (const auto& element : *list) {
                if (!element.is_object()) {
                    integrations.push_back({{"id", ""}, {"type", ""}, {"uiConnected", false}});
                    continue;
                }
                integrations.push_back({{"id", json_member::text(element, "id").value_or("")},
                                        {"type", json_member::text(element, "type").value_or("")},
                                        {"uiConnected", json_true(element, "connected")}});
            }
        }
    }
    area["integrations"] = std::move(integrations);
    return area;
}

nlohmann::json google_workspace_area(shell::App& app) {
    auto area = area_head("google_workspace");
    std::optional<fs::path> gmail_dir;
    if (const char* home = std::getenv("HOME"); home && *home) gmail_dir = fs::path(home) / ".gmail-mcp";
    // Presence only: the files are looked up, never opened.
    bool has_token = gmail_dir && util::path_exists(*gmail_dir / "token.json");
    bool has_credentials = (gmail_dir && util::path_exists(*gmail_dir / "credentials.json")) ||
                           (!app.paths().data_dir.empty() && util::path_exists(app.paths().data_dir / "google" / "credentials.json"));
    area["uiState"] = has_token ? "connected" : has_credentials ? "reconnect_required" : "not_connected";
    area["hasCredentialsFile"] = has_credentials;
    area["hasTokenFile"] = has_token;
    area["requiredScopes"] = {"gmail", "calendar", "drive", "docs", "sheets", "slides"};
    area["note"] = GOOGLE_NOTE;
    area["nextAction"] = has_token ? "none" : "Reconnect Google Workspace";
    return area;
}

nlohmann::json ollama_area() {
    auto area = area_head("ollama");
    area["running"] = port_reachable(OLLAMA_PORT, OLLAMA_CONNECT_LIMIT);
    area["endpoint"] = fmt::format("http://127.0.0.1:{}", OLLAMA_PORT);
    return area;
}

nlohmann::json build_snapshot(shell::App& app) {
    nlohmann::json doc;
    doc["schema"] = SCHEMA;
    doc["generatedAt"] = utc_timestamp();
    doc["system"] = system_area(app);
    doc["ai_engine"] = ai_engine_area(app);
    doc["cli"] = cli_area();
    doc["mcp_servers"] = mcp_servers_area(app);
    doc["integrations"] = integrations_area(app);
    doc["google_workspace"] = google_workspace_area(app);
    doc["ollama"] = ollama_area();
    auto events = nlohmann::json::array();
    for (const auto& e : recent_events())
        events.push_back({{"ts", e.ts}, {"kind", e.kind}, {"area", e.area}, {"summary", e.summary}, {"detail", e.detail}});
    doc["recentEvents"] = std::move(events);
    scrub(doc);
    return doc;
}

Result<std::string> dump_pretty(const nlohmann::json& value) {
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(lossy_utf8(e.what()));
    }
}

std::string write_out(const nlohmann::json& value) {
    auto text = dump_pretty(value);
    return text ? std::move(*text) : nlohmann::json{{"error", text.error()}}.dump();
}

Result<nlohmann::json> diagnostics_snapshot(shell::App& app, const shell::Args&) { return write_out(build_snapshot(app)); }

Result<nlohmann::json> diagnostics_copy_area(shell::App& app, const shell::Args& args) {
    auto name = TRY(args.text("area"));
    nlohmann::json area;
    if (name == "system") area = system_area(app);
    else if (name == "ai_engine") area = ai_engine_area(app);
    else if (name == "cli") area = cli_area();
    else if (name == "mcp" || name == "mcp_servers") area = mcp_servers_area(app);
    else if (name == "integrations") area = integrations_area(app);
    else if (name == "google" || name == "google_workspace") area = google_workspace_area(app);
    else if (name == "ollama") area = ollama_area();
    else area = nlohmann::json{{"area", name}, {"error", UNKNOWN_AREA}};
    scrub(area);
    return write_out(area);
}

}  // namespace qir::diagnostics
