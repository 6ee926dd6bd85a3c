// A chat turn's token stream on its way to the page, for both engines. A loopback stand-in of
// the model's server streams the reply, one piece per write, to the real program in --headless
// mode; an /events reader in this process notes when each piece arrives, on the same clock.
//  - hosted, paced: 5,000 pieces one a millisecond through chat_cloud (the Anthropic API, its
//    key in a private gnome-keyring), beside a minimal Node.js relay doing the same work
//    (bench/peers/chat_relay.mjs), in interleaved runs: the median and 99th percentile of each
//    piece's time from its write to its event;
//  - hosted, unpaced: 20,000 pieces of 470 bytes (9.4 MB, more than the sockets and the
//    stream's queue hold) as fast as the stand-in writes them, to a reader that reads at a
//    tenth of the speed they are written (a small receive buffer, reads paced in bytes):
//    whether the text assembled from the events equals the reply, in every run, beside the
//    Node relay;
//  - local: Ollama on its real address, 127.0.0.1:11434, in a network namespace of the
//    benchmark's own, through chat_local, paced; beside it `curl -N` reads the same stream to
//    /dev/null, the floor of what reading the stream costs; then rounds of 20,000 pieces
//    unpaced, curl and each program once a round, the order turned each round: the time from
//    the first write to curl's exit and to the program's last event, and the median of the
//    per-round ratios with their spread; beside them the processor time of a turn (all the
//    program's threads; curl's whole run).
// Several programs may be given (an earlier build beside this one): their runs take turns.
//
// usage: qir_stream_latency [--runs N] [--local] [program ...]   (default: this build's
// program, 3 hosted runs and 21 local rounds; --runs sets both; --local: the local part alone)
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/inside.hpp"
#include "support/keyring_session.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PACED_TOKENS = 5'000;
constexpr std::size_t UNPACED_TOKENS = 20'000;
constexpr auto PACE = std::chrono::microseconds(1000);
constexpr int OLLAMA_PORT = 11434;
constexpr std::string_view LOCAL_INSIDE = "--local-inside";  // the run inside the namespace
// Runs of the hosted parts, and rounds of the local unpaced part (each ratio is noisy alone on
// a busy machine; their median over many rounds is not).
constexpr int HOSTED_RUNS = 3;
constexpr int LOCAL_ROUNDS = 21;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The hosted unpaced reply's pieces are padded to this size: 20,000 of them (9.4 MB) are far
// more than the sockets and the event stream's queue hold, so a reader that falls behind
// shows whether any text is lost on the way.
constexpr std::size_t PADDED_PIECE_BYTES = 470;

// Piece `i` of a reply, "t<i> ", or padded with a word of x's to `bytes` when that is longer.
std::string token(std::size_t i, std::size_t bytes = 0) {
    std::string piece = "t" + std::to_string(i) + " ";
    if (bytes > piece.size() + 1) piece += std::string(bytes - piece.size() - 1, 'x') + ' ';
    return piece;
}

std::string sse(const char* name, const json& data) { return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"; }

// Write times of the pieces (by the stand-in server) and arrival times of their events.
struct Times {
    explicit Times(std::size_t tokens) : sent(tokens), seen(tokens) {}
    std::vector<Clock::time_point> sent;
    std::vector<Clock::time_point> seen;
};

// ---- the /events reader ---------------------------------------------------------------------

// Reads an event stream over a plain socket, taking the chunked framing apart and the records
// where they lie, so an unpaced stream costs it no more than its bytes; optionally reading at
// a set pace in bytes per second through a small receive buffer (a page that falls behind).
class EventReader {
public:
    struct Options {
        int port = 0;
        std::string key;  // sent as X-QIR-Key when not empty
        std::size_t tokens = 0;
        Times* times = nullptr;             // pieces' arrival times, when measured
        double bytes_per_second = 0;        // 0: as fast as it can
    };

    explicit EventReader(Options options) : m_options(std::move(options)) {
        m_thread = std::thread([this] { m_failure = read(); });
    }
    // Waits until the first bytes arrived (the listener is in place); false when it failed.
    bool wait_listening() {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_listening || m_ended; });
        return m_listening;
    }
    // Waits for the end of the reply ("chat-stream-done") or of the stream.
    void join() { m_thread.join(); }

    const std::string& text() const { return m_text; }
    std::size_t records() const { return m_records; }
    bool done_seen() const { return m_done; }
    const std::string& failure() const { return m_failure; }

