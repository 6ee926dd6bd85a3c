// The bridge in this process under traffic that a plain test client would not send: bodies
// announced without the key, connections that say nothing or too little, a full table,
// event streams that stop reading, and an inline command that takes long.
#include "shell/bridge.hpp"

#include "peers/bridge_traffic.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qir::shell {
namespace {

using namespace std::chrono_literals;
namespace traffic = test::traffic;

bool send_text(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A bridge whose commands answer "ok", except those a test holds back.
class BridgeLimitsTest : public ::testing::Test {
protected:
    void start(BridgeOptions options = {}) {
        m_bridge = std::make_unique<Bridge>(&m_app, &m_app.events(), [this](CommandCall call) { return answer(std::move(call)); },
                                            "k", std::move(options));
        ASSERT_TRUE(m_bridge->start(0));
        m_bridge->open_commands();
        m_target = {m_bridge->port(), "k"};
    }
    void TearDown() override {
        if (m_bridge) m_bridge->stop();
    }

    bool answer(CommandCall call) {
        if (call.command == "unknown") return false;
        if (call.command == "held") {
            std::unique_lock guard(m_lock);
            m_held.push_back(call.reply);
            m_changed.notify_all();
            return true;
        }
        if (call.command == "slow") {
            // An inline entry that takes long: it blocks the thread it was delivered on.
            auto release = m_release.get_future().share();
            release.wait();
            call.reply->resolve(nlohmann::json("slow done"));
            return true;
        }
        if (call.command == "measure") {
            // The size of the "text" argument, as the body gave it.
            const auto* args = std::get_if<nlohmann::json>(&call.payload);
            call.reply->resolve(nlohmann::json(args && args->contains("text") ? (*args)["text"].get<std::string>().size() : 0));
            return true;
        }
        call.reply->resolve(nlohmann::json("ok"));
        return true;
    }

    // Waits until `count` held calls have reached the router.
    bool held(std::size_t count) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, 10s, [&] { return m_held.size() >= count; });
    }

    traffic::Response call(const std::string& command, int fd = -1, const std::string& body = "{}") {
        bool own = fd < 0;
        if (own) fd = traffic::connect_to(m_target.port);
        traffic::Response response;
        if (send_text(fd, traffic::command_request(m_target, command, body))) response = traffic::read_response(fd);
        if (own) ::close(fd);
        return response;
    }

    test::TempDir m_dir;
    App m_app{Paths{m_dir.path(), m_dir.path() / "logs"}};
    std::unique_ptr<Bridge> m_bridge;
    traffic::Target m_target;
    std::mutex m_lock;  // guards m_held
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Reply>> m_held;
    std::promise<void> m_release;
};

