// Webhooks against real peers: the store on the database file, deliveries to a Python
// http.server endpoint (retries on the manual clock), and the inbound listener driven by curl.
#include "integrations/webhooks.hpp"

#include "account/platform_fixture.hpp"
#include "integrations/webhook_delivery.hpp"
#include "integrations/webhook_inbound.hpp"
#include "integrations/webhook_listener.hpp"
#include "integrations/webhook_store.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "support/build_paths.hpp"
#include "support/fake_llm_server.hpp"
#include "support/run_program.hpp"
#include "workflows/automations.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

extern char** environ;

namespace qir::webhooks {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Polls a condition of another thread's work, bounded in real time.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// tests/peers/webhook_peer.py with scripted statuses.
class WebhookPeer {
public:
    // On `host` of the loopback network; every answer carries `location` when one is given.
    WebhookPeer(const std::filesystem::path& dir, const std::string& statuses, std::string host = "127.0.0.1", const std::string& location = "")
        : m_host(std::move(host)), m_log(dir / (m_host + ".log")), m_port_file(dir / (m_host + ".port")) {
        const std::string script = (test::source_dir() / "tests/peers/webhook_peer.py").string();
        std::vector<std::string> args = {"/usr/bin/python3", script, statuses, m_log.string(), m_port_file.string(), m_host, location};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        eventually([&] { return std::filesystem::exists(m_port_file); });
        std::ifstream in(m_port_file);
        in >> m_port;
    }
    ~WebhookPeer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::string url() const { return "http://" + m_host + ":" + std::to_string(m_port) + "/hook"; }
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

private:
    std::string m_host;
    std::filesystem::path m_log, m_port_file;
    pid_t m_pid = -1;
    int m_port = 0;
};

class Webhooks : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        auto conn = db::open_encrypted(dir / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        engine = app.state().manage(std::make_shared<automations::AutomationEngineState>());
        app.state().manage(std::make_shared<WebhookState>());
    }
    void TearDown() override {
        stop_listener(app);
        eventually([&] { return listener_status_json(app) == R"({"port":0,"running":false})"; });
        PlatformFixture::TearDown();
    }

    Webhook create(const std::string& direction, const std::string& url, std::vector<std::string> events = {"*"},
                   std::map<std::string, std::string> headers = {}) {
        auto hook = webhook_create(app, {"hook", direction, url, std::move(events), std::move(headers)});
        EXPECT_TRUE(hook) << hook.error();
        return hook.value_or(Webhook{});
    }

    std::optional<WebhookDelivery> only_delivery(const std::string& hook_id) {
        auto rows = webhook_deliveries(app, hook_id);
        if (!rows || rows->size() != 1) return std::nullopt;
        return rows->front();
    }
    bool delivery_reaches(const std::string& hook_id, const std::string& status, int attempts) {
        return eventually([&] {
            auto row = only_delivery(hook_id);
            return row && row->status == status && row->attempts == attempts;
        });
    }

    // webhook_test of a hook whose endpoint never accepts, the clock moved past each retry's
    // wait once its attempt is in; the test's outcome after the last attempt.
    Result<std::string> test_through_every_attempt(const Webhook& hook) {
        auto test = std::async(std::launch::async, [&] { return webhook_test(app, hook.id); });
        for (int attempts = 1; attempts <= 3; ++attempts) {
            EXPECT_TRUE(delivery_reaches(hook.id, "retrying", attempts)) << "attempt " << attempts;
            clock->advance(std::chrono::seconds(RETRY_DELAYS[attempts]));
            rt::settle();
        }
        if (test.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the test did not end after its last attempt";
            return fail("not ended");
        }
        return test.get();
    }

    std::string sql_count(const std::string& query) {
        auto conn = database->lock();
        return test::query_text(conn, query).value_or("");
    }

    std::shared_ptr<db::DbState> database;
    std::shared_ptr<automations::AutomationEngineState> engine;
};

// ---- the store ----

