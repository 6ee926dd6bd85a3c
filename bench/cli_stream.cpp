// How fast a Claude Code run turns the tool's stream into chat events: the stand-in for
// Claude Code (tests/support/fake-claude.mjs) prints 100,000 stream-json text events; the real
// program in --headless mode runs it as a chat turn and each event reaches /events as
// "chat-stream". Beside it, the same stand-in's output read from a plain pipe and dropped.
// Prints lines per second for both (the run's: from the command to "chat-stream-done" on
// /events, or to the command's answer when that reader was dropped) and their ratio, and how
// many "chat-stream" events a reader of /events got: the event hub drops the stream of a
// reader that falls behind.
#include "support/app_process.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t EVENTS = 100'000;

json script() {
    json delta{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "token "}}}};
    return json::array({json::array({{{"emit", qir::test::claude_init()}}, {{"repeat", EVENTS}, {"emit", delta}}, {{"emit", qir::test::claude_result("")}}})});
}

// The stand-in's whole output through a pipe, dropped: seconds, or a negative number.
double plain_pipe(const fs::path& program, std::size_t& lines) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    auto started = Clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) return -1;
    char buffer[8192];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds;
}

}  // namespace

int main() {
    qir::test::FakeClaude fake;  // HOME, the scripts and the records in a private folder
    fake.script(script());
    std::size_t piped_lines = 0;
    double piped = plain_pipe(fake.program(), piped_lines);
    if (piped <= 0) {
        std::fprintf(stderr, "the stand-in did not run\n");
        return 1;
    }

    qir::test::AppProcess app(fake.home(), {}, std::string{},
                              qir::test::Launch{.env = {"FAKE_CLAUDE_SCRIPT=" + (fake.folder() / "script.json").string(),
                                                        "FAKE_CLAUDE_RECORD=" + (fake.folder() / "records").string()}});
    if (!app.wait_ready()) {
        std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
        return 1;
    }
    std::mutex lock;
    std::size_t arrived = 0;
    bool done = false;
    Clock::time_point finished{};
    httplib::Client events("127.0.0.1", app.port());
    events.set_read_timeout(std::chrono::seconds(300));
    std::thread reader([&] {
        std::string buffer;
        events.Get("/events", {{"X-QIR-Key", app.key()}}, [&](const char* data, size_t size) {
            buffer.append(data, size);
            std::size_t start = 0;
            for (std::size_t end; (end = buffer.find("\n\n", start)) != std::string::npos; start = end + 2) {
                std::string_view block(buffer.data() + start, end - start);
                std::lock_guard guard(lock);
                if (block.starts_with("event: chat-stream\n")) {
                    ++arrived;
                } else if (block.starts_with("event: chat-stream-done\n")) {
                    finished = Clock::now();
                    done = true;
                }
            }
            buffer.erase(0, start);
            std::lock_guard guard(lock);
            return !done;
        });
    });
    while (!app.output_contains("Interface:")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the /events stream is open

    json args{{"message", "Stream"}, {"conversationId", "bench"}, {"history", json::array()}, {"engine", "claude"}, {"model", ""},
              {"effort", "auto"},    {"siteDomain", ""},          {"siteProducts", json::array()}, {"attachments", json::array()}};
    auto started = Clock::now();
    auto answer = app.invoke("chat_cli", args.dump());
    // The command answers once "chat-stream-done" was emitted: the end when the reader of
    // /events was dropped for falling behind (the hub does that, and then no end arrives).
    auto answered = Clock::now();
    reader.join();
    app.terminate();
    app.wait_exit();
    if (answer.status != 200) {
        std::fprintf(stderr, "turn failed (status %d): %s\n", answer.status, answer.body.substr(0, 300).c_str());
        return 1;
    }
    double through = std::chrono::duration<double>((done ? finished : answered) - started).count();
    double piped_rate = static_cast<double>(piped_lines) / piped;
    double app_rate = static_cast<double>(EVENTS + 2) / through;
    std::printf("events %zu\nplain pipe: %zu lines in %.3f s, %.0f lines/s\n", EVENTS, piped_lines, piped, piped_rate);
    std::printf("run to chat-stream-done (%s): %zu lines in %.3f s, %.0f lines/s\nratio %.2f\n",
                done ? "seen on /events" : "the command's answer", EVENTS + 2, through, app_rate, app_rate / piped_rate);
    std::printf("chat-stream events a reader of /events got: %zu of %zu%s\n", arrived, EVENTS,
                done ? "" : " (the stream was dropped as a reader that fell behind)");
    return 0;
}
