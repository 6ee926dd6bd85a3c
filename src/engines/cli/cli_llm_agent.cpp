#include "engines/cli/cli_llm_agent.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/program_paths.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_llm_agent_args.hpp"
#include "engines/cli/gateway_files.hpp"
#include "engines/hosted/stream_readers.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/shim_launch.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <future>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view START_REFUSED = "Couldn't start {} ({}): {}";
constexpr std::string_view SPAWN_FAILED =
    "Couldn't start {} ({}): {}. Install or sign in via Settings → AI CLI Engines, or switch to an API engine.";
constexpr std::string_view NO_STDOUT = "Failed to capture stdout";
constexpr std::string_view REFUSED_LOG = "[cli] approval for {} was refused; stopping the {} run";
constexpr std::string_view CONFIG_NOT_UPDATED = "[cli] Codex config not updated: {}";
constexpr std::string_view GEMINI_NOT_STARTED = "[cli] Gemini was not started: {}";

constexpr std::string_view LISTING_FAILED = "could not ask Codex for its MCP servers ({}), so Codex was not started";
constexpr std::string_view LISTING_LATE = "Codex did not list its MCP servers in time, so Codex was not started";
constexpr std::string_view LISTING_ERROR = "Codex could not list its MCP servers ({}), so Codex was not started";
constexpr std::string_view LISTING_UNREADABLE = "could not read Codex's MCP server list ({}), so Codex was not started";
constexpr std::string_view LISTING_NAMELESS = "Codex listed an MCP server without a name, so Codex was not started";
constexpr std::string_view LISTING_BAD_NAME =
    "Codex has an MCP server named {} that QIR cannot switch off, so Codex was not started. Rename or remove it in ~/.codex/config.toml "
    "(letters, digits, _ and - only), or pick another engine in Settings";
constexpr std::string_view LISTING_TOO_LONG = "Codex listed more than 4 MiB of MCP servers, so Codex was not started";
constexpr std::size_t LISTING_STDERR_CHARS = 300;
constexpr std::string_view GATEWAY_ENTRY = "qir_gateway";
// The listing is a few lines per server; a child that prints without end is stopped here.
constexpr std::size_t LISTING_MAX_BYTES = 4 * 1024 * 1024;
// Only the start of its standard error is shown.
constexpr std::size_t LISTING_STDERR_KEPT = 64 * 1024;

constexpr std::string_view IDLE_STOPPED = "The {} CLI printed nothing for 10 minutes, so its turn was stopped.";
constexpr std::size_t READ_PIECE = 512;
// A tool that prints nothing at all for this long, on either output, is taken for hung: longer
// than a gateway call may wait for its approval and its result.
constexpr std::chrono::minutes IDLE_LIMIT{10};
// Once the tool itself has exited, its outputs are read for this long at most: what is left in
// the pipes comes at once, and a process it left behind holding them does not hold the turn.
constexpr std::chrono::seconds EXIT_GRACE{2};

bool existing_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}


bool valid_server_name(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Both outputs of a short child read to their ends on a thread of its own: standard output up
// to LISTING_MAX_BYTES (past it the reading stops), the start of standard error.
struct ListingOutput {
    std::string out, err;
    bool too_long = false;
};
ListingOutput read_both(int out_fd, int err_fd) {
    ListingOutput got;
    fd::Fd out(out_fd), err(err_fd);
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    std::string* into[2] = {&got.out, &got.err};
    const std::size_t kept[2] = {LISTING_MAX_BYTES + 1, LISTING_STDERR_KEPT};
    int open = (out.fd >= 0) + (err.fd >= 0);
    if (out.fd < 0) fds[0].fd = -1;
    if (err.fd < 0) fds[1].fd = -1;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::string& to = *into[i];
            to.append(buffer, std::min(static_cast<std::size_t>(n), kept[i] - std::min(kept[i], to.size())));
        }
        if (got.out.size() > LISTING_MAX_BYTES) {
            got.too_long = true;
            break;
        }
    }
    return got;
}

void emit_stream(shell::App& app, const std::string& key, const std::string& content) {
    nlohmann::ordered_json payload;
    payload["conversation_id"] = key;
    payload["content"] = content;
    payload["done"] = false;
    app.events().emit_ordered("chat-stream", payload);
}

