#include "engines/cli/cli_llm.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/program_paths.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/cli/mcp_host.hpp"
#include "mcp/shim_launch.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/private_temp.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ATTACHMENTS_INTRO =
    "\n\n[The user attached file(s) with this message, saved on disk. READ them (images included) before answering:\n";
constexpr std::string_view STDIN_FAILED = "[cli] stdin write to {} failed (child exited early?): {}";
constexpr std::size_t STDERR_READ = 1024;
constexpr std::string_view KILLED_BY_SIGNAL = "The {} CLI ended before it finished its reply: it was killed by {}.";

Locked<ConversationWorkspaces>& workspaces_map() {
    static auto* map = new Locked<ConversationWorkspaces>();  // never destroyed: runs may outlive exit
    return *map;
}

using SessionMap = std::map<std::string, std::string, std::less<>>;

Locked<SessionMap>& codex_sessions() {
    static auto* map = new Locked<SessionMap>();
    return *map;
}

Locked<SessionMap>& claude_sessions() {
    static auto* map = new Locked<SessionMap>();  // never destroyed
    return *map;
}

std::optional<std::string> session_in(Locked<SessionMap>& sessions, std::string_view conversation_key) {
    auto map = sessions.lock();
    auto found = map->find(conversation_key);
    if (found == map->end()) return std::nullopt;
    return found->second;
}

void forget_session_in(Locked<SessionMap>& sessions, std::string_view conversation_key) {
    auto map = sessions.lock();
    if (auto found = map->find(conversation_key); found != map->end()) map->erase(found);
}

Locked<WorkingDirSources>& working_dir_sources() {
    static auto* sources = new Locked<WorkingDirSources>();
    return *sources;
}

bool is_existing_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

// ---- engines ----

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
        std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}


std::vector<std::string> available_engines() {
    std::vector<std::string> found;
    for (const Engine& engine : ENGINES)
        if (program_paths::find_program(engine.program)) found.emplace_back(engine.id);
    return found;
}

std::string resolve_cli_program(std::string_view name) { return program_paths::find_program(name).value_or(std::string(name)); }

// ---- attachments ----

std::string attachments_note(const std::vector<SavedAttachment>& attachments) {
    if (attachments.empty()) return {};
    std::string note(ATTACHMENTS_INTRO);
    for (const SavedAttachment& a : attachments) note += fmt::format("- {}{}\n", a.path, a.is_image ? " (image)" : "");
    return note + "]";
}

void remove_stale_attachments_in(const fs::path& folder, rt::WallTime now) {
    const rt::WallTime cutoff = now - ATTACHMENT_MAX_AGE;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        std::string name = it->path().filename().string();
        if (name.size() <= 10 || !name.starts_with(ATTACHMENT_PREFIX)) continue;
        // The entry itself, not what a link points to: a link is removed, never followed.
        struct stat info{};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        auto modified = rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (modified >= cutoff) continue;
        std::error_code ignored;
        if (S_ISDIR(info.st_mode))
            fs::remove_all(it->path(), ignored);
        else
            fs::remove(it->path(), ignored);
    }
}

void remove_stale_attachments(const fs::path& data_dir) {
    rt::spawn_thread([data_dir] {
        if (auto folder = shell::private_temp_dir(data_dir)) remove_stale_attachments_in(*folder, rt::clock().now());
    });
}

// ---- where a tool runs ----

Locked<ConversationWorkspaces>::Guard conversation_workspaces() { return workspaces_map().lock(); }