TEST_F(Webhooks, CreateListToggleUpdateDelete) {
    Webhook a = create("outgoing", "http://a.example/", {"lead.created"}, {{"X-A", "1"}});
    Webhook b = create("incoming", "");
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.secret, b.secret);
    EXPECT_TRUE(std::regex_match(a.secret, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(a.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"))) << a.created_at;
    auto listed = webhook_list(app);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    auto listed_a = std::find_if(listed->begin(), listed->end(), [&](const Webhook& h) { return h.id == a.id; });
    ASSERT_NE(listed_a, listed->end());
    EXPECT_EQ(to_json(*listed_a).dump(),
              fmt::format(R"({{"id":"{0}","name":"hook","direction":"outgoing","url":"http://a.example/","secret":"{1}",)"
                          R"("events":["lead.created"],"headers":{{"X-A":"1"}},"enabled":true,"created_at":"{2}","updated_at":"{2}"}})",
                          a.id, a.secret, a.created_at));
    ASSERT_TRUE(webhook_toggle(app, a.id));
    ASSERT_TRUE(webhook_update(app, a.id, {"renamed", "ignored", "http://b.example/", {}, {}}));
    {
        auto conn = database->lock();
        auto read = get_webhook(conn, a.id);
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->enabled);
        EXPECT_EQ(read->name, "renamed");
        EXPECT_EQ(read->direction, "outgoing");
        EXPECT_TRUE(std::regex_match(read->updated_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << read->updated_at;
        test::run_sql(conn, "UPDATE webhooks SET headers = 'not json' WHERE id = '" + b.id + "'");
        EXPECT_TRUE(get_webhook(conn, b.id)->headers.empty());
        EXPECT_FALSE(get_webhook(conn, "missing"));
    }
    for (auto op : {webhook_toggle, webhook_delete}) EXPECT_TRUE(op(app, "missing"));
    ASSERT_TRUE(webhook_delete(app, a.id));
    EXPECT_EQ(webhook_list(app)->size(), 1u);
    EXPECT_EQ(std::size(EVENT_CATALOG), 8u);
    EXPECT_STREQ(EVENT_CATALOG[0].id, "sync.completed");
    EXPECT_STREQ(EVENT_CATALOG[7].id, "chat.message");
}

// ---- outgoing deliveries ----

TEST_F(Webhooks, RetriesOnTheClockUntilTheEndpointAccepts) {
    WebhookPeer peer(dir.path(), "500,500,500,200");
    Webhook hook = create("outgoing", peer.url(), {"*"}, {{"User-Agent", "custom"}, {"X-Extra", "e"}});
    auto test = std::async(std::launch::async, [&] { return webhook_test(app, hook.id); });
    ASSERT_TRUE(delivery_reaches(hook.id, "retrying", 1));
    for (auto [wait, attempts] : {std::pair{5s, 2}, {15s, 3}}) {
        clock->advance(wait - 1s);
        rt::settle();
        EXPECT_TRUE(delivery_reaches(hook.id, "retrying", attempts - 1)) << "no attempt before the wait is over";
        clock->advance(1s);
        rt::settle();
        ASSERT_TRUE(delivery_reaches(hook.id, "retrying", attempts));
    }
    clock->advance(45s);
    rt::settle();
    ASSERT_EQ(test.wait_for(20s), std::future_status::ready);
    auto reply = test.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Test webhook sent");
    auto row = only_delivery(hook.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "success");
    EXPECT_EQ(row->attempts, 4);
    EXPECT_EQ(row->status_code, 200);
    EXPECT_TRUE(row->completed_at);

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["request_line"], "POST /hook HTTP/1.1");
    std::vector<std::string> ours;
    for (const auto& [name, value] : requests[0]["headers"].get<std::vector<std::pair<std::string, std::string>>>())
        if (name.starts_with("X-") || name == "Content-Type" || name == "User-Agent") ours.push_back(name + ": " + value);
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json", "X-QIR-Event: test", "X-QIR-Delivery: " + row->id,
                                              "User-Agent: QIR-Desktop/0.1.0", "X-QIR-Secret: " + hook.secret, "User-Agent: custom",
                                              "X-Extra: e"}));
    auto body = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["event"], "test");
    EXPECT_EQ(body["data"]["webhook_id"], hook.id);
    EXPECT_EQ(requests[0]["body"].get<std::string>(), body.dump()) << "compact, keys in order";
    auto delivered = events_named("webhook-delivery");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(delivered[0].payload_json)["status_code"], 200);
}

int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
    close(s);
    return ntohs(at.sin_port);
}

struct FailingCase {
    std::string name;
    std::string url;
};