private:
    std::string read() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return finish("no socket");
        std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
        if (m_options.bytes_per_second > 0) {
            int small = 16 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_options.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return finish("no connection");
        std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_options.port) + "\r\n";
        if (!m_options.key.empty()) request += "X-QIR-Key: " + m_options.key + "\r\n";
        request += "\r\n";
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return finish("request not sent");

        std::string raw;  // bytes not yet taken apart
        std::size_t at = 0;
        bool headers = false;
        std::size_t chunk_left = 0;
        std::string records;  // the stream's own bytes, chunk framing removed
        std::size_t record_at = 0;
        std::vector<char> buffer(64 * 1024);
        const std::size_t read_size = m_options.bytes_per_second > 0 ? 4096 : buffer.size();
        const auto started = Clock::now();
        std::size_t total = 0;
        while (!m_done) {
            ssize_t n = ::read(fd, buffer.data(), read_size);
            if (n <= 0) return finish(m_done ? "" : "the stream ended before the reply did");
            const auto now = Clock::now();
            total += static_cast<std::size_t>(n);
            raw.append(buffer.data(), static_cast<std::size_t>(n));
            if (!headers) {
                auto end = raw.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                if (!raw.starts_with("HTTP/1.1 200")) return finish("refused: " + raw.substr(0, raw.find('\r')));
                headers = true;
                at = end + 4;
                std::lock_guard guard(m_lock);
                m_listening = true;
                m_changed.notify_all();
            }
            // Chunks: "<hex>\r\n" + data + "\r\n".
            for (;;) {
                if (chunk_left == 0) {
                    auto line_end = raw.find("\r\n", at);
                    if (line_end == std::string::npos) break;
                    if (line_end == at) {  // the CRLF that ends a chunk's data
                        at += 2;
                        continue;
                    }
                    std::size_t size = 0;
                    std::from_chars(raw.data() + at, raw.data() + line_end, size, 16);
                    if (size == 0) return finish("the stream ended before the reply did");
                    chunk_left = size;
                    at = line_end + 2;
                }
                std::size_t take = std::min(chunk_left, raw.size() - at);
                if (take == 0) break;
                records.append(raw, at, take);
                at += take;
                chunk_left -= take;
            }
            raw.erase(0, at);
            at = 0;
            for (std::size_t end; (end = records.find("\n\n", record_at)) != std::string::npos; record_at = end + 2)
                take_record(std::string_view(records.data() + record_at, end - record_at), now);
            records.erase(0, record_at);
            record_at = 0;
            if (m_options.bytes_per_second > 0) {
                const auto due = started + std::chrono::duration<double>(static_cast<double>(total) / m_options.bytes_per_second);
                std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
            }
        }
        return finish("");
    }

    void take_record(std::string_view record, Clock::time_point now) {
        constexpr std::string_view PIECE = "event: chat-stream\ndata: ";
        constexpr std::string_view DONE = "event: chat-stream-done\ndata: ";
        if (record.starts_with(DONE)) {
            m_done = true;
            return;
        }
        if (!record.starts_with(PIECE)) return;
        ++m_records;
        json payload = json::parse(record.substr(PIECE.size()), nullptr, false);
        std::string text = payload.is_object() ? payload.value("content", "") : "";
        m_text += text;
        if (!m_options.times) return;
        // A stream that lagged carries several pieces in one record: "t5 t6 t7 ".
        for (std::size_t at = 0; at < text.size();) {
            std::size_t space = text.find(' ', at);
            if (space == std::string::npos) space = text.size();
            std::string_view word(text.data() + at, space - at);
            at = space + 1;
            std::size_t i = 0;
            if (word.size() < 2 || word[0] != 't' || std::from_chars(word.data() + 1, word.data() + word.size(), i).ec != std::errc() ||
                i >= m_options.tokens)
                continue;
            m_options.times->seen[i] = now;
        }
    }

    std::string finish(std::string failure) {
        std::lock_guard guard(m_lock);
        m_ended = true;
        m_changed.notify_all();
        return failure;
    }

    Options m_options;
    std::thread m_thread;
    std::mutex m_lock;  // guards m_listening, m_ended
    std::condition_variable m_changed;
    bool m_listening = false;
    bool m_ended = false;
    std::string m_text;
    std::size_t m_records = 0;
    bool m_done = false;
    std::string m_failure;
};