TEST_F(BridgeLimitsTest, RequestsAreJudgedOnTheirHeadersBeforeAnyBodyByte) {
    BridgeOptions options;
    options.limits.body_bytes = 1024;
    start(options);
    struct Case {
        const char* name;
        std::string headers;  // no body is ever sent
        int status;
        std::string body;
    };
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", m_target.port);
    const Case cases[] = {
        {"no key", "POST /ipc/take_notices HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", 403, ""},
        {"wrong key", "POST /ipc/take_notices HTTP/1.1\r\n" + host + "X-QIR-Key: x\r\nContent-Length: 1073741824\r\n\r\n", 403, ""},
        {"foreign origin",
         "POST /ipc/take_notices HTTP/1.1\r\n" + host + "X-QIR-Key: k\r\nOrigin: http://evil.example\r\nContent-Length: 1073741824\r\n\r\n",
         403, "\"Command take_notices not allowed by ACL\""},
        {"two hosts", "POST /ipc/take_notices HTTP/1.1\r\n" + host + "Host: evil.example\r\nX-QIR-Key: k\r\nContent-Length: 10\r\n\r\n", 403,
         "\"Command take_notices not allowed by ACL\""},
        {"too large", "POST /ipc/take_notices HTTP/1.1\r\n" + host + "X-QIR-Key: k\r\nContent-Length: 1025\r\n\r\n", 413,
         "\"The command's arguments are larger than the 1 KiB the bridge accepts.\""},
        {"events without key", "GET /events HTTP/1.1\r\n" + host + "\r\n", 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = traffic::connect_to(m_target.port);
        ASSERT_TRUE(send_text(fd, c.headers));
        auto response = traffic::read_response(fd);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_TRUE(traffic::closed_within(fd, 10s)) << "a refused request's connection ends";
        ::close(fd);
    }
}

TEST_F(BridgeLimitsTest, ChunkedBodiesStopAtTheLimitAndPipelinedCallsAreAnsweredInOrder) {
    BridgeOptions options;
    options.limits.body_bytes = 1024;
    start(options);
    int fd = traffic::connect_to(m_target.port);
    auto head = fmt::format("POST /ipc/take_notices HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-QIR-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n",
                            m_target.port);
    ASSERT_TRUE(send_text(fd, head + "400\r\n" + std::string(1024, ' ') + "\r\n400\r\n" + std::string(1024, ' ') + "\r\n"));
    EXPECT_EQ(traffic::read_response(fd).status, 413);
    ::close(fd);

    fd = traffic::connect_to(m_target.port);
    auto pipeline = traffic::command_request(m_target, "first") + traffic::command_request(m_target, "unknown") +
                    traffic::command_request(m_target, "third");
    ASSERT_TRUE(send_text(fd, pipeline));
    traffic::ResponseReader answers(fd);
    EXPECT_EQ(answers.next().status, 200);
    auto missing = answers.next();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "\"Command unknown not found\"");
    EXPECT_EQ(answers.next().status, 200);
    ::close(fd);
}

TEST_F(BridgeLimitsTest, BodiesOfKnownLengthArriveWholeAndWhatFollowsThemIsTheNextCall) {
    start();
    const std::string text(3 * 1024 * 1024 + 7, 't');
    const std::string body = nlohmann::json{{"text", text}}.dump();
    // Sent in uneven pieces, with the next call right behind the body.
    int fd = traffic::connect_to(m_target.port);
    const std::string pipeline = traffic::command_request(m_target, "measure", body) + traffic::command_request(m_target, "measure", R"({"text":"abc"})");
    for (std::size_t at = 0; at < pipeline.size(); at += 777777) ASSERT_TRUE(send_text(fd, std::string_view(pipeline).substr(at, 777777)));
    traffic::ResponseReader answers(fd);
    auto first = answers.next();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, std::to_string(text.size()));
    auto second = answers.next();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "3");
    ::close(fd);

    // Every size of body, around the sizes a string keeps inline and past them.
    for (std::size_t size : {0u, 1u, 2u, 11u, 12u, 14u, 15u, 16u, 17u, 20u, 29u, 30u, 31u, 32u, 33u, 100u, 4096u, 70000u}) {
        // {"text":"xx…"} is 11 bytes and the text; shorter bodies are blank: not JSON, or none at all.
        const std::string sized = size < 11 ? std::string(size, ' ') : R"({"text":")" + std::string(size - 11, 'x') + R"("})";
        ASSERT_EQ(sized.size(), size);
        auto measured = call("measure", -1, sized);
        if (size == 0) EXPECT_EQ(measured.body, "0") << "an empty body is no arguments";
        else if (size < 11) EXPECT_EQ(measured.body, "\"The command's arguments are not valid JSON.\"") << size;
        else EXPECT_EQ(measured.body, std::to_string(size - 11)) << size;
    }

    // A client that waits for "100 Continue" before it sends the body.
    fd = traffic::connect_to(m_target.port);
    const std::string request = traffic::command_request(m_target, "measure", body);
    const auto head_end = request.find("\r\n\r\n");
    ASSERT_TRUE(send_text(fd, request.substr(0, head_end) + "\r\nExpect: 100-continue\r\n\r\n"));
    std::string seen;
    char byte;
    while (seen.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) seen += byte;
    EXPECT_EQ(seen, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_text(fd, request.substr(head_end + 4)));
    auto continued = traffic::read_response(fd);
    EXPECT_EQ(continued.status, 200);
    EXPECT_EQ(continued.body, std::to_string(text.size()));
    ::close(fd);
}