std::optional<WorkspaceBinding> conversation_workspace(std::string_view conversation_id) {
    auto map = conversation_workspaces();
    auto found = map->find(conversation_id);
    if (found == map->end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> workspace_path_or(const WorkspaceBinding& binding, std::optional<std::string> fallback) {
    if (binding && is_existing_folder(binding->path)) return binding->path;
    return fallback;
}

void set_working_dir_sources(WorkingDirSources sources) { *working_dir_sources().lock() = std::move(sources); }

std::optional<std::string> working_dir_for(shell::App& app, const std::string& conversation_key) {
    WorkingDirSources sources = *working_dir_sources().lock();
    if (sources.task_folder)
        if (auto folder = sources.task_folder(conversation_key); folder && is_existing_folder(*folder)) return folder;
    std::optional<std::string> home;
    if (auto found = util::home_dir()) home = found->string();
    if (!conversation_key.starts_with("remote-job-")) {
        if (auto binding = conversation_workspace(conversation_key)) return workspace_path_or(*binding, home);
        if (sources.active_workspace)
            if (auto active = sources.active_workspace(app)) return active;
    }
    return home;
}

// ---- session memory ----

std::optional<std::string> codex_session_for(std::string_view conversation_key) { return session_in(codex_sessions(), conversation_key); }

void remember_codex_session(const std::string& conversation_key, std::string session_id) {
    codex_sessions().lock()->insert_or_assign(conversation_key, std::move(session_id));
}

std::optional<std::string> claude_session_for(std::string_view conversation_key) { return session_in(claude_sessions(), conversation_key); }

void remember_claude_session(const std::string& conversation_key, std::string session_id) {
    claude_sessions().lock()->insert_or_assign(conversation_key, std::move(session_id));
}

void clear_cli_sessions(std::string_view conversation_key) {
    forget_session_in(claude_sessions(), conversation_key);
    forget_session_in(codex_sessions(), conversation_key);
}

// ---- markers ----

std::optional<std::string> write_request_marker(std::string_view reply) {
    std::size_t start = reply.find(WRITE_REQUEST_MARKER);
    if (start == std::string_view::npos) return std::nullopt;
    start += WRITE_REQUEST_MARKER.size();
    std::size_t end = reply.find(']', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view folder = unicode::trim_white_space(reply.substr(start, end - start));
    if (folder.empty()) return std::nullopt;
    return std::string(folder);
}

// ---- the gateway ----

std::optional<std::string> gateway_token(shell::App& app) {
    auto info = mcp_host::gateway_info(app);
    if (!info) return std::nullopt;
    return info->token;
}

std::optional<std::string> gateway_base_url(shell::App& app) {
    auto info = mcp_host::gateway_info(app);
    if (!info) return std::nullopt;
    return fmt::format("http://127.0.0.1:{}/mcp", info->port);
}

void release_gateway_guard(GatewayCallGuard& guard) {
    if (!guard.m_armed || !guard.m_app) return;
    guard.m_armed = false;
    approval_gate::spawn_withdraw_gateway_approvals(*guard.m_app);
}

// ---- registration ----

chat_turn::InFlight register_cli_run(std::function<void()> stop) { return chat_turn::register_work(std::string(chat_turn::CLI_RUN_WORK), std::move(stop)); }

RemoteJobMark mark_remote_job_run(std::string_view conversation_key) {
    RemoteJobMark mark;
    auto job = run_scope::running_job();
    if (job && job->key == conversation_key) {
        run_scope::remote_job_cli_runs.fetch_add(1);
        mark.m_counted = true;
    }
    return mark;
}

RemoteJobMark::~RemoteJobMark() {
    if (m_counted) run_scope::remote_job_cli_runs.fetch_sub(1);
}

// ---- the child ----

Result<void> finish_launch(shim_launch::LaunchCommand& launch) { return shim_launch::finalize_cmd_shim(launch); }

void RunningGroup::arm(pid_t group) {
    std::lock_guard guard(m_lock);
    m_guard.group = group;
}

void RunningGroup::kill() {
    std::lock_guard guard(m_lock);
    m_killed = true;
    if (m_guard.group && *m_guard.group > 0) ::killpg(*m_guard.group, SIGKILL);
}

approval_gate::ProcessGroupGuard RunningGroup::take() {
    std::lock_guard guard(m_lock);
    approval_gate::ProcessGroupGuard taken;
    taken.group = m_guard.disarm();
    return taken;
}

// The guard taken and dropped: the group has ended, so nothing is left to kill.
void clear_child_pid_guard(RunningGroup& group) { (void)group.take(); }

int StartedTool::kill_and_reap() {
    approval_gate::ProcessGroupGuard guard = group->take();
    return approval_gate::kill_process_group(child, guard);
}

int StartedTool::wait_exit() {
    (void)child.wait_exit_for(-1);  // waited for, not reaped: the status comes from wait() below
    clear_child_pid_guard(*group);
    return child.wait();
}

StartedTool::~StartedTool() {
    if (!child.reaped() && child.pid() > 0) (void)kill_and_reap();  // a tool left running is ended; its status is nobody's
}

void spawn_stdin_writer(int fd, std::string prompt, std::string engine) {
    rt::spawn([fd, prompt = std::move(prompt), engine = std::move(engine)] {
        // A tool that exits before reading its prompt must not end the application.
        int error = fd::write_all_to_pipe(fd, prompt) ? 0 : errno;
        ::close(fd);
        if (error) log::warn(LOG, fmt::runtime(STDIN_FAILED), engine, util::os_error_text(error));
    });
}

void StderrTail::append(std::string_view bytes) {
    std::lock_guard guard(m_lock);
    std::string joined = std::exchange(m_pending, {}) + std::string(bytes);
    std::size_t keep = incomplete_utf8_tail(joined);
    m_pending = joined.substr(joined.size() - keep);
    joined.resize(joined.size() - keep);
    m_text += unicode::lossy_utf8(joined);
    if (m_text.size() <= MAX_BYTES) return;
    std::size_t cut = m_text.size() - MAX_BYTES;
    while (cut < m_text.size() && (static_cast<unsigned char>(m_text[cut]) & 0xC0) == 0x80) ++cut;
    m_text.erase(0, cut);
}

void StderrTail::finish() {
    std::lock_guard guard(m_lock);
    if (!m_pending.empty()) m_text += unicode::lossy_utf8(std::exchange(m_pending, {}));
}

std::string StderrTail::text() const {
    std::lock_guard guard(m_lock);
    return m_text;
}

void collect_stderr_tail(int fd, std::shared_ptr<StderrTail> tail, std::function<void()> done) {
    rt::spawn([fd, tail = std::move(tail), done = std::move(done)] {
        char buffer[STDERR_READ];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            tail->append(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        ::close(fd);
        tail->finish();
        if (done) done();
    });
}

std::optional<std::string> killed_by_signal(std::string_view tool, int status) {
    if (status < 0 || !WIFSIGNALED(status)) return std::nullopt;
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    std::string shown = name ? fmt::format("SIG{}", name) : fmt::format("signal {}", signal);
    return fmt::format(fmt::runtime(KILLED_BY_SIGNAL), tool, shown);
}

std::string without_terminal_codes(std::string_view text) {
    constexpr char ESC = '\x1b', BEL = '\x07';
    std::string out;
    out.reserve(text.size());
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != ESC) {
            out += text[i++];
            continue;
        }
        if (++i >= text.size()) break;
        const char kind = text[i];
        if (kind == '[') {
            // Control sequence: parameter and intermediate bytes, then one final byte.
            ++i;
            while (i < text.size() && byte_at(i) >= 0x20 && byte_at(i) <= 0x3f) ++i;
            if (i < text.size() && byte_at(i) >= 0x40 && byte_at(i) <= 0x7e) ++i;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
            // Operating-system command or control string: up to BEL or ESC "\".
            ++i;
            while (i < text.size() && text[i] != BEL && !(text[i] == ESC && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
            if (i < text.size()) i += text[i] == BEL ? 1 : 2;
        } else {
            // Any other escape: intermediate bytes, then one final byte ("(B", "=").
            while (i < text.size() && byte_at(i) >= 0x20 && byte_at(i) <= 0x2f) ++i;
            if (i < text.size() && byte_at(i) >= 0x30 && byte_at(i) <= 0x7e) ++i;
        }
    }
    return out;
}

// ---- commands ----

Result<nlohmann::json> clear_cli_session(shell::App&, const shell::Args& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    clear_cli_sessions(conversation_id);
    auto map = conversation_workspaces();
    if (auto found = map->find(conversation_id); found != map->end()) map->erase(found);
    return nullptr;
}

Result<nlohmann::json> available_cli_engines(shell::App&, const shell::Args&) { return nlohmann::json(available_engines()); }

}  // namespace qir::cli_llm