// ---- the model's stand-in -------------------------------------------------------------------

// The Anthropic messages API streaming `tokens` pieces "t<i> " (padded when asked), paced or
// not, noting when each was written.
class ModelServer {
public:
    ModelServer() {
        m_server.Post("/v1/messages", [this](const httplib::Request&, httplib::Response& res) {
            auto next = std::make_shared<std::size_t>(0);
            const std::size_t tokens = m_tokens;
            const std::size_t piece_bytes = m_piece_bytes;
            const bool paced = m_paced;
            Times* times = m_times;
            res.set_chunked_content_provider("text/event-stream", [next, tokens, piece_bytes, paced, times](std::size_t, httplib::DataSink& sink) {
                std::string bytes;
                if (*next == 0)
                    bytes = sse("message_start", {{"type", "message_start"},
                                                  {"message", {{"id", "m"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                                                               {"model", "claude-sonnet-5-5"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
                            sse("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
                if (*next < tokens) {
                    std::size_t i = (*next)++;
                    if (paced) std::this_thread::sleep_for(PACE);
                    bytes += sse("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", token(i, piece_bytes)}}}});
                    if (times) times->sent[i] = Clock::now();
                    return sink.write(bytes.data(), bytes.size());
                }
                bytes = sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
                        sse("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", tokens}}}}) +
                        sse("message_stop", {{"type", "message_stop"}});
                sink.write(bytes.data(), bytes.size());
                sink.done();
                return true;
            });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~ModelServer() {
        m_server.stop();
        m_thread.join();
    }
    // The next reply: set before the turn starts, while no request is being served.
    void next_reply(std::size_t tokens, bool paced, Times* times, std::size_t piece_bytes = 0) {
        m_tokens = tokens;
        m_piece_bytes = piece_bytes;
        m_paced = paced;
        m_times = times;
    }
    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1/messages"; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<std::size_t> m_tokens{0};
    std::atomic<std::size_t> m_piece_bytes{0};
    std::atomic<bool> m_paced{false};
    std::atomic<Times*> m_times{nullptr};
};

std::string reply_text(std::size_t tokens, std::size_t piece_bytes = 0) {
    std::string text;
    for (std::size_t i = 0; i < tokens; ++i) text += token(i, piece_bytes);
    return text;
}

// ---- who relays the stream --------------------------------------------------------------------

// One side under test: the program (in its own home and keyring) or the Node.js relay.
class Relay {
public:
    virtual ~Relay() = default;
    virtual std::string name() const = 0;
    virtual int port() const = 0;
    virtual std::string key() const { return {}; }
    // Runs one turn; true when it answered 200.
    virtual bool turn() = 0;
};

class ProgramRelay final : public Relay {
public:
    ProgramRelay(std::filesystem::path program, const std::filesystem::path& home, const ModelServer& model)
        : m_program(std::move(program)), m_keyring(home) {
        if (!m_keyring.failure().empty()) throw std::runtime_error("no keyring: " + m_keyring.failure());
        if (auto stored = m_keyring.store_vault(json{{"cloud.anthropic.api_key", "sk-ant-bench-0123456789"}}.dump()); !stored.empty())
            throw std::runtime_error("the key was not stored: " + stored);
        const auto data_dir = home / "data" / "com.torvan.qirdesktop";
        std::filesystem::create_directories(data_dir);
        qir::test::write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", model.url()}}.dump());
        m_app = std::make_unique<qir::test::AppProcess>(home, std::vector<std::string>{}, std::string{},
                                                        qir::test::Launch{.binary = m_program, .env = {"DBUS_SESSION_BUS_ADDRESS=" + m_keyring.bus_address()}});
        if (!m_app->wait_ready()) throw std::runtime_error("the program did not start:\n" + m_app->output());
    }
    ~ProgramRelay() override {
        m_app->terminate();
        m_app->wait_exit();
    }
    std::string name() const override { return m_program.string(); }
    int port() const override { return m_app->port(); }
    std::string key() const override { return m_app->key(); }
    bool turn() override {
        json args{{"message", "Stream"}, {"conversationId", "bench"}, {"history", json::array()}, {"siteDomain", ""}, {"siteProducts", json::array()},
                  {"attachments", json::array()}, {"providerId", "anthropic"}, {"minimal", true}};
        auto answer = m_app->invoke("chat_cloud", args.dump());
        if (answer.status != 200) std::fprintf(stderr, "%s: chat_cloud answered %d: %.300s\n", name().c_str(), answer.status, answer.body.c_str());
        return answer.status == 200;
    }

private:
    std::filesystem::path m_program;
    qir::test::KeyringSession m_keyring;
    std::unique_ptr<qir::test::AppProcess> m_app;
};

class NodeRelay final : public Relay {
public:
    explicit NodeRelay(const ModelServer& model)
        : m_node(qir::test::source_dir() / "bench" / "peers" / "chat_relay.mjs", {}, {{"MODEL_URL", model.url()}}), m_port(m_node.listening_port()) {
        if (m_port <= 0) throw std::runtime_error("the Node relay did not start");
    }
    std::string name() const override { return "Node.js relay (bench/peers/chat_relay.mjs)"; }
    int port() const override { return m_port; }
    bool turn() override {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(300, 0);
        auto res = client.Post("/chat", R"({"conversationId":"bench"})", "application/json");
        return res && res->status == 200;
    }

private:
    qir::test::NodeServer m_node;
    int m_port = 0;
};

// ---- the runs -------------------------------------------------------------------------------

struct Figures {
    std::vector<double> micros;  // paced: every piece's latency of every run
    int whole = 0, runs = 0;     // unpaced: runs whose assembled text was the reply
    std::size_t records = 0;     // unpaced: records of the last run
};

// One turn through `relay`, read by a reader with `options`; false when the turn failed.
bool run_turn(Relay& relay, ModelServer& model, EventReader::Options options, bool paced, EventReader*& reader_out,
              std::unique_ptr<EventReader>& holder) {
    options.port = relay.port();
    options.key = relay.key();
    model.next_reply(options.tokens, paced, options.times, paced ? 0 : PADDED_PIECE_BYTES);
    holder = std::make_unique<EventReader>(options);
    reader_out = holder.get();
    if (!holder->wait_listening()) {
        holder->join();
        std::fprintf(stderr, "%s: no event stream: %s\n", relay.name().c_str(), holder->failure().c_str());
        return false;
    }
    const bool answered = relay.turn();
    holder->join();
    return answered;
}

double percentile(std::vector<double>& sorted, double p) { return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))]; }