// What a page assembles from an event stream read off the socket: the chunked framing taken
// apart, each conversation's reply text, and the names of the records in the order they came.
struct StreamPage {
    std::string raw, records;
    std::size_t chunk_left = 0;
    std::map<std::string, std::string> replies;
    std::map<std::string, std::string> finished;  // the full text of each ended reply
    std::vector<std::string> names;
    std::size_t count = 0;

    void feed(std::string_view bytes) {
        raw += bytes;
        std::size_t at = 0;
        for (;;) {
            if (chunk_left == 0) {
                auto line_end = raw.find("\r\n", at);
                if (line_end == std::string::npos) break;
                if (line_end == at) {
                    at += 2;
                    continue;
                }
                chunk_left = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
                at = line_end + 2;
            }
            const std::size_t take = std::min(chunk_left, raw.size() - at);
            if (take == 0) break;
            records.append(raw, at, take);
            at += take;
            chunk_left -= take;
        }
        raw.erase(0, at);
        std::size_t start = 0;
        for (std::size_t end; (end = records.find("\n\n", start)) != std::string::npos; start = end + 2) {
            std::string_view record(records.data() + start, end - start);
            if (!record.starts_with("event: ")) continue;  // ": connected", ": keep-alive"
            ++count;
            auto name_end = record.find('\n');
            std::string name(record.substr(7, name_end - 7));
            if (names.empty() || names.back() != name) names.push_back(name);
            auto payload = nlohmann::json::parse(record.substr(name_end + 7));
            if (name == "chat-stream") replies[payload.at("conversation_id").get<std::string>()] += payload.at("content").get<std::string>();
            if (name == "chat-stream-done") finished[payload.at("conversation_id").get<std::string>()] = payload.at("full_content").get<std::string>();
        }
        records.erase(0, start);
    }
};

TEST_F(BridgeLimitsTest, AStreamThatFallsBehindGetsTheWholeReplyJoinedAndInOrder) {
    // The bridge's own limits: a queue of 8 MiB, far less than the reply.
    start();
    traffic::Sockets streams = traffic::open_event_streams(m_target, 1);
    ASSERT_EQ(streams.fds.size(), 1u);
    const int fd = streams.fds[0];
    // About 20 MB while nobody reads, far more than the sockets and the queue's byte budget
    // hold: the pieces past that wait, joined.
    const std::vector<std::string> words{"é ", "日本 ", "\"q\" ", "a\nb ", "🙂 ", std::string(4000, 'w')};
    std::string expected;
    const int pieces = 30000;
    for (int i = 0; i < pieces; ++i) {
        const std::string& word = words[i % words.size()];
        m_app.events().emit_reply_piece("c", word);
        expected += word;
        if (i == pieces / 2) m_app.events().emit("tool-call", nlohmann::json{{"name", "echo"}});
    }
    // The record that ends the reply carries its whole text, as the engines send it.
    m_app.events().emit("chat-stream-done", nlohmann::json{{"conversation_id", "c"}, {"full_content", expected}});

    StreamPage page;
    char chunk[65536];
    while (page.names.empty() || page.names.back() != "chat-stream-done") {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0) << "the stream ended after " << page.replies["c"].size() << " of " << expected.size() << " bytes of text";
        page.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    EXPECT_EQ(page.replies["c"], expected);
    EXPECT_EQ(page.finished["c"], expected);
    const std::vector<std::string> order{"chat-stream", "tool-call", "chat-stream", "chat-stream-done"};
    EXPECT_EQ(page.names, order);
    EXPECT_LT(page.count, static_cast<std::size_t>(pieces)) << "the pieces that waited were joined";
}

