// The latency that a chat turn adds to each streamed piece of the reply, for both engines. A
// loopback stand-in of the model's server streams a 10,000-piece reply, one piece per write, one
// every millisecond, to the real program in --headless mode; each piece's time from its write to
// its "chat-stream" event on /events is measured in this process, on one clock. Prints the
// median and the 99th percentile.
//  - hosted: the Anthropic API (its key in a private gnome-keyring), through chat_cloud;
//  - local: Ollama on its real address, 127.0.0.1:11434, in a network namespace of the
//    benchmark's own, through chat_local; beside it `curl -N` reads the same stream to
//    /dev/null, the floor of what reading the stream costs.
#include "support/app_process.hpp"
#include "support/inside.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t TOKENS = 10'000;
constexpr auto PACE = std::chrono::microseconds(1000);

std::string event(const char* name, const json& data) { return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"; }

constexpr int OLLAMA_PORT = 11434;
constexpr std::string_view LOCAL_INSIDE = "--local-inside";  // the run inside the namespace

// Write times of the pieces (by the stand-in server) and arrival times of their events.
struct Times {
    std::vector<Clock::time_point> sent = std::vector<Clock::time_point>(TOKENS);
    std::vector<Clock::time_point> seen = std::vector<Clock::time_point>(TOKENS);
};

// Reads /events until every piece "t<i> " has come as a "chat-stream" event, noting when.
class EventReader {
public:
    EventReader(qir::test::AppProcess& app, Times& times) : m_events("127.0.0.1", app.port()) {
        m_events.set_read_timeout(std::chrono::seconds(120));
        m_reader = std::thread([this, key = app.key(), &times] {
            std::string buffer;
            m_events.Get("/events", {{"X-QIR-Key", key}}, [&](const char* data, size_t size) {
                auto now = Clock::now();
                buffer.append(data, size);
                constexpr std::string_view head = "event: chat-stream\ndata: ";
                // Records are parsed where they lie; what is consumed leaves the buffer once
                // per read, so an unpaced stream costs this reader no more than its bytes.
                std::size_t start = 0;
                for (std::size_t end; (end = buffer.find("\n\n", start)) != std::string::npos; start = end + 2) {
                    std::string_view record(buffer.data() + start, end - start);
                    if (!record.starts_with(head)) continue;
                    json payload = json::parse(record.substr(head.size()), nullptr, false);
                    std::string text = payload.is_object() ? payload.value("content", "") : "";
                    // A stream that lagged carries several pieces in one record: "t5 t6 t7 ".
                    std::lock_guard guard(m_lock);
                    for (std::size_t at = 0; at < text.size();) {
                        std::size_t space = text.find(' ', at);
                        if (space == std::string::npos) space = text.size();
                        std::string_view word(text.data() + at, space - at);
                        at = space + 1;
                        if (word.size() < 2 || word[0] != 't') continue;
                        std::size_t i = 0;
                        auto parsed = std::from_chars(word.data() + 1, word.data() + word.size(), i);
                        if (parsed.ec != std::errc() || i >= TOKENS) continue;
                        times.seen[i] = now;
                        ++m_arrived;
                    }
                }
                buffer.erase(0, start);
                std::lock_guard guard(m_lock);
                return m_arrived < TOKENS;
            });
        });
    }
    // Waits for the reader; the count of pieces seen.
    std::size_t join() {
        m_reader.join();
        std::lock_guard guard(m_lock);
        return m_arrived;
    }

private:
    httplib::Client m_events;
    std::thread m_reader;
    std::mutex m_lock;
    std::size_t m_arrived = 0;
};

void print_latency(const char* engine, const Times& times) {
    std::vector<double> micros;
    for (std::size_t i = 0; i < TOKENS; ++i) micros.push_back(std::chrono::duration<double, std::micro>(times.seen[i] - times.sent[i]).count());
    std::ranges::sort(micros);
    std::printf("%s: pieces %zu, one every %lld us\n%s: median %.0f us\n%s: p99 %.0f us\n%s: max %.0f us\n", engine, TOKENS,
                static_cast<long long>(PACE.count()), engine, micros[TOKENS / 2], engine, micros[TOKENS * 99 / 100], engine, micros.back());
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int hosted() {
    qir::test::TempDir dir;
    qir::test::KeyringSession keyring{dir.path() / "home"};
    if (!keyring.failure().empty()) {
        std::fprintf(stderr, "no keyring: %s\n", keyring.failure().c_str());
        return 1;
    }
    auto env = keyring.client_env();
    env["VAULT_ITEM"] = json{{"cloud.anthropic.api_key", "sk-ant-bench-0123456789"}}.dump();
    auto stored = qir::test::run_program(
        {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    if (stored.status != 0) return 1;

    Times times;
    httplib::Server server;
    server.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
        auto next = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("text/event-stream", [&, next](std::size_t, httplib::DataSink& sink) {
            std::string bytes;
            if (*next == 0) {
                bytes = event("message_start", {{"type", "message_start"},
                                                {"message", {{"id", "m"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                                                             {"model", "claude-sonnet-5-5"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
                        event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
            }
            if (*next < TOKENS) {
                std::size_t i = (*next)++;
                std::this_thread::sleep_for(PACE);
                bytes += event("content_block_delta",
                               {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "t" + std::to_string(i) + " "}}}});
                times.sent[i] = Clock::now();
                return sink.write(bytes.data(), bytes.size());
            }
            bytes = event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
                    event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", TOKENS}}}}) +
                    event("message_stop", {{"type", "message_stop"}});
            sink.write(bytes.data(), bytes.size());
            sink.done();
            return true;
        });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const auto home = dir.path() / "home";
    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    std::filesystem::create_directories(data_dir);
    qir::test::write_file(data_dir / "settings.json",
                          json{{"cloud_anthropic_base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1/messages"}}.dump());
    qir::test::AppProcess app(home, {}, std::string{}, qir::test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    if (!app.wait_ready()) {
        std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
        return 1;
    }

    EventReader reader(app, times);
    json args{{"message", "Stream"}, {"conversationId", "bench"}, {"history", json::array()}, {"siteDomain", ""}, {"siteProducts", json::array()},
              {"attachments", json::array()}, {"providerId", "anthropic"}, {"minimal", true}};
    auto answer = app.invoke("chat_cloud", args.dump());
    std::size_t arrived = reader.join();
    server.stop();
    serving.join();
    app.terminate();
    app.wait_exit();
    if (answer.status != 200 || arrived != TOKENS) {
        std::fprintf(stderr, "turn failed (status %d, %zu of %zu tokens seen): %s\n", answer.status, arrived, TOKENS, answer.body.substr(0, 300).c_str());
        return 1;
    }
    print_latency("hosted", times);
    return 0;
}

// In the namespace: the stand-in Ollama on 127.0.0.1:11434 streams the reply as NDJSON lines,
// first to `curl -N`, then to the program.
int local_inside() {
    if (!qir::test::loopback_up()) {
        std::fprintf(stderr, "the loopback interface did not come up: %s\n", std::strerror(errno));
        return 1;
    }
    Times times;
    Clock::time_point first_write{}, last_write{};
    httplib::Server server;
    server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"models":[]})", "application/json"); });
    server.Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
        auto next = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/x-ndjson", [&, next](std::size_t, httplib::DataSink& sink) {
            auto line = [](const std::string& content, bool done) {
                json out{{"model", "qwen3.5:9b"}, {"created_at", "2026-03-15T10:00:10.000000000Z"}, {"message", {{"role", "assistant"}, {"content", content}}}};
                if (done) out["done_reason"] = "stop";
                out["done"] = done;
                return out.dump() + "\n";
            };
            if (*next < TOKENS) {
                std::size_t i = (*next)++;
                std::this_thread::sleep_for(PACE);
                std::string bytes = line("t" + std::to_string(i) + " ", false);
                auto now = Clock::now();
                times.sent[i] = now;
                if (i == 0) first_write = now;
                last_write = now;
                return sink.write(bytes.data(), bytes.size());
            }
            std::string bytes = line("", true);
            sink.write(bytes.data(), bytes.size());
            sink.done();
            return true;
        });
    });
    if (!server.bind_to_port("127.0.0.1", OLLAMA_PORT)) {
        std::fprintf(stderr, "could not listen on 127.0.0.1:%d\n", OLLAMA_PORT);
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });

    // The floor: curl reads the same stream and throws it away.
    auto curl = qir::test::run_program({"curl", "-N", "-s", "-o", "/dev/null", "-d", R"({"model":"qwen3.5:9b","messages":[],"stream":true})",
                                        "http://127.0.0.1:" + std::to_string(OLLAMA_PORT) + "/api/chat"});
    auto curl_done = Clock::now();
    if (curl.status != 0) {
        std::fprintf(stderr, "curl failed (%d): %s\n", curl.status, curl.errors.c_str());
        return 1;
    }
    double curl_stream_ms = millis(last_write - first_write);
    double curl_tail_ms = millis(curl_done - last_write);

    qir::test::TempDir dir;
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / "data" / "com.torvan.qirdesktop");
    qir::test::AppProcess app(home);
    if (!app.wait_ready()) {
        std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
        return 1;
    }
    EventReader reader(app, times);
    json args{{"message", "Stream"}, {"conversationId", "bench"}, {"history", json::array()}, {"siteDomain", ""},
              {"siteProducts", json::array()}, {"attachments", json::array()}, {"minimal", true}};
    auto answer = app.invoke("chat_local", args.dump());
    std::size_t arrived = reader.join();
    server.stop();
    serving.join();
    app.terminate();
    app.wait_exit();
    if (answer.status != 200 || arrived != TOKENS) {
        std::fprintf(stderr, "local turn failed (status %d, %zu of %zu pieces seen): %s\n", answer.status, arrived, TOKENS,
                     answer.body.substr(0, 300).c_str());
        return 1;
    }
    print_latency("local", times);
    double ours_tail_ms = millis(times.seen[TOKENS - 1] - times.sent[TOKENS - 1]);
    // The whole stream's length shows how much the reader held the writer back.
    std::printf("local: curl -N to /dev/null: stream %.0f ms, ended %.3f ms after the last write\n", curl_stream_ms, curl_tail_ms);
    std::printf("local: QIR to /events:       stream %.0f ms, last event %.3f ms after the last write\n", millis(last_write - first_write),
                ours_tail_ms);
    return 0;
}

// The local part again, in a user and network namespace of its own (the Ollama port is free
// there whatever runs on this machine).
int local() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto run = qir::test::run_program({"unshare", "--user", "--map-root-user", "--net", self.string(), std::string(LOCAL_INSIDE)});
    std::fputs(run.output.c_str(), stdout);
    std::fputs(run.errors.c_str(), stderr);
    return run.status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == LOCAL_INSIDE) return local_inside();
    int hosted_status = hosted();
    int local_status = local();
    return hosted_status != 0 || local_status != 0 ? 1 : 0;
}
