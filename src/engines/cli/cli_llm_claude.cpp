#include "engines/cli/cli_llm_claude.hpp"

#include "core/fd.hpp"
#include "core/locked.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude_args.hpp"
#include "engines/cli/cli_llm_claude_events.hpp"
#include "engines/cli/cli_manager.hpp"
#include "engines/cli/gateway_files.hpp"
#include "engines/hosted/claude_models.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/stream_readers.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/shim_launch.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "shell/private_temp.hpp"
#include "storage/workspace_list.hpp"
#include "rt/runtime.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <stop_token>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view START_REFUSED = "Couldn't start the Claude CLI ({}): {}";
constexpr std::string_view SPAWN_FAILED =
    "Couldn't start the Claude CLI ({}): {}. Install or sign in via Settings → AI CLI Engines, or switch to an API engine.";
constexpr std::string_view NO_STDIN = "Failed to open Claude CLI stdin";
constexpr std::string_view NO_STDOUT = "Failed to capture Claude CLI stdout";
constexpr std::string_view READ_FAILED = "Failed reading Claude CLI output: {}";
constexpr std::string_view PROMPT_FILE_FAILED = "Couldn't prepare the system prompt for the Claude CLI: {}";
constexpr std::size_t READ_BUFFER = 8192;
// How long the run waits for the standard-error task to see the end of its pipe after the
// tool exited; only its tail is wanted, so a stray holder of the pipe does not hold the run.
constexpr std::chrono::seconds STDERR_WAIT{2};

std::optional<std::string> catalogue_min_cli_version(std::string_view model) {
    const auto* entry = claude_models::find_entry(model);
    return entry ? entry->min_cli_version : std::nullopt;
}

Locked<MinCliVersionLookup>& min_version_lookup() {
    static auto* lookup = new Locked<MinCliVersionLookup>(catalogue_min_cli_version);
    return *lookup;
}