// Deadlines are kept on the process clock: moving it shows which connections each one ends.
class BridgeDeadlines : public BridgeLimitsTest {
protected:
    void SetUp() override { rt::set_clock(m_clock); }
    void TearDown() override {
        BridgeLimitsTest::TearDown();
        rt::settle();
        rt::set_clock(nullptr);
    }
    void advance(rt::Duration by) {
        m_clock->advance(by);
        rt::settle();
    }
    std::shared_ptr<rt::ManualClock> m_clock = std::make_shared<rt::ManualClock>();
};

TEST_F(BridgeDeadlines, SlowHeadersThenIdleConnectionsAreCutButStreamsAndRunningCommandsStay) {
    start();
    traffic::Sockets idle = traffic::open_idle(m_target.port, 1);
    traffic::Sockets slow = traffic::open_slow_senders(m_target.port, 1);
    traffic::Sockets streams = traffic::open_event_streams(m_target, 1);
    ASSERT_EQ(streams.fds.size(), 1u);
    int waiting = traffic::connect_to(m_target.port);
    ASSERT_TRUE(send_text(waiting, traffic::command_request(m_target, "held")));
    ASSERT_TRUE(held(1));
    ConnectionLimits limits;

    advance(limits.headers - 2s);
    traffic::trickle(slow);  // a byte now and then does not buy more time
    EXPECT_FALSE(traffic::closed_within(slow.fds[0], 200ms));
    advance(2s);
    EXPECT_TRUE(traffic::closed_within(slow.fds[0], 10s)) << "headers must be in within their time";
    EXPECT_FALSE(traffic::closed_within(idle.fds[0], 200ms));

    advance(limits.idle);
    EXPECT_TRUE(traffic::closed_within(idle.fds[0], 10s)) << "an idle connection ends after its time";
    // Steps shorter than the time an answer may take to write: a keep-alive written in real
    // time must not look stuck because the test's clock jumped past it.
    advance(limits.write - 1s);
    // The stream has been sent keep-alives meanwhile and is still served.
    std::string seen;
    char chunk[1024];
    while (seen.find(": keep-alive") == std::string::npos) {
        auto n = ::recv(streams.fds[0], chunk, sizeof chunk, 0);
        if (n <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find(": keep-alive"), std::string::npos);
    EXPECT_FALSE(traffic::closed_within(streams.fds[0], 200ms));

    // The command that was running all this time still answers on its connection.
    {
        std::lock_guard guard(m_lock);
        m_held[0]->resolve(nlohmann::json("late"));
    }
    auto late = traffic::read_response(waiting);
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, "\"late\"");
    ::close(waiting);
}

// The sweep runs only while the table holds a connection: once it has found the table empty
// and ended, the next connection starts it again and is cut on time like the first.
TEST_F(BridgeDeadlines, AConnectionAfterTheTableEmptiedIsStillCutOnTime) {
    start();
    ConnectionLimits limits;
    auto open_connections_reach = [&](std::size_t count) {
        for (int i = 0; i < 1000 && m_bridge->open_connections() != count; ++i) std::this_thread::sleep_for(10ms);
        return m_bridge->open_connections() == count;
    };
    for (int round = 0; round < 2; ++round) {
        traffic::Sockets idle = traffic::open_idle(m_target.port, 1);
        ASSERT_TRUE(open_connections_reach(1)) << "round " << round;
        // The connection notes when it began waiting on its own thread, which may come after
        // a move of the clock: a second idle period covers that.
        bool closed = false;
        for (int step = 0; step < 3 && !closed; ++step) {
            advance(limits.idle);
            closed = traffic::closed_within(idle.fds[0], 10s);
        }
        EXPECT_TRUE(closed) << "round " << round << ": an idle connection ends after its time";
        ASSERT_TRUE(open_connections_reach(0)) << "round " << round;
        // The sweep after the last connection left finds the table empty and ends.
        advance(2s);
    }
}

