#include "engines/tool_calls/cloud_llm_exec.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_member.hpp"
#include "core/locked.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/catalog_runner.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/tool_schema.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/interaction_log.hpp"
#include "tools/gateway_tools.hpp"
#include "tools/meta_tools.hpp"
#include "tools/tool_list.hpp"
#include "tools/tool_policy.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>

extern char** environ;

namespace qir::cloud_llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uintmax_t READ_FILE_MAX = 5'000'000;
constexpr std::size_t LIST_MAX = 1000;
constexpr std::uint32_t DEFAULT_STATS_DAYS = 7;
constexpr std::size_t RECALL_DEFAULT = 8;
constexpr std::uint64_t RECALL_MAX = 25;

struct InstalledHandler {
    BuiltinHandler run = nullptr;
    HearsStop hears_stop = HearsStop::No;
};

Locked<std::map<std::string, InstalledHandler, std::less<>>>& handlers() {
    static Locked<std::map<std::string, InstalledHandler, std::less<>>> installed;
    return installed;
}

InstalledHandler installed(std::string_view tool) {
    auto held = handlers().lock();
    auto found = held->find(tool);
    return found == held->end() ? InstalledHandler{} : found->second;
}

BuiltinHandler installed_handler(std::string_view tool) { return installed(tool).run; }

// A path argument inside the allowed folders; relative paths start at the workspace folder.
Result<std::string> path_in_roots(shell::App& app, const json& args, const char* key = "path") {
    std::string path = json_member::text(args, key).value_or("");
    if (unicode::trim_white_space(path).empty()) return fail("path is required");
    auto roots = fs_scope::allowed_roots(app);
    std::string base = roots.empty() ? std::string() : roots.front();
    return fs_scope::resolve_in_roots(path, roots, base);
}

ToolRun read_file(shell::App& app, const json& args) {
    auto path = path_in_roots(app, args);
    if (!path) return tool_failed(path.error());
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return tool_failed(fmt::format("'{}' is not a file.", *path));
    auto size = fs::file_size(*path, ec);
    if (ec) return tool_failed(fmt::format("Could not read '{}': {}", *path, ec.message()));
    if (size > READ_FILE_MAX) return tool_failed(fmt::format("'{}' is too large to read ({} bytes; the limit is {}).", *path, size, READ_FILE_MAX));
    // The checks above name what is wrong; this read keeps them true while it reads.
    auto bytes = file_read::read_all(*path, READ_FILE_MAX, {.final_link = file_read::FinalLink::Followed});
    if (!bytes) return tool_failed(fmt::format("Could not read '{}'.", *path));
    return tool_done(unicode::lossy_utf8(*bytes));
}

ToolRun write_file(shell::App& app, const json& args) {
    auto path = path_in_roots(app, args);
    if (!path) return tool_failed(path.error());
    std::string content = json_member::text(args, "content").value_or("");
    std::error_code ec;
    fs::path target(*path);
    // The resolved path lies inside a root, so every missing parent does too.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return tool_failed(fmt::format("Could not create the folder '{}': {}", target.parent_path().string(), ec.message()));
    if (auto written = fs_atomic::write_file(target, content, 0644); !written) return tool_failed(written.error());
    return tool_done(fmt::format("Wrote {} bytes to {}", content.size(), target.string()));
}

ToolRun list_directory(shell::App& app, const json& args) {
    auto path = path_in_roots(app, args);
    if (!path) return tool_failed(path.error());
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = unicode::lossy_utf8(it->path().filename().string());
        std::error_code type_ec;
        if (it->is_directory(type_ec)) name += '/';
        names.push_back(std::move(name));
    }
    if (ec) return tool_failed(fmt::format("Could not list '{}': {}", *path, ec.message()));
    std::ranges::sort(names);
    std::string out;
    std::size_t shown = std::min(names.size(), LIST_MAX);
    for (std::size_t i = 0; i < shown; ++i) out += names[i] + "\n";
    if (names.size() > shown) out += fmt::format("… and {} more\n", names.size() - shown);
    if (names.empty()) out = "(empty directory)";
    return tool_done(out);
}

