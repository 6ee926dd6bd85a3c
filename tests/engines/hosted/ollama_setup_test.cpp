// Setting up the local engine: starting the server (a stand-in `ollama` on PATH, its probes on
// the process clock), downloading a model with progress events, choosing the model by memory,
// installing only a script whose digest the build pinned, and the status commands.
#include "engines/hosted/ollama_setup.hpp"

#include "core/file_read.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/private_temp.hpp"
#include "support/proc_files.hpp"
#include "support/env_override.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qir::ollama::setup_test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

class SetupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            if (e.name == "ollama-setup-progress") progress.push_back(json::parse(e.payload_json));
            if (e.name == "ollama-status") statuses.push_back(e.payload_json);
        });
    }
    std::vector<json> events() {
        std::lock_guard guard(lock);
        return progress;
    }
    // The "ollama-status" payloads as sent, member order included.
    std::vector<std::string> status_events() {
        std::lock_guard guard(lock);
        return statuses;
    }
    void clear() {
        std::lock_guard guard(lock);
        progress.clear();
    }
    std::size_t requests_to(const test::FakeLlmServer& server, const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.path == path;
        return n;
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::mutex lock;
    std::vector<json> progress;
    std::vector<std::string> statuses;
};

json step(std::string_view name, int percent, std::string_view label) { return json{{"step", name}, {"progress", percent}, {"label", label}}; }

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ---- starting the server ----

// A loopback listener that closes the first `silent` connections without a word (no server
// yet) and answers the later ones, counting them.
class ProbeTarget {
public:
    explicit ProbeTarget(int silent) : m_silent(silent) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0) throw std::runtime_error("bind");
        socklen_t size = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) return;
                if (m_seen.fetch_add(1) >= m_silent) {
                    char buffer[2048];
                    (void)!::read(conn, buffer, sizeof buffer);
                    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n\r\n{\"models\":[]}";
                    (void)!::write(conn, answer, sizeof answer - 1);
                }
                ::close(conn);
            }
        });
    }
    ~ProbeTarget() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int seen() const { return m_seen.load(); }

private:
    int m_silent;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_seen{0};
    std::thread m_thread;
};

// The session id of a process, from /proc; -1 when it is gone.
long session_of(pid_t pid) {
    auto fields = test::proc_stat_fields(pid);  // state ppid pgrp session ...
    return fields.size() > 3 ? std::stol(fields[3]) : -1;
}

TEST_F(SetupFixture, AServerAnsweringAlreadyStartsNothingAndSaysNothing) {
    ProbeTarget running(0);
    ASSERT_TRUE(start_server_at(app, running.base(), "/nonexistent/ollama"));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(status_events().empty());
    EXPECT_EQ(running.seen(), 1);
}