int hosted(const std::vector<std::filesystem::path>& programs, int runs) {
    qir::test::TempDir dir;
    ModelServer model;
    std::vector<std::unique_ptr<Relay>> relays;
    try {
        for (std::size_t i = 0; i < programs.size(); ++i)
            relays.push_back(std::make_unique<ProgramRelay>(programs[i], dir.path() / ("home-" + std::to_string(i)), model));
        relays.push_back(std::make_unique<NodeRelay>(model));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::vector<Figures> figures(relays.size());

    // How fast the stand-in writes an unpaced reply to a reader that keeps up (the Node relay's
    // first run): the slow reader then reads at a tenth of that, in bytes of unjoined records.
    const std::string expected = reply_text(UNPACED_TOKENS, PADDED_PIECE_BYTES);
    double unpaced_seconds = 0;
    std::size_t record_bytes = 0;
    {
        std::unique_ptr<EventReader> holder;
        EventReader* reader = nullptr;
        const auto start = Clock::now();
        if (!run_turn(*relays.back(), model, {.tokens = UNPACED_TOKENS}, false, reader, holder) || reader->text() != expected) {
            std::fprintf(stderr, "the Node relay did not relay the unpaced reply\n");
            return 1;
        }
        unpaced_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (std::size_t i = 0; i < UNPACED_TOKENS; ++i)
            record_bytes += sse("chat-stream", {{"content", token(i, PADDED_PIECE_BYTES)}, {"conversation_id", "bench"}, {"done", false}}).size();
    }
    const double slow_rate = static_cast<double>(record_bytes) / unpaced_seconds / 10;

    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < relays.size(); ++i) {
            Times times(PACED_TOKENS);
            std::unique_ptr<EventReader> holder;
            EventReader* reader = nullptr;
            if (!run_turn(*relays[i], model, {.tokens = PACED_TOKENS, .times = &times}, true, reader, holder)) return 1;
            if (reader->text() != reply_text(PACED_TOKENS)) {
                std::fprintf(stderr, "%s lost text of a paced reply\n", relays[i]->name().c_str());
                return 1;
            }
            for (std::size_t t = 0; t < PACED_TOKENS; ++t)
                figures[i].micros.push_back(std::chrono::duration<double, std::micro>(times.seen[t] - times.sent[t]).count());
        }
        for (std::size_t i = 0; i < relays.size(); ++i) {
            std::unique_ptr<EventReader> holder;
            EventReader* reader = nullptr;
            bool answered = run_turn(*relays[i], model, {.tokens = UNPACED_TOKENS, .bytes_per_second = slow_rate}, false, reader, holder);
            ++figures[i].runs;
            if (answered && reader->done_seen() && reader->text() == expected) ++figures[i].whole;
            else
                std::fprintf(stderr, "%s: run %d: %zu of %zu bytes of text assembled (%s)\n", relays[i]->name().c_str(), run + 1,
                             reader->text().size(), expected.size(), reader->failure().c_str());
            figures[i].records = reader->records();
        }
    }

    std::printf("hosted, paced: %zu pieces one every %lld us, %d runs each, interleaved\n", PACED_TOKENS, static_cast<long long>(PACE.count()), runs);
    const double node_median = [&] {
        auto micros = figures.back().micros;
        std::ranges::sort(micros);
        return percentile(micros, 0.5);
    }();
    for (std::size_t i = 0; i < relays.size(); ++i) {
        auto& micros = figures[i].micros;
        std::ranges::sort(micros);
        std::printf("  %-44s median %6.0f us (%.2fx the Node relay's), p99 %6.0f us\n", relays[i]->name().c_str(), percentile(micros, 0.5),
                    percentile(micros, 0.5) / node_median, percentile(micros, 0.99));
    }
    std::printf("hosted, unpaced: %zu pieces in %.0f ms to a fast reader; the slow reader reads %.0f KB/s, a tenth of that\n", UNPACED_TOKENS,
                unpaced_seconds * 1000, slow_rate / 1000);
    for (std::size_t i = 0; i < relays.size(); ++i)
        std::printf("  %-44s whole text in %d of %d runs (%zu records in the last)\n", relays[i]->name().c_str(), figures[i].whole, figures[i].runs,
                    figures[i].records);
    std::fflush(stdout);
    for (const auto& f : figures)
        if (f.whole != f.runs) return 1;
    return 0;
}