ToolRun run_command(shell::App& app, const json& args) {
    std::string command = json_member::text(args, "command").value_or("");
    if (unicode::trim_white_space(command).empty()) return tool_failed("command is required");
    auto roots = fs_scope::allowed_roots(app);
    std::string cwd;
    if (std::string asked = json_member::text(args, "cwd").value_or(""); !unicode::trim_white_space(asked).empty()) {
        auto resolved = fs_scope::resolve_in_roots(asked, roots, roots.empty() ? std::string() : roots.front());
        if (!resolved) return tool_failed(resolved.error());
        cwd = *resolved;
    } else if (!roots.empty()) {
        cwd = roots.front();
    }
    std::error_code ec;
    if (cwd.empty() || !fs::is_directory(cwd, ec)) return tool_failed(fmt::format("The working folder '{}' does not exist.", cwd));

    CommandOutcome outcome = run_shell_command(command, cwd, COMMAND_LIMIT);
    std::string head;
    if (outcome.stopped) head = "Stopped: the turn was stopped, so the command was killed.";
    else if (outcome.timed_out) head = fmt::format("Stopped after {} seconds (the time limit); output so far:", COMMAND_LIMIT.count());
    else if (outcome.exit_status) head = fmt::format("Exit code: {}", *outcome.exit_status);
    else head = "The command was ended by a signal.";
    std::string text = head + "\n" + unicode::lossy_utf8(outcome.output);
    if (outcome.truncated) text += fmt::format("\n…[output cut at {} bytes]", COMMAND_OUTPUT_MAX);
    bool ok = outcome.exit_status && *outcome.exit_status == 0 && !outcome.timed_out && !outcome.stopped;
    return ok ? tool_done(text) : tool_failed(text);
}

ToolRun interaction_stats(shell::App& app, const json& args) {
    std::uint32_t days = DEFAULT_STATS_DAYS;
    if (auto it = args.find("days"); it != args.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
        days = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    auto stats = interaction_log::get_interaction_stats(app, days);
    if (!stats) return tool_failed(stats.error());
    return tool_done(stats->dump(2));
}

ToolRun find_tools(shell::App& app, const json& args) {
    RecallArgs recall = recall_args(args);
    // The Google Workspace servers the user configured are offered to the local engine only.
    std::vector<std::string> hidden;
    for (const auto& config : mcp::effective_server_configs(app)) {
        std::string text = config.name + " " + config.command;
        if (tool_list::is_google_workspace_server(config.id, text, config.args)) hidden.push_back(config.id);
    }
    return tool_done(mcp_catalog::find_tools(app, recall.query, recall.limit,
                                        [&](std::string_view id) { return std::ranges::find(hidden, id) != hidden.end(); }));
}

// The request itself belongs to the remote-jobs module, which installs it; the path is
// checked here so that no handler sees one that could leave the platform's API.
ToolRun platform_tool(shell::App& app, const std::string& tool, const json& args, const std::string& origin) {
    if (auto refusal = platform_path_refusal(json_member::text(args, "path").value_or(""))) return tool_failed(*refusal);
    if (auto handler = installed_handler(tool)) return handler(app, args, origin);
    return tool_done(fmt::format(fmt::runtime(TOOL_NOT_BUILT), tool));
}

bool is_catalogue_tool(std::string_view tool) { return meta_tools::builtin_input_schema(tool) != nullptr; }

}  // namespace

ToolRun tool_done(std::string text) { return {ToolRun::Kind::Done, std::move(text)}; }
ToolRun tool_failed(std::string text) { return {ToolRun::Kind::Failed, std::move(text)}; }

void set_builtin_handler(std::string_view tool, BuiltinHandler handler, HearsStop hears_stop) {
    handlers().lock()->insert_or_assign(std::string(tool), InstalledHandler{handler, hears_stop});
}

RecallArgs recall_args(const nlohmann::json& arguments) {
    RecallArgs args;
    if (!arguments.is_object()) return args;
    if (auto query = arguments.find("query"); query != arguments.end() && query->is_string())
        args.query = std::string(unicode::trim_white_space(query->get_ref<const std::string&>()));
    args.limit = RECALL_DEFAULT;
    if (auto limit = arguments.find("limit"); limit != arguments.end()) {
        std::optional<std::uint64_t> given;
        if (limit->is_number_unsigned()) given = limit->get<std::uint64_t>();
        else if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) given = static_cast<std::uint64_t>(limit->get<std::int64_t>());
        if (given) args.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*given, 1, RECALL_MAX));
    }
    return args;
}

std::optional<std::string> platform_path_refusal(std::string_view path) {
    auto refuse = [&] {
        return fmt::format("Not sent: '{}' is not a path of the Torvan API. Use a plain path such as /api/subscribers/.", path);
    };
    if (path.empty()) return "path is required";
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == '@' || c == '#') return refuse();
    if (path.find("//") != std::string_view::npos || path.find("..") != std::string_view::npos) return refuse();
    // A scheme ("https:", "javascript:") is letters before a colon at the start.
    auto colon = path.find(':');
    if (colon != std::string_view::npos) {
        auto slash = path.find('/');
        if (slash == std::string_view::npos || colon < slash) return refuse();
    }
    return std::nullopt;
}