TEST_F(BridgeLimitsTest, AFullTableDropsIdleConnectionsForNewCallsButNeverAStream) {
    BridgeOptions options;
    options.limits.connections.max_connections = 8;
    start(options);
    traffic::Sockets streams = traffic::open_event_streams(m_target, 2);
    traffic::Sockets idle = traffic::open_idle(m_target.port, 6);
    ASSERT_EQ(streams.fds.size(), 2u);
    // Connections are admitted on the bridge's I/O threads, not when connect() returns: wait
    // until all eight hold their places, so that every idle one is older than every caller.
    for (int i = 0; i < 1000 && m_bridge->open_connections() < 8; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(m_bridge->open_connections(), 8u);

    // Each call comes on a new connection that stays open, so each needs a place.
    std::vector<int> callers;
    for (int i = 0; i < 6; ++i) {
        callers.push_back(traffic::connect_to(m_target.port));
        EXPECT_EQ(call("take_notices", callers.back()).status, 200) << "call " << i;
    }
    std::size_t dropped = 0;
    for (int fd : idle.fds) dropped += traffic::closed_within(fd, 5s) ? 1 : 0;
    EXPECT_EQ(dropped, 6u) << "each new call took the place of a connection idle longer than the callers";
    m_app.events().emit("still-here", nlohmann::json(1));
    for (int fd : streams.fds) {
        std::string seen;
        char chunk[1024];
        while (seen.find("event: still-here") == std::string::npos) {
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_NE(seen.find("event: still-here"), std::string::npos) << "streams are served, not dropped";
    }

    // With every place busy (streams and running commands), a newcomer is turned away.
    for (int fd : callers) ASSERT_TRUE(send_text(fd, traffic::command_request(m_target, "held")));
    ASSERT_TRUE(held(6));
    int newcomer = traffic::connect_to(m_target.port);
    EXPECT_TRUE(traffic::closed_within(newcomer, 10s));
    ::close(newcomer);
    {
        std::lock_guard guard(m_lock);
        for (auto& reply : m_held) reply->resolve(nlohmann::json("done"));
    }
    for (int fd : callers) {
        EXPECT_EQ(traffic::read_response(fd).status, 200);
        ::close(fd);
    }
}

TEST_F(BridgeLimitsTest, AStreamThatStopsReadingIsDroppedWhileAReadingOneGetsEveryEvent) {
    BridgeOptions options;
    options.limits.events.queue_records = 64;
    start(options);
    traffic::Sockets streams = traffic::open_event_streams(m_target, 2);
    ASSERT_EQ(streams.fds.size(), 2u);
    int reading = streams.fds[0], stalled = streams.fds[1];

    std::mutex lock;  // guards received
    std::condition_variable changed;
    int received = 0;
    std::thread reader([&] {
        std::string pending;
        char chunk[65536];
        for (;;) {
            auto n = ::recv(reading, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t at, found = 0;
            while ((at = pending.find("event: tick\n")) != std::string::npos) {
                pending.erase(0, at + 12);
                ++found;
            }
            std::lock_guard guard(lock);
            received += static_cast<int>(found);
            changed.notify_all();
            if (received >= 1000) return;
        }
    });
    const std::string payload(32 * 1024, 'x');
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 50; ++i) m_app.events().emit("tick", nlohmann::json(payload));
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return received >= (batch + 1) * 50; })) << "batch " << batch;
    }
    reader.join();
    EXPECT_EQ(received, 1000);
    EXPECT_TRUE(traffic::closed_within(stalled, 10s)) << "32 MB behind, the stream that does not read is dropped";
}

TEST_F(BridgeLimitsTest, ALongInlineCommandDoesNotHoldUpTheIoThread) {
    BridgeOptions options;
    options.limits.io_threads = 1;
    options.answers_at_once = [](std::string_view command) { return command != "slow"; };
    start(options);
    auto slow = std::async(std::launch::async, [this] { return call("slow"); });
    // With one I/O thread, this answer comes only if the slow call is not on it.
    auto quick = call("take_notices");
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
    m_release.set_value();
    auto done = slow.get();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "\"slow done\"");
}

}  // namespace
}  // namespace qir::shell