// The stand-in Ollama on 127.0.0.1:11434: "/api/chat" streams `tokens` pieces as NDJSON
// lines, paced or not, noting when the first and last were written (and each, when asked).
class OllamaServer {
public:
    OllamaServer() {
        m_server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"models":[]})", "application/json"); });
        m_server.Post("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
            auto next = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider("application/x-ndjson", [this, next](std::size_t, httplib::DataSink& sink) {
                auto line = [](const std::string& content, bool done) {
                    json out{{"model", "qwen3.5:9b"}, {"created_at", "2026-03-15T10:00:10.000000000Z"}, {"message", {{"role", "assistant"}, {"content", content}}}};
                    if (done) out["done_reason"] = "stop";
                    out["done"] = done;
                    return out.dump() + "\n";
                };
                if (*next < m_tokens) {
                    std::size_t i = (*next)++;
                    if (m_paced) std::this_thread::sleep_for(PACE);
                    std::string bytes = line(token(i), false);
                    auto now = Clock::now();
                    if (m_times) m_times->sent[i] = now;
                    if (i == 0) m_first_write = now;
                    m_last_write = now;
                    return sink.write(bytes.data(), bytes.size());
                }
                std::string bytes = line("", true);
                sink.write(bytes.data(), bytes.size());
                sink.done();
                return true;
            });
        });
        m_bound = m_server.bind_to_port("127.0.0.1", OLLAMA_PORT);
        if (m_bound) m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~OllamaServer() {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    bool bound() const { return m_bound; }
    // The next reply: set while no request is being served.
    void next_reply(std::size_t tokens, bool paced, Times* times) {
        m_tokens = tokens;
        m_paced = paced;
        m_times = times;
    }
    Clock::time_point first_write() const { return m_first_write; }
    Clock::time_point last_write() const { return m_last_write; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    bool m_bound = false;
    std::size_t m_tokens = 0;
    bool m_paced = false;
    Times* m_times = nullptr;
    Clock::time_point m_first_write{}, m_last_write{};
};

// Processor time in milliseconds: of a running process (all its threads), and of this
// process's children that ended (curl's runs).
double process_cpu_ms(pid_t pid) {
    clockid_t clock{};
    timespec spent{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &spent) != 0) return 0;
    return static_cast<double>(spent.tv_sec) * 1e3 + static_cast<double>(spent.tv_nsec) / 1e6;
}
double children_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The floor: curl reads the same stream and throws it away; its end is its exit.
bool curl_reads(Clock::time_point& ended) {
    auto curl = qir::test::run_program({"curl", "-N", "-s", "-o", "/dev/null", "-d", R"({"model":"qwen3.5:9b","messages":[],"stream":true})",
                                        "http://127.0.0.1:" + std::to_string(OLLAMA_PORT) + "/api/chat"});
    ended = Clock::now();
    if (curl.status != 0) std::fprintf(stderr, "curl failed (%d): %s\n", curl.status, curl.errors.c_str());
    return curl.status == 0;
}