CommandOutcome run_shell_command(const std::string& command, const std::string& cwd, std::chrono::milliseconds limit) {
    CommandOutcome outcome;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        outcome.output = "Could not start the command (no pipe).";
        return outcome;
    }
    // The command is one of the turn's tools before its shell exists, so a stop that comes while
    // it starts still names it; a stop before the group exists ends the group once it does.
    auto group = std::make_shared<std::atomic<pid_t>>(0);
    auto killed = std::make_shared<std::atomic<bool>>(false);
    auto kill_group = [group, killed] {
        killed->store(true);
        if (const pid_t leader = group->load(); leader > 0) ::kill(-leader, SIGKILL);
    };
    chat_turn::InFlight running = chat_turn::register_work("qir_run_command", kill_group);

    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The command starts with no
        // signal held back, whatever this thread holds (SIGPIPE).
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);
        if (null_in >= 0) ::dup2(null_in, 0);
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    if (null_in >= 0) ::close(null_in);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        outcome.output = "Could not start the command.";
        return outcome;
    }
    ::setpgid(pid, pid);  // also from here, so that the group exists before anyone kills it
    group->store(pid);
    if (killed->load()) ::kill(-pid, SIGKILL);
    std::stop_token stop = chat_turn::current_stop_token();

    auto deadline = rt::clock().steady_now() + limit;
    std::optional<rt::SteadyTime> read_until;  // set once the group has been killed
    char buffer[8192];
    for (;;) {
        auto now = rt::clock().steady_now();
        if (stop.stop_requested() && !killed->load()) kill_group();
        if (!killed->load() && now >= deadline) {
            outcome.timed_out = true;
            read_until = now + COMMAND_KILL_GRACE;
            kill_group();
        }
        if (killed->load() && !read_until) read_until = now + COMMAND_KILL_GRACE;  // stopped from elsewhere
        if (read_until && now >= *read_until) break;
        pollfd p{pipe_fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every writer (the whole group) has closed the pipe
        std::size_t room = COMMAND_OUTPUT_MAX - std::min(COMMAND_OUTPUT_MAX, outcome.output.size());
        outcome.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) outcome.truncated = true;
    }
    ::close(pipe_fds[0]);
    // Children left behind in the group do not outlive the call.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && !killed->load()) outcome.exit_status = WEXITSTATUS(status);
    outcome.stopped = killed->load() && !outcome.timed_out;
    return outcome;
}

ToolRun run_builtin_tool(const std::string& tool, const json& args, const std::string& origin, shell::App& app) {
    if (tool == "qir_read_file") return read_file(app, args);
    if (tool == "qir_write_file") return write_file(app, args);
    if (tool == "qir_list_directory") return list_directory(app, args);
    if (tool == "qir_run_command") return run_command(app, args);
    if (tool == "qir_get_interaction_stats") return interaction_stats(app, args);
    if (tool == meta_tools::FIND_TOOLS) return find_tools(app, args);
    if (tool == meta_tools::RUN_TOOL || tool == meta_tools::READ_TOOL) {
        auto ran = catalog_runner::run_catalog_tool(app, args, tool == meta_tools::READ_TOOL, origin);
        return ran ? tool_done(std::move(*ran)) : tool_failed(ran.error());
    }
    if (tool == "torvan_read" || tool == "torvan_write") return platform_tool(app, tool, args, origin);
    if (auto handler = installed_handler(tool)) return handler(app, args, origin);
    // Tools of subsystems this build does not have yet answer so, plainly, to the model.
    if (is_catalogue_tool(tool)) return tool_done(fmt::format(fmt::runtime(TOOL_NOT_BUILT), tool));
    return {ToolRun::Kind::NotHandled, {}};
}

ToolRun execute_tool(shell::App& app, const std::string& tool, const json& arguments, const std::string& origin) {
    auto schema = meta_tools::builtin_input_schema(tool);
    if (!schema) return {ToolRun::Kind::NotHandled, {}};
    if (auto refusal = tool_schema::check_arguments(tool, *schema, arguments)) return tool_done(*refusal);
    // qir_run_command registers itself with the way to stop it. A handler that hears the turn's
    // stop token needs nothing more than the token, which stopping the turn requests.
    std::optional<chat_turn::InFlight> running;
    if (installed(tool).hears_stop == HearsStop::Yes) running.emplace(chat_turn::register_work(tool, [] {}));
    else if (tool != "qir_run_command") running.emplace(chat_turn::register_work(tool));
    bool changes = tool_policy::builtin_may_change(tool);
    ToolRun run = run_builtin_tool(tool, arguments, origin, app);
    if (changes) audit::record_deferred(app, "builtin_tool", tool, origin, run.kind == ToolRun::Kind::Done ? "success" : "error");
    return run;
}

}  // namespace qir::cloud_llm