void emit_done(shell::App& app, const std::string& key, const std::string& reply) {
    nlohmann::ordered_json payload;
    payload["conversation_id"] = key;
    payload["full_content"] = reply;
    app.events().emit_ordered("chat-stream-done", payload);
}

// What the tool's outputs gave.
struct ToolOutput {
    std::string reply;
    std::optional<denials::DeniedTool> denial;
    std::optional<int> status;  // the exit status, when the tool was reaped while its outputs were read
};

// Reads the tool's standard output, streamed as "chat-stream" pieces, and its standard error
// into `tail`, in one loop with everything that ends the reading: both outputs ended after the
// tool's exit, EXIT_GRACE past that exit, a refusal that concerns this conversation, a stop,
// IDLE_LIMIT without output, or a reply past MAX_REPLY_BYTES.
Result<ToolOutput> read_tool(shell::App& app, const AgentRunInputs& in, StartedTool& tool, denials::DenialFeed& feed, std::stop_token stop,
                             StderrTail& tail) {
    ToolOutput got;
    fd::Fd out(tool.child.take_stdout());
    if (out.fd < 0) return fail(std::string(NO_STDOUT));
    fd::Fd err(tool.child.take_stderr());
    // Readable once the tool has exited, without reaping it. Without one, the end of both
    // outputs stands for the exit.
    fd::Fd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, tool.child.pid(), 0)));
    const int clock_wake = rt::clock_wake_descriptor();
    std::string pending;  // an incomplete UTF-8 sequence waiting for the rest of its bytes
    auto take_text = [&](std::string bytes) -> Result<void> {
        std::string text = unicode::lossy_utf8(bytes);
        if (got.reply.size() + text.size() > MAX_REPLY_BYTES) return fail(fmt::format(fmt::runtime(REPLY_TOO_LONG), in.engine));
        got.reply += text;
        emit_stream(app, in.conversation_key, text);
        return {};
    };
    rt::SteadyTime last_output = rt::clock().steady_now();
    std::optional<rt::SteadyTime> grace_end;
    for (;;) {
        while (auto notice = feed.take()) {
            if (notice->conversation && *notice->conversation != in.conversation_key) continue;
            got.denial = denials::DeniedTool{notice->tool, notice->kind};
            return got;
        }
        if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
        if (out.fd < 0 && err.fd < 0 && (got.status || exit_watch.fd < 0)) break;
        const rt::SteadyTime now = rt::clock().steady_now();
        if (grace_end && now >= *grace_end) break;
        if (!grace_end && now >= last_output + IDLE_LIMIT) return fail(fmt::format(fmt::runtime(IDLE_STOPPED), in.engine));
        pollfd fds[5] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {feed.wake.fd, POLLIN, 0}, {clock_wake, POLLIN, 0}, {exit_watch.fd, POLLIN, 0}};
        if (::poll(fds, 5, rt::poll_limit_until(grace_end.value_or(last_output + IDLE_LIMIT))) < 0) {
            if (errno == EINTR) continue;
            return fail(util::os_error_text(errno));
        }
        if (fds[2].revents & POLLIN) feed.drain();
        if (fds[3].revents & POLLIN) rt::clear_wake_descriptor(clock_wake);
        if (fds[4].revents & POLLIN) {
            got.status = tool.wait_exit();
            exit_watch.reset();
            grace_end = rt::clock().steady_now() + EXIT_GRACE;
        }
        char buffer[READ_PIECE];
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(out.fd, buffer, sizeof buffer);
            if (n < 0 && errno != EINTR) return fail(util::os_error_text(errno));
            if (n == 0) out.reset();
            if (n > 0) {
                last_output = rt::clock().steady_now();
                std::string bytes = std::exchange(pending, {}) + std::string(buffer, static_cast<std::size_t>(n));
                std::size_t keep = incomplete_utf8_tail(bytes);
                pending = bytes.substr(bytes.size() - keep);
                bytes.resize(bytes.size() - keep);
                if (!bytes.empty()) TRY_VOID(take_text(std::move(bytes)));
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(err.fd, buffer, sizeof buffer);
            // Only the tail of standard error is wanted: a failed read just ends it.
            if (n == 0 || (n < 0 && errno != EINTR)) err.reset();
            if (n > 0) {
                last_output = rt::clock().steady_now();
                tail.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
    }
    if (!pending.empty()) TRY_VOID(take_text(std::move(pending)));
    tail.finish();
    return got;
}

}  // namespace