// One local turn of the program, its events read as they come; false when it failed.
bool program_turn(qir::test::AppProcess& app, std::size_t tokens, Times& times) {
    EventReader reader({.port = app.port(), .key = app.key(), .tokens = tokens, .times = &times});
    reader.wait_listening();
    json args{{"message", "Stream"}, {"conversationId", "bench"}, {"history", json::array()}, {"siteDomain", ""},
              {"siteProducts", json::array()}, {"attachments", json::array()}, {"minimal", true}};
    auto answer = app.invoke("chat_local", args.dump());
    reader.join();
    if (answer.status == 200 && reader.text() == reply_text(tokens)) return true;
    std::fprintf(stderr, "local turn failed (status %d, %zu bytes of text seen): %s\n", answer.status, reader.text().size(),
                 answer.body.substr(0, 300).c_str());
    return false;
}

// The median and spread of a set of figures, for the report.
struct Spread {
    double median = 0, low = 0, high = 0, q1 = 0, q3 = 0;
};
Spread spread(std::vector<double> figures) {
    std::ranges::sort(figures);
    return {percentile(figures, 0.5), figures.front(), figures.back(), percentile(figures, 0.25), percentile(figures, 0.75)};
}

// In the namespace, against the stand-in Ollama: for each program, a paced reply through
// chat_local, each piece's latency to its event, beside curl -N reading the same stream; then
// `rounds` rounds of unpaced replies of 20,000 pieces, in each round curl's and each program's
// turn, their order turned by one place from round to round (so none of them always runs
// first, right after another's burst), each timed from the stand-in's first write to the end
// (curl's exit; the program's last piece at /events). A program's figure is the median of its
// per-round ratios to curl, which the machine's load moves far less than the times themselves.
int local_inside(const std::vector<std::filesystem::path>& programs, int rounds) {
    if (!qir::test::loopback_up()) {
        std::fprintf(stderr, "the loopback interface did not come up: %s\n", std::strerror(errno));
        return 1;
    }
    OllamaServer server;
    if (!server.bound()) {
        std::fprintf(stderr, "could not listen on 127.0.0.1:%d\n", OLLAMA_PORT);
        return 1;
    }
    qir::test::TempDir dir;
    std::vector<std::unique_ptr<qir::test::AppProcess>> apps;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const auto home = dir.path() / ("home-" + std::to_string(i));
        std::filesystem::create_directories(home / "data" / "com.torvan.qirdesktop");
        apps.push_back(std::make_unique<qir::test::AppProcess>(home, std::vector<std::string>{}, std::string{},
                                                               qir::test::Launch{.binary = programs[i]}));
        if (!apps.back()->wait_ready()) {
            std::fprintf(stderr, "%s did not start:\n%s\n", programs[i].c_str(), apps.back()->output().c_str());
            return 1;
        }
    }

    Clock::time_point curl_done{};
    for (std::size_t p = 0; p < programs.size(); ++p) {
        server.next_reply(PACED_TOKENS, true, nullptr);
        if (!curl_reads(curl_done)) return 1;
        const double curl_stream_ms = millis(server.last_write() - server.first_write());
        const double curl_tail_ms = millis(curl_done - server.last_write());
        Times times(PACED_TOKENS);
        server.next_reply(PACED_TOKENS, true, &times);
        if (!program_turn(*apps[p], PACED_TOKENS, times)) return 1;
        std::vector<double> micros;
        for (std::size_t i = 0; i < PACED_TOKENS; ++i) micros.push_back(std::chrono::duration<double, std::micro>(times.seen[i] - times.sent[i]).count());
        std::ranges::sort(micros);
        std::printf("local (%s): %zu pieces one every %lld us: median %.0f us, p99 %.0f us\n", programs[p].c_str(), PACED_TOKENS,
                    static_cast<long long>(PACE.count()), percentile(micros, 0.5), percentile(micros, 0.99));
        // The whole stream's length shows how much the reader held the writer back.
        std::printf("  curl -N to /dev/null: stream %.0f ms, ended %.3f ms after the last write\n", curl_stream_ms, curl_tail_ms);
        std::printf("  QIR to /events:       stream %.0f ms, last event %.3f ms after the last write\n",
                    millis(server.last_write() - server.first_write()), millis(times.seen[PACED_TOKENS - 1] - times.sent[PACED_TOKENS - 1]));
    }

    // Side 0 is curl, side 1 + p program p.
    const std::size_t sides = programs.size() + 1;
    std::vector<double> curl_ms, curl_cpu;
    std::vector<std::vector<double>> qir_ms(programs.size()), ratios(programs.size()), qir_cpu(programs.size());
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> took(sides);
        for (std::size_t step = 0; step < sides; ++step) {
            const std::size_t side = (step + static_cast<std::size_t>(round)) % sides;
            if (side == 0) {
                server.next_reply(UNPACED_TOKENS, false, nullptr);
                const double cpu_before = children_cpu_ms();
                if (!curl_reads(curl_done)) return 1;
                took[0] = millis(curl_done - server.first_write());
                curl_cpu.push_back(children_cpu_ms() - cpu_before);
                continue;
            }
            Times unpaced(UNPACED_TOKENS);
            server.next_reply(UNPACED_TOKENS, false, &unpaced);
            const double cpu_before = process_cpu_ms(apps[side - 1]->pid());
            if (!program_turn(*apps[side - 1], UNPACED_TOKENS, unpaced)) return 1;
            took[side] = millis(unpaced.seen[UNPACED_TOKENS - 1] - server.first_write());
            qir_cpu[side - 1].push_back(process_cpu_ms(apps[side - 1]->pid()) - cpu_before);
        }
        curl_ms.push_back(took[0]);
        for (std::size_t p = 0; p < programs.size(); ++p) {
            qir_ms[p].push_back(took[p + 1]);
            ratios[p].push_back(took[p + 1] / took[0]);
        }
    }
    for (auto& app : apps) {
        app->terminate();
        app->wait_exit();
    }
    std::printf("local, unpaced: %zu pieces, %d rounds, curl -N and each program in every round, the order turned each round, "
                "from the first write to the end\n",
                UNPACED_TOKENS, rounds);
    const Spread curl = spread(curl_ms);
    const double curl_cpu_median = spread(curl_cpu).median;
    std::printf("  curl -N to /dev/null (exit):  median %.1f ms [%.1f-%.1f], processor time %.1f ms a turn\n", curl.median, curl.low, curl.high,
                curl_cpu_median);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Spread took = spread(qir_ms[p]);
        const Spread ratio = spread(ratios[p]);
        const double cpu = spread(qir_cpu[p]).median;
        std::printf("  %s to /events (last event): median %.1f ms [%.1f-%.1f], processor time %.1f ms a turn (%.2fx curl's)\n",
                    programs[p].c_str(), took.median, took.low, took.high, cpu, cpu / curl_cpu_median);
        std::printf("    ratio to curl, per round: median %.2fx, quartiles %.2f-%.2f, range %.2f-%.2f\n", ratio.median, ratio.q1, ratio.q3,
                    ratio.low, ratio.high);
    }
    return 0;
}