bool is_existing_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The system prompt as a file only this user can read, removed with this object: on the
// command line any local user could read it in /proc/<pid>/cmdline.
class PromptFile {
public:
    static Result<PromptFile> write(shell::App& app, std::string_view text) {
        auto folder = shell::private_temp_dir(app.paths().data_dir);
        if (!folder) return fail(fmt::format(fmt::runtime(PROMPT_FILE_FAILED), folder.error()));
        fs::path path = *folder / fmt::format("qir-claude-system-{}.md", util::uuid_v4());
        fd::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file.fd < 0) return fail(fmt::format(fmt::runtime(PROMPT_FILE_FAILED), util::os_error_text(errno)));
        PromptFile prompt(path);
        if (!fd::write_all(file.fd, text)) return fail(fmt::format(fmt::runtime(PROMPT_FILE_FAILED), util::os_error_text(errno)));
        return prompt;
    }
    PromptFile(PromptFile&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    PromptFile& operator=(PromptFile&&) = delete;
    ~PromptFile() {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit PromptFile(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

struct Line {
    std::string text;
};
struct EndOfOutput {};
struct Woken {};
struct ReadError {
    int error = 0;
};
struct LineTooLong {};
using ReadStep = std::variant<Line, EndOfOutput, Woken, ReadError, LineTooLong>;

// The tool's standard output as lines (a line feed ends one; a last line without one counts),
// read in pieces of up to 8 KiB, waiting on the wake descriptor as well. A line is held up to
// the hosted streams' limit: one that never ends costs no more memory than that.
class LineReader {
public:
    LineReader(int fd, int wake) : m_fd(fd), m_wake(wake) {}

    ReadStep next() {
        for (;;) {
            if (std::size_t end = m_buffer.find('\n', m_start); end != std::string::npos) {
                std::string line = m_buffer.substr(m_start, end - m_start);
                m_start = end + 1;
                return Line{std::move(line)};
            }
            if (m_eof) {
                if (m_start < m_buffer.size()) {
                    std::string line = m_buffer.substr(m_start);
                    m_start = m_buffer.size();
                    return Line{std::move(line)};
                }
                return EndOfOutput{};
            }
            m_buffer.erase(0, m_start);
            m_start = 0;
            if (m_buffer.size() > stream_readers::MAX_LINE_BYTES) return LineTooLong{};
            pollfd fds[2] = {{m_fd.fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return ReadError{errno};
            }
            if (fds[1].revents & POLLIN) return Woken{};
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[READ_BUFFER];
            ssize_t got = ::read(m_fd.fd, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                return ReadError{errno};
            }
            if (got == 0) m_eof = true;
            else m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    fd::Fd m_fd;
    int m_wake;
    std::string m_buffer;
    std::size_t m_start = 0;
    bool m_eof = false;
};

// A notice is this run's own only when one of its gateway calls is still waiting and has the
// refused label, and the gateway did not tie the refused request to another conversation.
bool owns_notice(const ClaudeStreamState& state, const approval_gate::GatewayDenial& notice) {
    if (notice.conversation && *notice.conversation != state.conversation_key) return false;
    for (const auto& [id, display] : state.gateway_calls)
        if (denials::tool_label(display, notice.kind).label == notice.tool) return true;
    return false;
}

void emit_done(shell::App& app, const std::string& key, const std::string& reply) {
    nlohmann::ordered_json payload;
    payload["conversation_id"] = key;
    payload["full_content"] = shown_reply(reply);
    app.events().emit_ordered("chat-stream-done", payload);
}

// What one attempt gives: the outcome, or a request to run once more as a fresh session.
struct RetryFresh {};
using Attempt = std::variant<Result<std::string>, RetryFresh>;

std::optional<std::string> installed_version(const std::string& program) {
    std::promise<std::optional<std::string>> probe;
    auto answer = probe.get_future();
    rt::spawn_blocking([&probe, program] {
        try {
            probe.set_value(cli_manager::cli_version(program));
        } catch (...) {
            probe.set_value(std::nullopt);
        }
    });
    return answer.get();
}

Attempt run_attempt(shell::App& app, const ClaudeRunInputs& in, std::stop_token stop, bool may_retry) {
    const bool pipeline = in.pipeline_folder.has_value();
    const std::string& key = in.conversation_key;
    const std::string program = resolve_cli_program("claude");

    // Preparation: nothing is registered yet.
    std::string model(unicode::trim_white_space(in.model));
    std::optional<std::string> minimum;
    if (auto lookup = *min_version_lookup().lock()) minimum = lookup(model);
    if (minimum)
        if (auto hint = claude_update_hint(minimum, installed_version(program))) return fail(*hint);

    std::vector<std::string> extra;
    if (!pipeline && !in.writable) {
        std::vector<std::string> candidates = in.extra_folders;
        for (std::string& root : fs_scope::allowed_roots(app)) candidates.push_back(std::move(root));
        for (std::string& folder : candidates)
            if (!folder.empty() && is_existing_folder(folder)) extra.push_back(std::move(folder));
    }
    std::optional<std::string> session = pipeline ? std::nullopt : claude_session_for(key);
    std::optional<std::string> mcp_config;
    if (!pipeline) {
        mcp::ensure_core_cli_integrations(app);
        if (auto path = gateway_files::write_cli_mcp_config(app)) mcp_config = path->string();
    }
    std::optional<PromptFile> prompt_file;
    if (!session) {
        auto written = PromptFile::write(app, in.system_prompt);
        if (!written) return fail(written.error());
        prompt_file.emplace(std::move(*written));
    }
    ClaudeArgsInput args_input{.writable = in.writable,
                               .extra_folders = extra,
                               .mcp_config = mcp_config,
                               .resume_session = session,
                               .system_prompt = std::nullopt,
                               .model = in.model,
                               .effort = pipeline ? "auto" : in.effort};
    if (prompt_file) args_input.system_prompt = std::pair<std::string, std::string>{"--system-prompt-file", prompt_file->path().string()};
    std::vector<std::string> args = claude_args(args_input);
    if (auto refusal = vet_claude_args(args)) return fail(*refusal);

    std::optional<fs::path> home = util::home_dir();
    std::optional<std::string> folder;
    if (pipeline) {
        if (is_existing_folder(*in.pipeline_folder) && !workspace_list::is_root_or_home_ancestor(*in.pipeline_folder, home))
            folder = *in.pipeline_folder;
    } else {
        folder = pick_working_dir(working_dir_for(app, key), home, claude_scratch_dir(app));
    }
    if (!folder) return fail(std::string(NO_SAFE_FOLDER));

    shim_launch::LaunchCommand launch = shim_launch::LaunchCommand::direct(program);
    for (const std::string& arg : args) launch.arg(arg);
    launch.env("MCP_TOOL_TIMEOUT", std::string(MCP_TOOL_TIMEOUT)).kill_on_drop(true).current_dir(*folder);
    if (auto finished = finish_launch(launch); !finished) return fail(fmt::format(fmt::runtime(START_REFUSED), program, finished.error()));

    // Registration: from here on every way out unregisters.
    auto group = std::make_shared<RunningGroup>();
    chat_turn::InFlight registration = register_cli_run([group] { group->kill(); });
    RemoteJobMark job_mark = mark_remote_job_run(key);
    std::optional<chat_turn::GatewayTurn> gateway_turn;
    if (mcp_config) gateway_turn.emplace(chat_turn::register_gateway_turn(key));
    auto feed = std::make_shared<denials::DenialFeed>();
    denials::DenialWatcher watcher(feed, denials::subscribe_gateway_denials());
    std::stop_callback wake_on_stop(stop, [feed] { feed->poke(); });

    auto spawned = shim_launch::spawn(launch);
    if (!spawned) return fail(fmt::format(fmt::runtime(SPAWN_FAILED), program, spawned.error()));
    StartedTool tool{std::move(*spawned), group};
    group->arm(tool.child.pid());
    if (stop.stop_requested()) group->kill();

    int stdin_fd = tool.child.take_stdin();
    if (stdin_fd < 0) return fail(std::string(NO_STDIN));
    spawn_stdin_writer(stdin_fd, in.prompt, "Claude");
    auto tail = std::make_shared<StderrTail>();
    // Ended by the standard-error task at the end of its pipe, or by the turn's Stop.
    std::stop_source stderr_wait;
    std::stop_callback end_stderr_wait_on_stop(stop, [stderr_wait]() mutable { stderr_wait.request_stop(); });
    if (int stderr_fd = tool.child.take_stderr(); stderr_fd >= 0)
        collect_stderr_tail(stderr_fd, tail, [stderr_wait]() mutable { stderr_wait.request_stop(); });
    else stderr_wait.request_stop();
    int stdout_fd = tool.child.take_stdout();
    if (stdout_fd < 0) return fail(std::string(NO_STDOUT));

    ClaudeStreamState state;
    state.writable = in.writable;
    state.conversation_key = key;
    const StreamSinks sinks = app_stream_sinks(app, key);
    GatewayCallGuard call_guard(app);
    LineReader reader(stdout_fd, feed->wake.fd);
    for (bool reading = true; reading;) {
        while (auto notice = feed->take()) {
            if (!owns_notice(state, *notice)) continue;
            state.denial = denials::DeniedTool{notice->tool, notice->kind};
            reading = false;
            break;
        }
        if (!reading || stop.stop_requested()) break;
        ReadStep step = reader.next();
        if (std::holds_alternative<Woken>(step)) {
            feed->drain();
            continue;
        }
        if (std::holds_alternative<EndOfOutput>(step)) break;
        if (auto* error = std::get_if<ReadError>(&step)) return fail(fmt::format(fmt::runtime(READ_FAILED), util::os_error_text(error->error)));
        if (std::holds_alternative<LineTooLong>(step)) return fail(std::string(cloud_llm::STREAM_LINE_TOO_LONG));
        std::string line = std::move(std::get<Line>(step).text);
        std::erase(line, '\r');
        if (line.empty()) continue;
        json event = json::parse(line, nullptr, false);
        if (event.is_discarded()) {
            if (line.find(SESSION_GONE) != std::string::npos) state.session_gone = true;
            continue;
        }
        StepResult result = claude_event_step(state, event, sinks);
        call_guard.arm(gateway_calls_in_flight(state.gateway_calls));
        if (state.reply.size() > MAX_REPLY_BYTES) return fail(fmt::format(fmt::runtime(REPLY_TOO_LONG), "Claude"));
        if (result.outcome == StepOutcome::PolicyStop) {
            (void)tool.kill_and_reap();  // stopped by the policy: how the tool ended says nothing more
            clear_cli_sessions(key);
            return fail(fmt::format(fmt::runtime(POLICY_STOP), result.violations));
        }
        if (result.outcome == StepOutcome::StopReading) break;
    }
    // A stopped run ends like a dropped one: its group dies with `tool`, and the armed guard
    // withdraws the approvals its calls still wait for.
    if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
    if (gateway_calls_in_flight(state.gateway_calls)) approval_gate::withdraw_for_run(app, std::string(run_scope::CLI_GATEWAY_ORIGIN));
    call_guard.arm(false);

    bool failed_silently = false;
    if (state.denial) {
        (void)tool.kill_and_reap();  // refused: how the tool ended says nothing more
        denials::store_denial(key, *state.denial);
        std::string suffix = denials::denial_reply_suffix(*state.denial, state.reply);
        state.reply += suffix;
        if (sinks.text) sinks.text(suffix);
    } else if (!state.result_seen) {
        int status = tool.wait_exit();
        if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
        if (status < 0) return fail(util::os_error_text(ECHILD));
        failed_silently = !(WIFEXITED(status) && WEXITSTATUS(status) == 0) && state.reply.empty();
        // Text that stopped short of its result is no answer.
        if (auto killed = killed_by_signal("Claude", status); killed && !state.reply.empty()) return fail(*killed);
    } else {
        (void)tool.kill_and_reap();  // stopped: the stop is the outcome, not the tool's status
    }

    // The tool reports an unknown session in its standard error or in the result's "errors"
    // (the stream's own lines rarely carry it), so all three are read before giving up.
    if (session && may_retry && !state.denial) {
        // The standard-error task ends with the pipe; the tool's group is gone by now, but a
        // child it left behind may hold the pipe, so the wait is bounded and hears Stop.
        (void)rt::sleep_for(STDERR_WAIT, stderr_wait.get_token());
        if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
        if (state.session_gone || tail->text().find(SESSION_GONE) != std::string::npos) {
            log::warn(LOG, "[cli] resume session was gone; retrying as a fresh session");
            clear_cli_sessions(key);
            return RetryFresh{};
        }
    }
    if (failed_silently) {
        clear_cli_sessions(key);
        return fail(std::string(SIGNED_OUT));
    }
    if (state.result_error) {
        clear_cli_sessions(key);
        return fail(fmt::format(fmt::runtime(NO_ANSWER), *state.result_error));
    }
    if (state.session_id) remember_claude_session(key, *state.session_id);
    // A Stop heard after the output ended still ends the turn without a done event.
    if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
    emit_done(app, key, state.reply);
    return state.reply;
}

}  // namespace

Result<std::string> run_claude_cli(shell::App& app, const ClaudeRunInputs& inputs) {
    std::stop_token stop = inputs.stop.stop_possible() ? inputs.stop : chat_turn::current_stop_token();
    Attempt attempt = run_attempt(app, inputs, stop, /*may_retry=*/true);
    // The session was forgotten before the retry, so it starts fresh and cannot retry again.
    if (std::holds_alternative<RetryFresh>(attempt)) attempt = run_attempt(app, inputs, stop, /*may_retry=*/false);
    return std::get<Result<std::string>>(std::move(attempt));
}

Result<std::string> chat_claude_cli(shell::App& app, const ClaudeRunInputs& inputs) { return run_claude_cli(app, inputs); }

Result<std::string> prompt_claude_cli(shell::App& app, const std::string& system_prompt, const std::string& prompt,
                                      const std::string& conversation_key, const std::string& model, const std::string& effort) {
    ClaudeRunInputs inputs{.system_prompt = system_prompt,
                           .prompt = prompt,
                           .conversation_key = conversation_key,
                           .model = model,
                           .effort = effort,
                           .extra_folders = {},
                           .pipeline_folder = std::nullopt,
                           .writable = false,
                           .stop = {}};
    return chat_claude_cli(app, inputs);
}

std::optional<fs::path> claude_scratch_dir(shell::App& app) {
    if (app.paths().data_dir.empty()) return std::nullopt;
    return app.paths().data_dir / SCRATCH_FOLDER;
}

std::optional<std::string> pick_working_dir(const std::optional<std::string>& requested, const std::optional<fs::path>& home,
                                            const std::optional<fs::path>& scratch) {
    if (requested && is_existing_folder(*requested) && !workspace_list::is_root_or_home_ancestor(*requested, home)) return requested;
    if (!scratch) return std::nullopt;
    // Private like the data folder it lives in: what a run leaves there is the user's.
    if (!fd::ensure_private_dir(*scratch)) return std::nullopt;
    if (workspace_list::is_root_or_home_ancestor(*scratch, home)) return std::nullopt;
    return scratch->string();
}

std::string shown_reply(std::string_view reply) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    while (start <= reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        std::string_view line = reply.substr(start, end - start);
        if (!line.starts_with(WORKSPACE_CREATED_MARKER)) {
            if (!first) out += '\n';
            out += line;
            first = false;
        }
        start = end + 1;
    }
    return std::string(unicode::trim_white_space(out));
}

void set_min_cli_version_lookup(MinCliVersionLookup lookup) {
    *min_version_lookup().lock() = lookup ? std::move(lookup) : catalogue_min_cli_version;
}

}  // namespace qir::cli_llm