// The stand-in `ollama` records how it was started and waits on a FIFO; the server answers from
// the third check after the start. The process clock is a manual one, so each one-second wait
// ends when the test moves the clock.
TEST_F(SetupFixture, TheServerStartsInASessionOfItsOwnAndIsReapedWhenItEnds) {
    for (const char* fixed : {"/usr/local/bin/ollama", "/usr/bin/ollama", "/opt/homebrew/bin/ollama"})
        if (std::filesystem::exists(fixed)) GTEST_SKIP() << fixed << " exists: the stand-in on PATH would not be found first";
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto fifo = dir.path() / "stop";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream script(bin / "ollama");
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" << (dir.path() / "args").string() << "'\necho $$ > '" << (dir.path() / "pid").string()
               << ".tmp'\nmv '" << (dir.path() / "pid").string() << ".tmp' '" << (dir.path() / "pid").string() << "'\nread -r line < '"
               << fifo.string() << "'\n";
    }
    std::filesystem::permissions(bin / "ollama", std::filesystem::perms::owner_all);
    test::EnvOverride path("PATH", bin.string() + ":" + std::getenv("PATH"));
    ASSERT_EQ(find_binary(), "ollama");

    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    test::LogCapture log;
    ProbeTarget server(3);  // the check before the start and two after it find nothing
    auto starting = std::async(std::launch::async, [&] { return start_server_at(app, server.base(), find_binary()); });
    for (int i = 0; i < 400 && starting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        int before = server.seen();
        clock->advance(std::chrono::seconds(1));
        // A move made before the wait began is not counted by it: wait for the check, or move again.
        for (int j = 0; j < 20 && server.seen() == before; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rt::set_clock(nullptr);
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto started = starting.get();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(events(), (std::vector<json>{step("starting", 0, "Starting Ollama..."), step("starting", 100, "Ollama running")}));
    EXPECT_EQ(status_events(), std::vector<std::string>{R"({"running":true,"installed":true})"}) << "the interface is told the server runs";
    EXPECT_THAT(log.text(), HasSubstr("[ollama] started after 3s"));
    EXPECT_THAT(log.text(), HasSubstr("[ollama] starting with binary: ollama"));

    std::optional<std::string> pid_text;
    for (int i = 0; i < 500 && !(pid_text = file_read::read_own(dir.path() / "pid")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pid_text);
    pid_t pid = std::stoi(*pid_text);
    EXPECT_EQ(file_read::read_own(dir.path() / "args"), "serve\n");
    EXPECT_EQ(session_of(pid), pid) << "the server leads a session of its own";
    {
        std::ofstream stop(fifo);
        stop << "stop\n";
    }
    // Reaped, not left a zombie: its /proc entry goes once it is waited for.
    bool gone = false;
    for (int i = 0; i < 1000 && !(gone = !std::filesystem::exists("/proc/" + std::to_string(pid))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone);
}

TEST_F(SetupFixture, AProgramThatCannotStartFailsPlainly) {
    std::string base;
    {
        test::FakeLlmServer gone;
        base = gone.url("");
    }
    auto started = start_server_at(app, base, (dir.path() / "no-such-ollama").string());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Failed to start Ollama: No such file or directory")) << started.error();
    EXPECT_EQ(events(), std::vector<json>{step("starting", 0, "Starting Ollama...")});
    EXPECT_TRUE(status_events().empty());
}

// ---- downloading a model ----

TEST_F(SetupFixture, PullsReportProgressAndFailOnTheServersError) {
    test::FakeLlmServer server;
    server.serve_ollama({test::OllamaModel{.name = "qwen3.5:9b"}});
    server.fail_pull("broken:1b", "pull model manifest: file does not exist");
    server.push_for("/api/pull", {500, "text/plain", {"busy"}, false, {}});

    struct Case {
        std::string model;
        Result<void> outcome;
        std::size_t pulls;  // requests to /api/pull so far
        std::vector<json> events;
    };
    const Case cases[] = {
        {"", fail(std::string(NO_MODEL_NAME)), 0, {}},
        {"qwen3.5:9b", {}, 0, {step("pulling", 100, "qwen3.5:9b ready")}},
        {"qwen3.5", fail("Pull failed: HTTP 500 Internal Server Error"), 1, {step("pulling", 0, "Downloading qwen3.5...")}},
        // "qwen3" is not "qwen3.5:9b": it is downloaded.
        {"qwen3",
         {},
         2,
         {step("pulling", 0, "Downloading qwen3..."), step("pulling", 25, "Downloading qwen3... 25%"), step("pulling", 50, "Downloading qwen3... 50%"),
          step("pulling", 100, "Downloading qwen3... 100%"), step("pulling", 0, "verifying sha256 digest"), step("pulling", 0, "success"),
          step("pulling", 100, "qwen3 ready")}},
        // Now listed as "qwen3:latest", which a name without a tag means.
        {"qwen3", {}, 2, {step("pulling", 100, "qwen3 ready")}},
        {"broken:1b", fail("Pull failed: pull model manifest: file does not exist"), 3, {step("pulling", 0, "Downloading broken:1b...")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        clear();
        std::size_t lists_before = requests_to(server, "/api/tags");
        EXPECT_EQ(pull_model_at(app, server.url(""), c.model), c.outcome);
        EXPECT_EQ(requests_to(server, "/api/pull"), c.pulls);
        EXPECT_EQ(events(), c.events);
        if (c.model.empty()) {
            EXPECT_EQ(requests_to(server, "/api/tags"), lists_before) << "nothing is sent for an empty name";
        }
    }
    auto pulls = server.requests();
    auto qwen3 = std::find_if(pulls.begin(), pulls.end(), [](const auto& r) { return r.path == "/api/pull" && r.body.find("\"qwen3\"") != std::string::npos; });
    ASSERT_NE(qwen3, pulls.end());
    EXPECT_EQ(qwen3->body, R"({"name":"qwen3","stream":true})");
}

// A download that goes wrong is no success: a progress line that never ends, an error line
// nested too deep to read, a line that is not JSON, or a stream that ends before "success"
// each fail with a sentence, and the model is never called ready.
TEST_F(SetupFixture, APullThatBreaksOffFailsWithASentence) {
    test::FakeLlmServer server;
    server.serve_ollama({});
    const std::string manifest = R"({"status":"pulling manifest"})" "\n";
    const std::string success = R"({"status":"success"})" "\n";
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const struct {
        const char* what;
        test::ScriptedReply reply;
        std::string error;
    } cases[] = {
        {"an endless line", {200, "application/x-ndjson", {manifest, R"({"status":")"}, false, std::string(1 << 20, 'a')},
         std::string(PULL_LINE_TOO_LONG)},
        {"an error nested too deep", {200, "application/x-ndjson", {manifest, R"({"error":)" + deep + "}\n", success}, false, {}},
         "Pull failed: Ollama sent a progress line that could not be read: The JSON document is nested more than 512 levels deep."},
        {"a line that is not JSON", {200, "application/x-ndjson", {manifest, "pulling...\n", success}, false, {}},
         "Pull failed: Ollama sent a progress line that could not be read: parse error at line 1, column 1: "},
        {"no success", {200, "application/x-ndjson", {manifest, R"({"status":"verifying sha256 digest"})" "\n"}, false, {}},
         std::string(PULL_UNFINISHED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        server.push_for("/api/pull", c.reply);
        auto pulled = pull_model_at(app, server.url(""), "broken:2b");
        ASSERT_FALSE(pulled);
        EXPECT_THAT(pulled.error(), HasSubstr(c.error));
        EXPECT_EQ(events().back(), step("pulling", 0, "Downloading broken:2b...")) << "never ready";
    }
}

// A server that answers a download with one line and then nothing is not waited on for ever:
// a stop ends the download at once, and without one the idle limit ends it.
TEST_F(SetupFixture, ASilentPullIsStoppedOrTimesOut) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    test::FakeLlmServer server;
    server.serve_ollama({});
    // A line with progress, whose event says that the client has read it: the silence is
    // counted from there.
    const std::string started = R"({"status":"pulling 6a0746a1ec1a","total":100,"completed":10})" "\n";
    auto seen = [&](const std::string& model) {
        const json expected = step("pulling", 10, "Downloading " + model + "... 10%");
        for (int i = 0; i < 1000; ++i) {
            auto sent = events();
            if (std::ranges::find(sent, expected) != sent.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    server.push_for("/api/pull", {200, "application/x-ndjson", {started}, true, {}});
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return pull_model_at(app, server.url(""), "silent:1b", stop.get_token()); });
    ASSERT_TRUE(seen("silent:1b"));
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), fail("The download of silent:1b was stopped."));
    EXPECT_TRUE(server.wait_until_client_closed());

    server.push_for("/api/pull", {200, "application/x-ndjson", {started}, true, {}});
    auto silent = std::async(std::launch::async, [&] { return pull_model_at(app, server.url(""), "silent:2b"); });
    ASSERT_TRUE(seen("silent:2b"));
    clock->advance(PULL_IDLE_LIMIT - std::chrono::seconds(1));
    EXPECT_EQ(silent.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(2));
    ASSERT_EQ(silent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(silent.get(), fail("Stream error: no data arrived for 300 seconds"));
    server.release();
    rt::set_clock(nullptr);
}

// ---- memory ----

TEST(OllamaMemory, TheModelFollowsTheMemorySize) {
    const struct {
        const char* meminfo;
        std::optional<std::uint64_t> bytes;
        const char* model;
    } cases[] = {
        {"MemTotal:        8388608 kB\nMemFree:  100 kB\n", 8ull << 30, "qwen3.5:4b"},
        {"MemTotal:       16252928 kB\n", 16252928ull * 1024, "qwen3.5:4b"},  // 15.5 GiB: 15 whole
        {"MemFree: 1 kB\nMemTotal:       16777216 kB\n", 16ull << 30, "qwen3.5:9b"},
        {"MemTotal:       524288 kB\n", 512ull << 20, "qwen3.5:9b"},  // under one whole GiB
        {"MemTotal: lots\n", std::nullopt, "qwen3.5:9b"},
        {"MemTotal: 123 MB\n", std::nullopt, "qwen3.5:9b"},
        {"", std::nullopt, "qwen3.5:9b"},
        {"\xff\xfe garbage", std::nullopt, "qwen3.5:9b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory_bytes(c.meminfo), c.bytes) << c.meminfo;
        EXPECT_EQ(recommended_model(memory_bytes(c.meminfo)), c.model) << c.meminfo;
    }
    auto real = file_read::read_own("/proc/meminfo");
    ASSERT_TRUE(real);
    EXPECT_TRUE(memory_bytes(*real)) << "this machine's own /proc/meminfo reads";
}

// ---- installing ----

std::vector<std::string> install_files(shell::App& app) {
    std::vector<std::string> out;
    auto folder = shell::private_temp_dir(app.paths().data_dir);
    if (!folder) return out;
    for (const auto& entry : std::filesystem::directory_iterator(*folder))
        if (entry.path().filename().string().starts_with("ollama-install-")) out.push_back(entry.path().string());
    return out;
}

TEST_F(SetupFixture, OnlyTheScriptWithThePinnedDigestRuns) {
    test::FakeLlmServer scripts;
    const auto marker = dir.path() / "installed";
    const std::string script = "#!/bin/sh\nprintf ran > '" + marker.string() + "'\n";
    std::string changed = script;
    changed[changed.size() - 2] = 'X';  // one byte of the quoted path
    const std::string digest = util::sha256_hex(script);

    struct Case {
        const char* what;
        std::string served;
        std::string pinned;
        std::string error;  // empty: installed
    };
    const Case cases[] = {
        {"no digest pinned", script, "", fmt::format(fmt::runtime(NO_CHECKED_INSTALLER), INSTALL_BY_HAND)},
        {"one byte changed", changed, digest, fmt::format(fmt::runtime(INSTALLER_CHANGED), INSTALL_BY_HAND)},
        {"the pinned script", script, upper(digest), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        std::size_t asked = scripts.request_count();
        if (!c.pinned.empty()) scripts.push_for("/install.sh", {200, "text/x-sh", {c.served}, false, {}});
        auto installed = install(app, InstallScript{scripts.url("/install.sh"), c.pinned});
        if (c.error.empty()) {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_EQ(file_read::read_own(marker), "ran");
            EXPECT_EQ(events(), (std::vector<json>{step("installing", 0, "Installing Ollama..."), step("installing", 100, "Ollama installed")}));
        } else {
            EXPECT_EQ(installed, fail(c.error));
            EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing ran";
            EXPECT_TRUE(events().empty());
        }
        EXPECT_EQ(scripts.request_count(), asked + (c.pinned.empty() ? 0 : 1)) << "without a digest nothing is downloaded";
        EXPECT_TRUE(install_files(app).empty()) << "the saved script is removed";
    }
    EXPECT_THAT(std::string(INSTALL_BY_HAND), HasSubstr("https://ollama.com/download"));
}

TEST_F(SetupFixture, AFailingInstallScriptFailsTheSetUp) {
    test::FakeLlmServer scripts;
    const std::string script = "#!/bin/sh\nexit 3\n";
    scripts.push_for("/install.sh", {200, "text/x-sh", {script}, false, {}});
    EXPECT_EQ(install(app, InstallScript{scripts.url("/install.sh"), util::sha256_hex(script)}), fail("Ollama install script failed"));
    scripts.push_for("/install.sh", {404, "text/plain", {"gone"}, false, {}});
    auto missing = install(app, InstallScript{scripts.url("/install.sh"), util::sha256_hex(script)});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("(404 Not Found)"));
}

// The whole set-up: installed with the pinned script, the server already answering, the model
// for 8 GiB already present.
TEST_F(SetupFixture, TheWholeSetUpEndsReady) {
    if (is_installed()) GTEST_SKIP() << "Ollama is installed on this machine";
    test::FakeLlmServer server;
    server.serve_ollama({test::OllamaModel{.name = "qwen3.5:4b"}});
    const std::string script = "#!/bin/sh\nexit 0\n";
    server.push_for("/install.sh", {200, "text/x-sh", {script}, false, {}});
    const auto meminfo = dir.path() / "meminfo";
    std::ofstream(meminfo) << "MemTotal:        8388608 kB\n";

    SetupPlaces places{server.url(""), "/nonexistent/ollama", meminfo, InstallScript{server.url("/install.sh"), util::sha256_hex(script)}};
    auto done = setup(app, places);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(events(), (std::vector<json>{step("installing", 0, "Installing Ollama..."), step("installing", 100, "Ollama installed"),
                                           step("pulling", 100, "qwen3.5:4b ready"), step("complete", 100, "Ollama ready")}));
}

// ---- the status commands ----

TEST_F(SetupFixture, TheStatusTellsWhatIsInstalledRunningPresentAndSelected) {
    auto status_of = [&](const std::string& base) { return status_at(app, base); };
    std::string stopped;
    {
        test::FakeLlmServer gone;
        stopped = gone.url("");
    }
    EXPECT_EQ(status_of(stopped).dump(),
              fmt::format(R"({{"installed":{},"running":false,"models":[],"selected_model":"qwen3.5:9b"}})", is_installed()));

    for (const char* chosen : {"llama3.2:3b", ""}) {
        shell::Payload payload = json{{"model", chosen}};
        ASSERT_TRUE(set_ollama_model(app, shell::Args("set_ollama_model", payload)));
        EXPECT_EQ(status_of(stopped)["selected_model"], chosen) << "stored as given";
    }

    test::FakeLlmServer server;
    server.serve_ollama({test::OllamaModel{.name = "status-m:1b", .size = 5, .capabilities = {"completion"}}});
    auto on = status_of(server.url(""));
    EXPECT_EQ(on["running"], true);
    EXPECT_EQ(on["models"].dump(), R"([{"name":"status-m:1b","size":5,"modified_at":"2026-03-15T10:00:00.123456789Z","capabilities":["completion"]}])");
}

}  // namespace
}  // namespace qir::ollama::setup_test