// The local part again, in a user and network namespace of its own (the Ollama port is free
// there whatever runs on this machine).
int local(const std::vector<std::filesystem::path>& programs, int rounds) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::string> args{"unshare", "--user", "--map-root-user", "--net", self.string(), std::string(LOCAL_INSIDE), std::to_string(rounds)};
    for (const auto& program : programs) args.push_back(program.string());
    auto run = qir::test::run_program(args);
    std::fputs(run.output.c_str(), stdout);
    std::fputs(run.errors.c_str(), stderr);
    return run.status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && argv[1] == LOCAL_INSIDE) return local_inside(std::vector<std::filesystem::path>(argv + 3, argv + argc), std::max(1, std::atoi(argv[2])));
    std::optional<int> runs;
    bool local_only = false;
    std::vector<std::filesystem::path> programs;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--local") local_only = true;
        else programs.emplace_back(arg);
    }
    if (programs.empty()) programs.push_back(qir::test::desktop_binary());
    std::ifstream load("/proc/loadavg");
    std::string average;
    std::getline(load, average);
    std::printf("load average at the start: %s\n", average.c_str());
    int status = local_only ? 0 : hosted(programs, runs.value_or(HOSTED_RUNS));
    status |= local(programs, runs.value_or(LOCAL_ROUNDS));
    std::getline(std::ifstream("/proc/loadavg"), average);
    std::printf("load average at the end: %s\n", average.c_str());
    return status;
}