std::optional<std::string> codex_writable_roots(shell::App& app, const std::optional<std::string>& write_folder) {
    std::vector<std::string> folders = fs_scope::allowed_roots(app);
    if (write_folder) folders.push_back(*write_folder);
    std::erase_if(folders, [](const std::string& folder) { return !existing_folder(folder); });
    return toml_folder_array(folders);
}

std::optional<std::string> find_codex_session(const fs::path& home, const std::optional<std::string>& folder, fs::file_time_type start) {
    if (home.empty()) return std::nullopt;
    std::vector<fs::path> stack{home / ".codex" / "sessions"};
    std::vector<std::string> found;
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            // Links are not walked: one that points back up would have the search go round.
            std::error_code type_ec;
            if (it->is_symlink(type_ec)) continue;
            if (it->is_directory(type_ec)) {
                stack.push_back(it->path());
                continue;
            }
            if (it->path().extension() != ".jsonl") continue;
            std::error_code time_ec;
            fs::file_time_type modified = fs::last_write_time(it->path(), time_ec);
            if (time_ec || modified < start) continue;
            // Only the first line is read: the rest of the file is the session's whole history.
            auto line = file_read::read_first_line(it->path(), stream_readers::MAX_LINE_BYTES);
            if (!line) continue;
            json first = json_depth::parse(*line);
            if (!first.is_object() || !first.contains("payload") || !first["payload"].is_object()) continue;
            const json& payload = first["payload"];
            if (!payload.contains("session_id") || !payload["session_id"].is_string()) continue;
            if (folder) {
                std::string cwd = payload.contains("cwd") && payload["cwd"].is_string() ? payload["cwd"].get<std::string>() : "";
                if (!fs_scope::containing_root({cwd}, *folder)) continue;
            }
            found.push_back(payload["session_id"].get<std::string>());
        }
    }
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

Result<std::vector<std::string>> codex_server_switch_offs(shell::App& app, const std::string& program, const std::optional<std::string>& folder,
                                                          std::stop_token stop) {
    shim_launch::LaunchCommand launch = shim_launch::LaunchCommand::direct(program);
    for (const std::string& arg : agent_locked_args("codex")) launch.arg(arg);
    launch.arg("mcp").arg("list").arg("--json");
    launch.env("PATH", program_paths::spawn_path(program)).kill_on_drop(true);
    if (folder) launch.current_dir(*folder);
    const rt::SteadyTime deadline = rt::clock().steady_now() + CODEX_LISTING_LIMIT;
    if (auto finished = finish_launch(launch); !finished) return fail(fmt::format(fmt::runtime(LISTING_FAILED), finished.error()));
    auto spawned = shim_launch::spawn(launch);
    if (!spawned) return fail(fmt::format(fmt::runtime(LISTING_FAILED), spawned.error()));
    shim_launch::Child child = std::move(*spawned);
    if (int in = child.take_stdin(); in >= 0) ::close(in);

    std::stop_source done;
    std::promise<ListingOutput> outputs;
    auto output = outputs.get_future();
    std::thread reader([&outputs, &done, out = child.take_stdout(), err = child.take_stderr()] {
        outputs.set_value(read_both(out, err));
        done.request_stop();
    });
    std::stop_callback wake_on_stop(stop, [&done] { done.request_stop(); });
    const bool late = rt::sleep_until(deadline, done.get_token());
    const bool stopped = stop.stop_requested();
    // Unless the turn stopped, the reader answered before it woke this wait; a listing it gave
    // up on is stopped too.
    ListingOutput got = late || stopped ? ListingOutput{} : output.get();
    if (late || stopped || got.too_long) child.kill_group();
    reader.join();
    int status = child.wait();  // after a kill the group is gone; reaped on every path
    if (stopped) return fail(std::string(cloud_llm::STOPPED));
    if (late) return fail(std::string(LISTING_LATE));
    if (got.too_long) return fail(std::string(LISTING_TOO_LONG));
    if (status < 0) return fail(fmt::format(fmt::runtime(LISTING_FAILED), util::os_error_text(ECHILD)));
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::string err(unicode::trim_white_space(without_terminal_codes(unicode::lossy_utf8(got.err))));
        return fail(fmt::format(fmt::runtime(LISTING_ERROR), unicode::first_chars(err, LISTING_STDERR_CHARS)));
    }
    std::string listed(unicode::trim_white_space(unicode::lossy_utf8(got.out)));
    json servers;
    try {
        if (!json_depth::within_limit(listed)) return fail(fmt::format(fmt::runtime(LISTING_UNREADABLE), json_depth::TOO_DEEP));
        servers = json::parse(listed);
    } catch (const json::exception& e) {
        return fail(fmt::format(fmt::runtime(LISTING_UNREADABLE), json_depth::reader_text(e.what())));
    }
    if (!servers.is_array()) return fail(fmt::format(fmt::runtime(LISTING_UNREADABLE), "not an array"));
    const std::optional<std::string> ours = gateway_base_url(app);
    std::vector<std::string> switch_offs;
    for (const json& server : servers) {
        if (!server.is_object() || !server.contains("name") || !server["name"].is_string()) return fail(std::string(LISTING_NAMELESS));
        std::string name = server["name"].get<std::string>();
        const json transport = server.contains("transport") && server["transport"].is_object() ? server["transport"] : json::object();
        auto text_of = [&](const char* key) -> std::optional<std::string> {
            if (!transport.contains(key) || !transport[key].is_string()) return std::nullopt;
            return transport[key].get<std::string>();
        };
        if (name == GATEWAY_ENTRY && text_of("type") == "streamable_http" && ours && text_of("url") == *ours) continue;
        if (!valid_server_name(name)) return fail(fmt::format(fmt::runtime(LISTING_BAD_NAME), json(name).dump()));
        switch_offs.push_back("-c");
        switch_offs.push_back(fmt::format("mcp_servers.{}.enabled=false", name));
    }
    return switch_offs;
}