class FailingDelivery : public Webhooks, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingDelivery, EndsFailedWithStatusZeroAndTheErrorText) {
    std::string url = GetParam().url;
    if (url.empty()) url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    Webhook hook = create("outgoing", url);
    auto reply = test_through_every_attempt(hook);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Connection error: ")) << reply.error();
    auto row = only_delivery(hook.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->attempts, 4);
    EXPECT_EQ(row->status_code, 0);
    ASSERT_TRUE(row->response_body);
    EXPECT_TRUE(row->response_body->starts_with("Connection error: ")) << *row->response_body;
}

INSTANTIATE_TEST_SUITE_P(Webhooks, FailingDelivery,
                         ::testing::Values(FailingCase{"ClosedPort", ""}, FailingCase{"FileScheme", "file:///etc/hostname"},
                                           FailingCase{"FtpScheme", "ftp://127.0.0.1/x"}, FailingCase{"Empty", "not a url"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Webhooks, AFailedTestReportsTheLastStatus) {
    WebhookPeer peer(dir.path(), "503");
    Webhook hook = create("outgoing", peer.url());
    auto reply = test_through_every_attempt(hook);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Test webhook failed with HTTP status 503");
    Webhook incoming = create("incoming", "");
    EXPECT_EQ(webhook_test(app, incoming.id).error(), "Can only test outgoing webhooks");
    EXPECT_EQ(webhook_test(app, "missing").error(), "Webhook not found");
}

// The secret and the custom headers go to the address the hook names and nowhere else: a
// receiver that redirects elsewhere gets a failed delivery, and the other host gets nothing.
TEST_F(Webhooks, ARedirectIsNotFollowedWithTheSecret) {
    WebhookPeer elsewhere(dir.path(), "200", "127.0.0.2");
    WebhookPeer receiver(dir.path(), "307", "127.0.0.1", elsewhere.url());
    Webhook hook = create("outgoing", receiver.url(), {"*"}, {{"X-Custom-Auth", "custom-value"}});
    auto reply = test_through_every_attempt(hook);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Test webhook failed with HTTP status 307");
    EXPECT_EQ(receiver.requests().size(), 4u);
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().dump();
}

// A reply body that never ends: the delivery keeps its first 4,096 characters and ends once it
// has them, while the peer is still sending, instead of reading until the time limit.
TEST_F(Webhooks, AnEndlessReplyIsCutWhileItIsRead) {
    test::FakeLlmServer peer;
    std::vector<std::string> chunks(64, std::string(64 * 1024, 'r'));
    peer.push({.status = 200, .content_type = "text/plain", .chunks = std::move(chunks), .hold = true});
    Webhook hook = create("outgoing", peer.url("/hook"));
    auto test = std::async(std::launch::async, [&] { return webhook_test(app, hook.id); });
    auto status = test.wait_for(20s);
    peer.release();
    ASSERT_EQ(status, std::future_status::ready) << "the delivery read on";
    auto reply = test.get();
    ASSERT_TRUE(reply) << reply.error();
    auto row = only_delivery(hook.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "success");
    EXPECT_EQ(row->attempts, 1);
    EXPECT_EQ(row->response_body, std::string(RESPONSE_BODY_MAX_CHARS, 'r'));
}

TEST_F(Webhooks, FireEventSelectsEnabledSubscribedOutgoingHooks) {
    WebhookPeer peer(dir.path(), "200");
    Webhook all = create("outgoing", peer.url() + "?all", {"*"});
    Webhook leads = create("outgoing", peer.url() + "?leads", {"lead.created"});
    Webhook off = create("outgoing", peer.url() + "?off", {"*"});
    ASSERT_TRUE(webhook_toggle(app, off.id));
    create("incoming", peer.url() + "?in", {"*"});
    fire_event(app, "lead.created", {{"b", 1}, {"a", 2}});
    fire_event(app, "Lead.created", {{"x", 1}});
    ASSERT_TRUE(eventually([&] { return events_named("webhook-delivery").size() == 3; }));
    std::multiset<std::string> lines;
    for (const auto& r : peer.requests()) lines.insert(r["request_line"].get<std::string>());
    EXPECT_EQ(lines, (std::multiset<std::string>{"POST /hook?all HTTP/1.1", "POST /hook?all HTTP/1.1", "POST /hook?leads HTTP/1.1"}));
    for (const auto& r : peer.requests()) {
        if (r["request_line"] == "POST /hook?leads HTTP/1.1") {
            EXPECT_EQ(r["body"], R"({"a":2,"b":1})");
        }
    }
}

// A delivery still under way when its App ends: the end does not wait for the reply, and the
// reply that comes later is recorded nowhere and scheduled for no retry, since the world it
// belonged to is gone.
TEST_F(Webhooks, ADeliveryOutlivingItsAppTouchesNothingOfIt) {
    const std::filesystem::path home = dir.path() / "ended-world";
    std::filesystem::create_directories(home);
    test::FakeLlmServer peer;
    peer.push({.status = 500, .content_type = "text/plain", .chunks = {"later"}, .hold_reply = true});
    std::string hook_id;
    {
        auto world = std::make_unique<shell::App>(shell::Paths{home, home / "logs"});
        auto conn = db::open_encrypted(home / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        db::manage(*world, std::move(*conn));
        auto hook = webhook_create(*world, {"hook", "outgoing", peer.url("/hook"), {"*"}, {}});
        ASSERT_TRUE(hook) << hook.error();
        hook_id = hook->id;
        fire_event(*world, "lead.created", {{"a", 1}});
        ASSERT_TRUE(eventually([&] { return peer.request_count() == 1; }));
        world.reset();
    }
    peer.release();
    ASSERT_TRUE(eventually([] {
        rt::PoolStats pool = rt::task_pool_stats();
        return pool.idle == pool.threads;
    })) << "the delivery's task did not end";
    auto reopened = db::open_encrypted(home / "qir_cache.db", "");
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(test::query_text(reopened->get(), "SELECT status || ':' || attempts FROM webhook_deliveries WHERE webhook_id = '" + hook_id + "'"),
              "pending:0");
    clock->advance(1h);
    rt::settle();
    EXPECT_EQ(peer.request_count(), 1u) << "no retry after the App's end";
}

// ---- the inbound listener ----

class Inbound : public Webhooks {
protected:
    void SetUp() override {
        Webhooks::SetUp();
        ASSERT_TRUE(start_listener(app, 0));
        port = json::parse(listener_status_json(app))["port"].get<int>();
        ASSERT_NE(port, 0) << "port 0 records the port bound";
        hook = create("incoming", "");
    }

    // The raw reply, status line to body.
    std::string post(const std::string& path, std::vector<std::string> headers, const std::string& body = "",
                     const std::string& method = "POST") {
        const auto body_file = dir.path() / "body.bin";
        std::ofstream(body_file, std::ios::binary) << body;
        std::vector<std::string> args = {"curl", "-s", "-i", "--raw", "--max-time", "20", "-X", method, "-H", "Expect:",
                                         "--data-binary", "@" + body_file.string()};
        for (auto& h : headers) args.insert(args.end(), {"-H", h});
        args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        return test::run_program(args).output;
    }

    int port = 0;
    Webhook hook;
};

TEST_F(Inbound, TheSevenRepliesByteForByte) {
    const std::string json_head = "Content-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: ";
    Webhook no_secret = create("incoming", "");
    {
        auto conn = database->lock();
        test::run_sql(conn, "UPDATE webhooks SET secret = '' WHERE id = '" + no_secret.id + "'");
    }
    EXPECT_EQ(post("/anything", {}, "", "OPTIONS"),
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type, X-Webhook-Secret, Authorization\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post("/webhook/" + hook.id, {}, "", "GET"), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post("/webhook/" + hook.id, {}, "", "post"), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post("/webhooks/" + hook.id, {}), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post("/webhook/" + hook.id + "?x=1", {"X-Webhook-Secret: " + hook.secret}),
              "HTTP/1.1 404 Not Found\r\n" + json_head + "29\r\n\r\n{\"error\":\"webhook not found\"}");
    EXPECT_EQ(post("/webhook/" + no_secret.id, {"X-Webhook-Secret: x"}),
              "HTTP/1.1 401 Unauthorized\r\n" + json_head +
                  "65\r\n\r\n{\"error\":\"webhook has no secret configured; refusing to trigger\"}");
    EXPECT_EQ(post("/webhook/" + hook.id, {"X-Webhook-Secret: " + hook.secret + "x"}),
              "HTTP/1.1 401 Unauthorized\r\n" + json_head + "24\r\n\r\n{\"error\":\"unauthorized\"}");
    EXPECT_EQ(post("/webhook/" + hook.id + "/", {"X-Webhook-Secret: " + hook.secret}),
              "HTTP/1.1 200 OK\r\n" + json_head + "21\r\n\r\n{\"status\":\"received\"}");
}

TEST_F(Inbound, AcceptsBearerAndColonSecretsAndRecordsTheCall) {
    EXPECT_NE(post("/webhook/" + hook.id, {"Authorization: BEARER " + hook.secret}, "hello").find("{\"status\":\"received\"}"),
              std::string::npos);
    {
        auto conn = database->lock();
        test::run_sql(conn, "UPDATE webhooks SET secret = 'a:b' WHERE id = '" + hook.id + "'");
    }
    EXPECT_NE(post("/webhook/" + hook.id, {"X-Webhook-Secret: a:b"}, R"({"k":1})").find("received"), std::string::npos);
    EXPECT_NE(post("/webhook/" + hook.id, {}).find("unauthorized"), std::string::npos);

    auto rows = webhook_deliveries(app, hook.id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    std::set<std::string> payloads;
    for (const auto& row : *rows) {
        EXPECT_EQ(row.event, "incoming");
        EXPECT_EQ(row.direction, "incoming");
        EXPECT_EQ(row.status, "success");
        EXPECT_EQ(row.status_code, 200);
        EXPECT_EQ(row.attempts, 1);
        EXPECT_FALSE(row.response_body);
        EXPECT_EQ(row.completed_at, row.created_at);
        payloads.insert(row.payload);
    }
    EXPECT_EQ(payloads, (std::set<std::string>{"hello", R"({"k":1})"}));
    auto received = events_named("webhook-received");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(received[0].payload_json)["payload"], json({{"raw", "hello"}}));
    EXPECT_EQ(nlohmann::json::parse(received[0].payload_json)["webhook_id"], hook.id);
    EXPECT_EQ(nlohmann::json::parse(received[1].payload_json)["payload"], json({{"k", 1}}));
    auto queue = engine->queue.lock();
    ASSERT_EQ(queue->size(), 2u);
    EXPECT_EQ((*queue)[0].event_name, "webhook_received");
    EXPECT_EQ((*queue)[0].product, "webhook:" + hook.id);
    EXPECT_EQ((*queue)[0].data_json, R"({"raw":"hello"})");
}

TEST_F(Inbound, ReadsTheWholeBodyUpToItsLimit) {
    const std::string body60(60 * 1024, 'x');
    EXPECT_NE(post("/webhook/" + hook.id, {"X-Webhook-Secret: " + hook.secret}, body60).find("received"), std::string::npos);
    auto rows = webhook_deliveries(app, hook.id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().payload.size(), body60.size());
    EXPECT_EQ(post("/webhook/" + hook.id, {"X-Webhook-Secret: " + hook.secret}, std::string(70 * 1024, 'y')),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(webhook_deliveries(app, hook.id)->size(), 1u);
}

// A header block past 16 KiB and a chunked body are refused before anything is recorded.
TEST_F(Inbound, OversizedHeadersAndChunkedBodiesAreRefusedAndNotRecorded) {
    const std::string secret = "X-Webhook-Secret: " + hook.secret;
    EXPECT_EQ(post("/webhook/" + hook.id, {secret, "X-Pad: " + std::string(17 * 1024, 'p')}, "{}"),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post("/webhook/" + hook.id, {secret, "Transfer-Encoding: chunked"}, R"({"sent":"in chunks"})"),
              "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(webhook_deliveries(app, hook.id)->size(), 0u);
    EXPECT_TRUE(events_named("webhook-received").empty());
    EXPECT_NE(post("/webhook/" + hook.id, {secret, "X-Pad: " + std::string(15 * 1024, 'p')}, "{}").find("received"), std::string::npos)
        << "a header block under the limit is read";
}

// The log keeps the newest deliveries of each webhook, and a listing's limit stays within it.
TEST_F(Inbound, TheDeliveryLogIsBoundedAndSoAreItsListings) {
    Webhook other = create("incoming", "");
    auto call = [&](const Webhook& to, int n) {
        return serve_inbound(app, "POST /webhook/" + to.id + " HTTP/1.1\r\nX-Webhook-Secret: " + to.secret + "\r\n\r\n{\"n\":" +
                                      std::to_string(n) + "}");
    };
    for (int n = 0; n < static_cast<int>(DELIVERIES_KEPT) + 25; ++n) ASSERT_EQ(call(hook, n).head.substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_EQ(call(other, 0).head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(sql_count("SELECT count(*) FROM webhook_deliveries WHERE webhook_id = '" + hook.id + "'"), std::to_string(DELIVERIES_KEPT));
    EXPECT_EQ(sql_count("SELECT min(json_extract(payload, '$.n')) FROM webhook_deliveries WHERE webhook_id = '" + hook.id + "'"), "25")
        << "the oldest went first";
    EXPECT_EQ(sql_count("SELECT count(*) FROM webhook_deliveries WHERE webhook_id = '" + other.id + "'"), "1");

    struct Case {
        std::int32_t limit;
        std::size_t rows;
    };
    for (Case c : {Case{-1, 50}, Case{0, 0}, Case{10, 10}, Case{200, 200}, Case{201, 50}, Case{INT32_MAX, 50}}) {
        SCOPED_TRACE(c.limit);
        auto rows = webhook_deliveries(app, hook.id, c.limit);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows->size(), c.rows);
    }
}

TEST_F(Inbound, StartTwiceStopAndStatus) {
    EXPECT_EQ(start_listener(app, 0).error(), "Listener already running");
    auto started = events_named("webhook-listener-status");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(started[0].payload_json), json({{"port", port}, {"running", true}}));
    stop_listener(app);
    ASSERT_TRUE(eventually([&] { return listener_status_json(app) == R"({"port":0,"running":false})"; }));
    EXPECT_EQ(nlohmann::json::parse(events_named("webhook-listener-status").back().payload_json), json({{"port", 0}, {"running", false}}));
    // The port is free again; another program holding a port makes the start fail plainly.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    listen(holder, 1);
    socklen_t len = sizeof at;
    getsockname(holder, reinterpret_cast<sockaddr*>(&at), &len);
    const int taken = ntohs(at.sin_port);
    auto refused = start_listener(app, static_cast<std::uint16_t>(taken));
    close(holder);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to bind port " + std::to_string(taken) + ": ")) << refused.error();
    EXPECT_EQ(listener_status_json(app), R"({"port":0,"running":false})");
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
}

// True once the listener closed `fd` (a read gives end of file or a reset), looking for at most `real_ms`.
bool closed_by_listener(int fd, int real_ms) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, real_ms) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(Inbound, SilentSendersAreClosedAtTheLimitAndConnectionsPastTheCapAtOnce) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    struct Restore {
        ~Restore() { rt::set_clock(nullptr); }
    } restore;

    // A sender that starts a request and falls silent holds its connection until the limit.
    int silent = connect_to(port);
    ASSERT_EQ(send(silent, "POST /webhook/", 14, MSG_NOSIGNAL), 14);
    std::chrono::seconds moved{0};
    while (!closed_by_listener(silent, 100) && moved < std::chrono::seconds(60)) {
        clock->advance(std::chrono::seconds(1));
        ++moved;
    }
    close(silent);
    EXPECT_GE(moved, std::chrono::seconds(14)) << "closed before its limit";
    EXPECT_LT(moved, std::chrono::seconds(60)) << "never closed";

    // The cap: as many silent connections as are served at once, then one more.
    std::vector<int> held;
    for (std::size_t i = 0; i < INBOUND_CONNECTIONS_MAX; ++i) held.push_back(connect_to(port));
    ASSERT_EQ(send(held.back(), "P", 1, MSG_NOSIGNAL), 1);
    int extra = connect_to(port);
    EXPECT_TRUE(closed_by_listener(extra, 20000)) << "the connection past the cap is closed at once, with the clock standing";
    close(extra);
    for (int fd : held) EXPECT_FALSE(closed_by_listener(fd, 0)) << "the served ones stay open";
    // Their limit frees the places again.
    moved = std::chrono::seconds(0);
    while (!closed_by_listener(held.front(), 100) && moved < std::chrono::seconds(60)) {
        clock->advance(std::chrono::seconds(1));
        ++moved;
    }
    for (int fd : held) {
        EXPECT_TRUE(closed_by_listener(fd, 20000));
        close(fd);
    }
    EXPECT_EQ(post("/webhooks/x", {}), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << "served again";
}

TEST(InboundSecret, ComparesWholeSecrets) {
    EXPECT_TRUE(secrets_equal("abc", "abc"));
    EXPECT_FALSE(secrets_equal("abd", "abc"));
    EXPECT_FALSE(secrets_equal("ab", "abc"));
    EXPECT_FALSE(secrets_equal("abcd", "abc"));
    EXPECT_FALSE(secrets_equal("", "abc"));
}

}  // namespace
}  // namespace qir::webhooks
