// The latency that a hosted chat turn adds to each streamed token: a loopback stand-in of the
// Anthropic API streams a 10,000-token reply, one token per write, one every millisecond, to
// the real program in --headless mode (its key in a private gnome-keyring); each token's time
// from its write to its "chat-stream" event on /events is measured in this process, on one
// clock. Prints the median and the 99th percentile.
#include "support/app_process.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t TOKENS = 10'000;
constexpr auto PACE = std::chrono::microseconds(1000);

std::string event(const char* name, const json& data) { return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"; }

}  // namespace

int main() {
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

    std::vector<Clock::time_point> sent(TOKENS), seen(TOKENS);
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
                sent[i] = Clock::now();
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

    std::mutex lock;
    std::size_t arrived = 0;
    httplib::Client events("127.0.0.1", app.port());
    events.set_read_timeout(std::chrono::seconds(120));
    std::thread reader([&] {
        std::string buffer;
        events.Get("/events", {{"X-QIR-Key", app.key()}}, [&](const char* data, size_t size) {
            auto now = Clock::now();
            buffer.append(data, size);
            const std::string head = "event: chat-stream\ndata: ";
            for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
                if (!buffer.starts_with(head)) continue;
                json payload = json::parse(buffer.substr(head.size(), end - head.size()), nullptr, false);
                std::string text = payload.value("content", "");
                if (text.size() < 2 || text[0] != 't') continue;
                std::size_t i = std::stoul(text.substr(1));
                std::lock_guard guard(lock);
                if (i < TOKENS) {
                    seen[i] = now;
                    ++arrived;
                }
            }
            std::lock_guard guard(lock);
            return arrived < TOKENS;
        });
    });

    json args{{"message", "Stream"}, {"conversationId", "bench"}, {"history", json::array()}, {"siteDomain", ""}, {"siteProducts", json::array()},
              {"attachments", json::array()}, {"providerId", "anthropic"}, {"minimal", true}};
    auto answer = app.invoke("chat_cloud", args.dump());
    reader.join();
    server.stop();
    serving.join();
    app.terminate();
    app.wait_exit();
    if (answer.status != 200 || arrived != TOKENS) {
        std::fprintf(stderr, "turn failed (status %d, %zu of %zu tokens seen): %s\n", answer.status, arrived, TOKENS, answer.body.substr(0, 300).c_str());
        return 1;
    }
    std::vector<double> micros;
    for (std::size_t i = 0; i < TOKENS; ++i) micros.push_back(std::chrono::duration<double, std::micro>(seen[i] - sent[i]).count());
    std::ranges::sort(micros);
    std::printf("tokens %zu, one every %lld us\nmedian %.0f us\np99 %.0f us\nmax %.0f us\n", TOKENS, static_cast<long long>(PACE.count()),
                micros[TOKENS / 2], micros[TOKENS * 99 / 100], micros.back());
    return 0;
}