Result<std::string> run_agent_cli(shell::App& app, const AgentRunInputs& in) {
    const std::string& engine = in.engine;
    const std::string& key = in.conversation_key;
    // The id comes from the page or a setting: never the name of whatever program it says.
    if (!is_agent_engine(engine)) return fail(fmt::format(fmt::runtime(UNKNOWN_ENGINE), engine));
    std::stop_token stop = in.stop.stop_possible() ? in.stop : chat_turn::current_stop_token();

    const std::string program = resolve_cli_program(engine);
    const bool remote_job = key.starts_with("remote-job-");
    const bool writable = !remote_job && in.writable;
    const std::optional<std::string> write_folder = remote_job ? std::nullopt : in.write_folder;
    const bool codex = engine == "codex";
    const std::optional<std::string> session = codex && !remote_job ? codex_session_for(key) : std::nullopt;
    const fs::file_time_type start = fs::file_time_type::clock::now();
    const std::optional<fs::path> home = util::home_dir();

    shim_launch::LaunchCommand launch = shim_launch::LaunchCommand::direct(program);
    launch.env("PATH", program_paths::spawn_path(program)).kill_on_drop(true);
    const std::optional<std::string> folder = write_folder ? write_folder : working_dir_for(app, key);
    if (folder) launch.current_dir(*folder);

    AgentPlanInputs plan_in;
    plan_in.engine = engine;
    plan_in.prompt = in.prompt;
    plan_in.attachments = in.attachments;
    plan_in.writable = writable;
    plan_in.remote_job = remote_job;
    plan_in.resume_session = session;
    plan_in.effort = in.effort;
    plan_in.model = TRY(chosen_model(engine, in.model));
    if (engine == "gemini") {
        mcp::ensure_core_cli_integrations(app);
        // A file it cannot merge without losing the user's text stays as it is, and Gemini would
        // then reach the user's own servers past approval: it is not started.
        if (auto written = gateway_files::write_gemini_gateway_entry(app, home.value_or(fs::path())); !written) {
            log::warn(LOG, fmt::runtime(GEMINI_NOT_STARTED), written.error());
            return fail(written.error());
        }
    } else if (codex) {
        mcp::ensure_core_cli_integrations(app);
        if (auto updated = gateway_files::update_codex_config(app, home.value_or(fs::path())); !updated)
            log::warn(LOG, fmt::runtime(CONFIG_NOT_UPDATED), updated.error());
        if (auto token = gateway_token(app)) launch.env(std::string(gateway_files::GATEWAY_TOKEN_VARIABLE), *token);
        plan_in.switch_offs = TRY(codex_server_switch_offs(app, program, folder, stop));
        if (writable) plan_in.writable_roots = codex_writable_roots(app, write_folder);
        if (!writable) plan_in.approved_note = approved_folders_note(fs_scope::allowed_roots(app));
    }
    AgentPlan plan = agent_plan(plan_in);
    for (const std::string& arg : plan.args) launch.arg(arg);
    if (auto finished = finish_launch(launch); !finished) return fail(fmt::format(fmt::runtime(START_REFUSED), engine, program, finished.error()));

    // Registration: from here on every way out unregisters.
    auto group = std::make_shared<RunningGroup>();
    chat_turn::InFlight registration = register_cli_run([group] { group->kill(); });
    RemoteJobMark job_mark = mark_remote_job_run(key);
    // Codex and Gemini reach the gateway: while they run, a request it receives may be theirs,
    // so a refusal is never tied to another conversation's run alone.
    std::optional<chat_turn::GatewayTurn> gateway_turn;
    if (engine != "copilot" && gateway_token(app)) gateway_turn.emplace(chat_turn::register_gateway_turn(key));
    auto feed = std::make_shared<denials::DenialFeed>();
    // Copilot reaches no gateway, so no refusal can concern its run.
    std::optional<denials::DenialWatcher> watcher;
    if (engine != "copilot") watcher.emplace(feed, denials::subscribe_gateway_denials());
    std::stop_callback wake_on_stop(stop, [feed] { feed->poke(); });

    auto spawned = shim_launch::spawn(launch);
    if (!spawned) return fail(fmt::format(fmt::runtime(SPAWN_FAILED), engine, program, spawned.error()));
    StartedTool tool{std::move(*spawned), group};
    group->arm(tool.child.pid());
    if (stop.stop_requested()) group->kill();

    if (int stdin_fd = tool.child.take_stdin(); stdin_fd >= 0) {
        if (plan.stdin_text.empty()) ::close(stdin_fd);
        else spawn_stdin_writer(stdin_fd, plan.stdin_text, engine);
    }
    StderrTail tail;
    ToolOutput got = TRY(read_tool(app, in, tool, *feed, stop, tail));
    std::string& reply = got.reply;

    int status = 0;
    if (got.denial) {
        log::warn(LOG, fmt::runtime(REFUSED_LOG), got.denial->label, engine);
        (void)tool.kill_and_reap();  // refused: how the tool ended says nothing more
        denials::store_denial(key, *got.denial);
        std::string suffix = denials::denial_reply_suffix(*got.denial, reply);
        reply += suffix;
        emit_stream(app, key, suffix);
    } else {
        status = got.status ? *got.status : tool.wait_exit();
        if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
        // Text that stopped short of its end is no answer.
        if (auto killed = killed_by_signal(engine, status); killed && !unicode::trim_white_space(reply).empty()) return fail(*killed);
    }

    if (!got.denial && unicode::trim_white_space(reply).empty()) {
        bool exited_ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (auto failure = empty_reply_failure(engine, exited_ok, tail.text())) return fail(*failure);
    }
    if (codex && !session && !got.denial && !unicode::trim_white_space(reply).empty() && home)
        if (auto found = find_codex_session(*home, folder, start)) remember_codex_session(key, *found);
    // A stop that came while the run was finishing ends it as stopped all the same.
    if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
    if (got.denial || !in.handles_write_requests || writable || !write_request_marker(reply)) emit_done(app, key, reply);
    return reply;
}

Result<std::string> chat_agent_cli_auto(shell::App& app, const std::string& engine, const std::string& prompt, const std::string& conversation_key,
                                        const std::vector<SavedAttachment>& attachments, bool writable, std::stop_token stop) {
    AgentRunInputs inputs{.engine = engine,
                          .prompt = prompt,
                          .conversation_key = conversation_key,
                          .attachments = attachments,
                          .model = "",
                          .effort = "auto",
                          .write_folder = std::nullopt,
                          .writable = writable,
                          .handles_write_requests = false,
                          .stop = std::move(stop)};
    return run_agent_cli(app, inputs);
}

Result<std::string> prompt_agent_cli(shell::App& app, const std::string& engine, const std::string& prompt, const std::string& conversation_key) {
    return chat_agent_cli_auto(app, engine, prompt, conversation_key, {}, false);
}

}  // namespace qir::cli_llm
