// The market radar: its text reductions against their rules and python3-feedparser, sources
// checked against a loopback fixture server (tests/intelligence/radar_server.py) and the SDK
// ad-platform peer, the model's findings through the stand-in hosted API, the store in a real
// SQLCipher file, and the loop's timing and due rule on the manual clock.
#include "intelligence/radar.hpp"

#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/hosted/cost.hpp"
#include "intelligence/radar_store.hpp"
#include "mcp/mcp.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "work/task_world.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

extern char** environ;

namespace qir::radar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fs = std::filesystem;

class Radar : public test::LoopTiming {};

TEST_F(Radar, LongWaitOnlyAfterAPassThatExaminedTheSources) {
    const std::vector<bool> script{false, true, true, false};
    std::size_t next = 0;
    keep(spawn_radar_loop(app, [&](shell::App&) {
        record();
        return script.at(std::min(next++, script.size() - 1));
    }));
    expect_passes_at({120s, 420s, 1320s, 2220s, 2520s});
}

TEST(RadarText, MarkupBecomesOneLineOfWords) {
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        {"tags become spaces", "<p>Spring <b>sale</b></p>\n\n<p>ends\tFriday</p>", "Spring sale ends Friday"},
        {"script blocks are dropped", "<p>Price</p><script>var x = '<b>secret</b>';</script><p>$20</p>", "Price $20"},
        {"in capitals too", "Before<SCRIPT type='text/javascript'>track()</SCRIPT>After", "Before After"},
        {"only a script and tags", "<html><script>alert(1)</script></html>", ""},
        {"references stay as written", "Fish &amp; chips", "Fish &amp; chips"},
        {"Unicode spaces collapse", "caf\u00e9\u00a0\u2003menu", "caf\u00e9 menu"},
        {"an unclosed script hides the rest", "Shown<script>hidden and more", "Shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
    std::string long_page;
    for (int i = 0; i < 3000; ++i) long_page += "<p>\u00e9t\u00e9</p>";  // 3 characters and a space each
    const std::string text = html_to_text(long_page);
    EXPECT_EQ(unicode::char_count(text), 10'000u);
}

TEST(RadarText, FeedFieldsItemsAndDiffs) {
    EXPECT_EQ(extract_tag("<item><title><![CDATA[<b>Big</b> launch]]></title></item>", "title"), "Big launch");
    EXPECT_EQ(extract_tag("<item><title>  Plain  </title></item>", "title"), "Plain");
    EXPECT_EQ(extract_tag("<item><title>never closed</item>", "title"), std::nullopt);
    EXPECT_EQ(extract_tag("<item><title><![CDATA[]]></title></item>", "title"), std::nullopt);
    const std::pair<std::string, std::string> references[] = {
        {"https://shop.example/?x=1&amp;y=2", "https://shop.example/?x=1&y=2"},
        {"&quot;Q&amp;A&quot; &apos;24 &#8220;Rival&#8221; &#x263A;", "\"Q&A\" '24 \u201cRival\u201d \u263a"},
        {"&lt;b&gt;Escaped&lt;/b&gt; <b>markup</b>", "<b>Escaped</b> markup"},
        {"<![CDATA[Fish &amp; chips]]>", "Fish &amp; chips"},
        {"one&#10;&#xA0; two", "one two"},
        {"AT&T &nbsp; &#0; &#xD800; &#X41; &#1114112; &amp", "AT&T &nbsp; &#0; &#xD800; &#X41; &#1114112; &amp"},
        {"&#00000000000000000000000000000065;", "&#00000000000000000000000000000065;"},
        {"&#000065;&amp;amp;", "A&amp;"},
    };
    for (const auto& [written, read] : references) EXPECT_EQ(extract_tag("<link>" + written + "</link>", "link"), read) << written;

    const std::string feed =
        "<rss><channel>"
        "<item><title>One</title><link>https://example.com/1</link><description>First</description></item>"
        "<item><title>Two</title><link>https://example.com/2</link></item>"
        "<item><title>Three</title>"
        "<entry><title>Atom</title><content>Body</content></entry>";
    EXPECT_EQ(feed_items(feed), (std::vector<std::string>{"Title: One\nLink: https://example.com/1\nDescription: First",
                                                          "Title: Two\nLink: https://example.com/2\nDescription: ",
                                                          "Title: Atom\nSummary: Body"}));

    EXPECT_EQ(line_diff("", "whole page"), "+ whole page\n");
    EXPECT_EQ(line_diff("old page", "new page"), "- old page\n+ new page\n");
    EXPECT_EQ(line_diff("a\r\nb\n", "b\na\na"), "Minor changes detected");
    std::string many;
    for (int i = 0; i < 30; ++i) many += "line " + std::to_string(i) + "\n";
    const std::string capped = line_diff("", many);
    EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 20);
}

TEST(RadarText, TitlesAndLinksAgreeWithFeedparser) {
    test::TempDir dir;
    const std::pair<const char*, std::string> feeds[] = {
        {"rss.xml",
         "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>News</title><link>https://example.com</link><description>d</description>"
         "<item><title>Prices rise at Rival Co</title><link>https://example.com/a</link><description>Up 10 percent</description></item>"
         "<item><title><![CDATA[New store opens]]></title><link>https://example.com/b</link><description>Downtown</description></item>"
         "<item><title>Q&amp;A: prices &lt;rise&gt; at &#8220;Rival&#8221; &#x263A;</title>"
         "<link>https://example.com/c?utm=1&amp;id=2</link><description>Ten &amp; more</description></item>"
         "</channel></rss>"},
        {"atom.xml",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Blog</title><id>urn:x</id>"
         "<updated>2026-12-01T00:00:00Z</updated>"
         "<entry><title>Launch week</title><id>urn:1</id><updated>2026-12-01T00:00:00Z</updated><summary>Three products</summary></entry>"
         "<entry><title>Hiring</title><id>urn:2</id><updated>2026-12-02T00:00:00Z</updated><content>Two roles</content></entry>"
         "<entry><title>Launch &amp; week</title><link href=\"https://example.com/launch?a=1&amp;b=2\"/><id>urn:3</id>"
         "<updated>2026-12-03T00:00:00Z</updated><summary>Three &lt;new&gt; products&#10;and&#160;more</summary></entry>"
         "<entry><title type=\"html\">Hiring &lt;b&gt;now&lt;/b&gt;</title><link rel=\"alternate\" href=\"https://example.com/jobs\"/>"
         "<id>urn:4</id><updated>2026-12-04T00:00:00Z</updated><content>Two &#x72;oles</content></entry>"
         "</feed>"},
    };
    for (const auto& [name, text] : feeds) {
        SCOPED_TRACE(name);
        test::write_file(dir.path() / name, text);
        auto oracle = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/intelligence/feed_oracle.py").string(), (dir.path() / name).string()});
        ASSERT_EQ(oracle.status, 0) << oracle.errors;
        std::vector<std::string> expected;
        std::istringstream lines(oracle.output);
        for (std::string line; std::getline(lines, line);) {
            json entry = json::parse(line);
            const std::string title = entry["title"];
            // An RSS item's text names its link; an Atom entry's names its summary instead.
            expected.push_back(std::string(name) == "rss.xml" ? "Title: " + title + "\nLink: " + entry["link"].get<std::string>()
                                                              : "Title: " + title + "\nSummary: " + entry["summary"].get<std::string>());
        }
        std::vector<std::string> ours;
        for (const std::string& item : feed_items(text)) ours.push_back(std::string(name) == "rss.xml" ? item.substr(0, item.find("\nDescription")) : item);
        EXPECT_EQ(ours, expected);
    }
}

TEST(RadarDue, WholeHoursSinceTheLastCheckAgainstTheInterval) {
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 12h;
    auto checked_ago = [&](std::chrono::minutes ago) { return utc::rfc3339(now - ago); };
    struct Case {
        const char* name;
        bool enabled;
        std::int64_t interval;
        std::optional<std::string> last_checked;
        bool due;
    };
    const Case cases[] = {
        {"never checked", true, 24, std::nullopt, true},
        {"23 h 59 min of 24 h", true, 24, checked_ago(23h + 59min), false},
        {"24 h of 24 h", true, 24, checked_ago(24h), true},
        {"59 minutes of 1 h", true, 1, checked_ago(59min), false},
        {"interval 0", true, 0, checked_ago(0min), true},
        {"negative interval", true, -3, checked_ago(0min), true},
        {"disabled", false, 0, std::nullopt, false},
        {"edited by hand", true, 24, std::string("yesterday"), true},
        {"the letter Z", true, 24, std::string("2026-12-18T11:00:00Z"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RadarSource source;
        source.enabled = c.enabled;
        source.check_interval_hours = c.interval;
        source.last_checked = c.last_checked;
        EXPECT_EQ(is_due(source, now), c.due);
    }
}

// radar_server.py over `folder`.
class RadarServer {
public:
    RadarServer(const fs::path& folder, const fs::path& work) : m_log(work / "radar.log"), m_port_file(work / "radar.port") {
        std::vector<std::string> args = {"/usr/bin/python3", (test::source_dir() / "tests/intelligence/radar_server.py").string(), folder.string(),
                                         m_port_file.string(), m_log.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        for (int i = 0; i < 2000 && !fs::exists(m_port_file) && m_pid > 0; ++i) std::this_thread::sleep_for(10ms);
        std::ifstream(m_port_file) >> m_port;
    }
    ~RadarServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // Each request: path, then the User-Agent it sent.
    std::vector<std::pair<std::string, std::string>> requests() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) out.emplace_back(line.substr(0, line.find('\t')), line.substr(line.find('\t') + 1));
        return out;
    }

private:
    fs::path m_log, m_port_file;
    pid_t m_pid = -1;
    int m_port = 0;
};

class RadarWorld : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('2'));
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        vault = test::install_memory_vault(json{{"cloud.anthropic.api_key", "sk-ant-radar-0123456789"}}.dump());
        app.state().manage(std::make_shared<cost::BudgetState>());
        app.state().manage(servers);
        app.state().manage<shell::Notifier>(notifier);
        ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", model.url("/v1/messages")));
        fs::create_directories(site());
    }
    void TearDown() override {
        test::stop_live_servers(*servers);
        test::install_memory_vault();
    }

    fs::path site() const { return dir.path() / "site"; }
    void page(const std::string& name, const std::string& html) { test::write_file(site() / name, html); }
    void answer(const std::string& text) { model.push({.chunks = test::anthropic_text_stream({text}, 100, 20)}); }

    RadarSource add(const std::string& type, const std::string& name, const std::string& url) {
        shell::Payload payload = json{{"sourceType", type}, {"name", name}, {"url", url}};
        auto added = radar_add_source(app, shell::Args("radar_add_source", payload));
        EXPECT_TRUE(added) << added.error();
        return source(added->at("id").get<std::string>());
    }
    // The source as stored now.
    RadarSource source(const std::string& id) {
        auto sources = load_sources(app);
        EXPECT_TRUE(sources) << sources.error();
        for (const RadarSource& s : *sources)
            if (s.id == id) return s;
        ADD_FAILURE() << "no source " << id;
        return {};
    }
    std::vector<json> snapshots(const std::string& id, int limit = 100) {
        shell::Payload payload = json{{"sourceId", id}, {"limit", limit}};
        auto rows = radar_get_snapshots(app, shell::Args("radar_get_snapshots", payload));
        EXPECT_TRUE(rows) << rows.error();
        std::vector<json> out;
        for (const auto& row : *rows) out.push_back(json::parse(row.dump()));
        return out;
    }
    std::int64_t count_rows(const std::string& sql) {
        auto conn = database->lock();
        auto stmt = db::Statement::prepare(conn, sql);
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(*stmt->step());
        return stmt->column_int64(0);
    }
    std::string sent_to_model(std::size_t n) { return model.requests().at(n).json()["messages"][0]["content"].get<std::string>(); }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    test::FakeLlmServer model;
    std::shared_ptr<db::DbState> database;
    std::shared_ptr<test::MemoryVaultState> vault;
    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>();
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    test::EventLog events{app};
};

TEST_F(RadarWorld, APageIsAnalysedWhenItsTextChangesOnly) {
    RadarServer server(site(), dir.path());
    page("page.html", "<html><body><h1>Rival Co</h1><p>Basic plan $10</p></body></html>");
    RadarSource watched = add("website", "Rival pricing", server.url("/page.html"));

    // First look: the whole text is new, and the model is asked.
    answer(R"([{"title":"Rival pricing seen","description":"Basic plan at $10","severity":"info","relevance_score":7}])");
    auto first = check_source(app, watched);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_THAT(sent_to_model(0), HasSubstr("+ Rival Co Basic plan $10\n"));
    watched = source(watched.id);
    ASSERT_TRUE(watched.last_checked);
    EXPECT_EQ(watched.last_content_hash, util::sha256_hex("Rival Co Basic plan $10"));

    // Unchanged: a snapshot with no diff, marked again, no model call.
    auto same = check_source(app, watched);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(same->empty());
    EXPECT_EQ(model.request_count(), 1u);
    auto stored = snapshots(watched.id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["diff_from_prev"], "");

    // Changed: the old line out, the new one in.
    page("page.html", "<html><body><h1>Rival Co</h1><p>Basic plan $15</p></body></html>");
    answer("[]");
    auto changed = check_source(app, source(watched.id));
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_THAT(sent_to_model(1), HasSubstr("- Rival Co Basic plan $10\n+ Rival Co Basic plan $15\n"));
    EXPECT_EQ(count_rows("SELECT count(*) FROM radar_alerts"), 1);

    // Pages are asked for as a browser-like reader.
    for (const auto& [path, agent] : server.requests()) EXPECT_EQ(agent, std::string(WEBSITE_USER_AGENT)) << path;
}

TEST_F(RadarWorld, AnEmptyFirstPageIsStoredWithoutAsking) {
    RadarServer server(site(), dir.path());
    page("empty.html", "<html><script>render()</script></html>");
    RadarSource watched = add("website", "Blank", server.url("/empty.html"));
    auto checked = check_source(app, watched);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked->empty());
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_EQ(snapshots(watched.id).at(0)["diff_from_prev"], "Minor changes detected");
}

TEST_F(RadarWorld, FetchesStayOnTheWebAndWithinTheirLimits) {
    RadarServer server(site(), dir.path());
    page("page.html", "<p>Landing</p>");
    struct Case {
        const char* name;
        std::string type;
        std::string url;
        std::string failure_start;
    };
    const Case cases[] = {
        {"a local file", "website", "file:///etc/hostname", "Fetch failed: "},
        {"a redirect to a local file", "website", server.url("/to-file"), "Fetch failed: "},
        {"a sixth redirect", "website", server.url("/hop/5"), "Fetch failed: "},
        {"a 6 MiB page", "website", server.url("/endless"), "Fetch failed: the reply is larger than 5 MiB"},
        {"a 6 MiB feed", "rss", server.url("/endless"), "RSS fetch failed: the reply is larger than 5 MiB"},
        {"an unknown type", "newsletter", server.url("/page.html"), "Unknown source type: newsletter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RadarSource watched = add(c.type, c.name, c.url);
        auto checked = check_source(app, watched);
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.error(), ::testing::StartsWith(c.failure_start));
        EXPECT_TRUE(snapshots(watched.id).empty());
        EXPECT_EQ(source(watched.id).last_checked, std::nullopt);
    }
    EXPECT_EQ(model.request_count(), 0u);

    // A watched page that sends the fetch to another local address gets nothing stored or
    // sent, and the other address is never asked.
    RadarSource local = add("website", "to a local service", server.url("/to-local"));
    auto refused = check_source(app, local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Fetch failed: the page redirected to the local or private address 127.0.0.2, which is not followed");
    EXPECT_TRUE(snapshots(local.id).empty());
    EXPECT_EQ(source(local.id).last_checked, std::nullopt);
    EXPECT_EQ(model.request_count(), 0u);
    for (const auto& [path, agent] : server.requests()) EXPECT_NE(path, "/page.html") << "the redirect was followed";

    // Five redirects are followed, on the address the user named.
    answer("[]");
    RadarSource hops = add("website", "hops", server.url("/hop/4"));
    auto followed = check_source(app, hops);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_THAT(sent_to_model(0), HasSubstr("+ Landing"));
}

TEST_F(RadarWorld, AFeedIsAnalysedOnlyWhenItsItemsChange) {
    RadarServer server(site(), dir.path());
    std::string items;
    for (int i = 1; i <= 12; ++i)
        items += "<item><title>Story " + std::to_string(i) + "</title><link>https://news.example/?id=" + std::to_string(i) + "&amp;from=rss</link></item>";
    page("feed.xml", "<rss><channel>" + items + "</channel></rss>");
    RadarSource feed = add("rss", "Industry news", server.url("/feed.xml"));
    answer("[]");
    ASSERT_TRUE(check_source(app, feed));
    const std::string sent = sent_to_model(0);
    EXPECT_THAT(sent, HasSubstr("Title: Story 10\nLink: https://news.example/?id=10&from=rss"));
    EXPECT_THAT(snapshots(feed.id).at(0)["content_summary"].get<std::string>(), HasSubstr("Link: https://news.example/?id=1&from=rss\n"));
    EXPECT_EQ(sent.find("Story 11"), std::string::npos) << "only the first ten items are sent";
    EXPECT_EQ(server.requests().at(0).second, "-") << "feeds are asked for without a User-Agent of ours";

    // The same items: nothing stored, not marked, no model call.
    feed = source(feed.id);
    const auto marked = feed.last_checked;
    auto again = check_source(app, feed);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(model.request_count(), 1u);
    EXPECT_EQ(snapshots(feed.id).size(), 1u);
    EXPECT_EQ(source(feed.id).last_checked, marked);
}

TEST_F(RadarWorld, AnAdPlatformIsAnalysedEveryTimeOnItsServer) {
    if (!fs::exists(test::mcp_peer("node_modules"))) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    test::write_file(dir.path() / "report.txt", R"({"spend":1200,"ctr":0.9})");
    for (const std::string role : {"meta-ads", "google-ads"}) {
        mcp::McpServerConfig config;
        config.id = role;
        config.name = role;
        config.command = "node";
        config.transport = "stdio";
        config.args = {test::mcp_peer("ad-platform.mjs").string(), role};
        config.env = {{"AD_REPORT_FILE", (dir.path() / "report.txt").string()}, {"AD_PAUSE_LOG", (dir.path() / "paused.jsonl").string()}};
        auto live = mcp::connect_server(app, config);
        ASSERT_TRUE(live) << live.error();
        mcp::insert_live_server(*servers, role, std::move(*live)).reset();
    }
    RadarSource google = add("ad_platform", "Google", "google-ads");
    auto refused = check_source(app, google);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "google-ads MCP server not connected");
    EXPECT_EQ(check_source(app, add("ad_platform", "Bing", "bing-ads")).error(), "Unknown ad platform: bing-ads");

    RadarSource meta = add("ad_platform", "Meta", "meta-ads");
    answer("[]");
    answer("[]");
    ASSERT_TRUE(check_source(app, meta));
    ASSERT_TRUE(check_source(app, source(meta.id)));
    ASSERT_EQ(model.request_count(), 2u);
    EXPECT_THAT(sent_to_model(1), HasSubstr("{\n  \"ctr\": 0.9,\n  \"spend\": 1200\n}"));
    EXPECT_EQ(snapshots(meta.id).size(), 2u);
}

TEST_F(RadarWorld, OnlyFindingsScoredSevenOrMoreBecomeAlerts) {
    RadarSource watched = add("website", "Rival", "https://rival.example");
    const std::string change(9000, 'x');
    struct Case {
        const char* name;
        std::string answer;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"7.0 kept, 6.9 dropped", R"(Findings: [{"title":"A","description":"a","relevance_score":7.0},{"title":"B","description":"b","relevance_score":6.9}] done)", {"A"}},
        {"unscored dropped", R"([{"title":"A","description":"a","relevance_score":9},{"title":"B","description":"b"}])", {"A"}},
        {"no description voids all", R"([{"title":"A","description":"a","relevance_score":9},{"title":"B","relevance_score":9}])", {}},
        {"a text score voids all", R"([{"title":"A","description":"a","relevance_score":"8"}])", {}},
        {"a key twice voids all", R"([{"title":"A","title":"B","description":"a","relevance_score":8}])", {}},
        {"no brackets", "Nothing relevant this time.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        auto alerts = analyze_changes(app, watched, change, "website_change");
        ASSERT_TRUE(alerts) << alerts.error();
        std::vector<std::string> titles;
        for (const RadarAlert& alert : *alerts) titles.push_back(alert.title);
        EXPECT_EQ(titles, c.titles);
    }

    answer(R"([{"title":"A","description":"a","relevance_score":8},{"title":"B","description":"b","severity":"critical","relevance_score":10}])");
    auto two = analyze_changes(app, watched, change, "website_change");
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].severity, "info");
    EXPECT_EQ((*two)[1].severity, "critical");
    EXPECT_EQ((*two)[0].created_at, (*two)[1].created_at);
    EXPECT_NE((*two)[0].id, (*two)[1].id);
    EXPECT_EQ((*two)[0].raw_change, std::string(500, 'x'));
    // The model sees the first 8,000 characters, fenced as outside text.
    const std::string sent = sent_to_model(model.request_count() - 1);
    EXPECT_THAT(sent, HasSubstr(std::string(8000, 'x')));
    EXPECT_EQ(sent.find(std::string(8001, 'x')), std::string::npos);
    EXPECT_THAT(sent, HasSubstr("<<<UNTRUSTED_DATA source=\"radar source: Rival\">>>"));
    EXPECT_THAT(model.requests().back().json()["system"].dump(), HasSubstr("signals for a digital marketing agency. Analyze the following content from source 'Rival' (type: website_change)"));

    test::install_memory_vault();
    EXPECT_EQ(analyze_changes(app, watched, change, "website_change").error(), NO_KEY);
}

TEST_F(RadarWorld, TheStoreKeepsFiftySnapshotsAndRemovingASourceTakesItsRowsAlong) {
    RadarSource kept = add("website", "Kept", "https://a.example");
    RadarSource other = add("website", "Other", "https://b.example");
    store_snapshot(app, other.id, "h", "other", "");
    for (int i = 1; i <= 51; ++i) store_snapshot(app, kept.id, "h" + std::to_string(i), "snapshot " + std::to_string(i), "");
    EXPECT_EQ(count_rows("SELECT count(*) FROM radar_snapshots WHERE source_id = '" + kept.id + "'"), 50);
    // All 51 may share one second: the order they were stored in still decides which goes.
    EXPECT_EQ(count_rows("SELECT count(*) FROM radar_snapshots WHERE raw_data = 'snapshot 1'"), 0);
    EXPECT_EQ(latest_snapshot_text(app, kept.id), "snapshot 51");
    EXPECT_EQ(count_rows("SELECT count(*) FROM radar_snapshots WHERE source_id = '" + other.id + "'"), 1);

    std::string multibyte;
    for (int i = 0; i < 600; ++i) multibyte += "\u00e9";
    store_snapshot(app, other.id, "m", multibyte, "");
    // Snapshots of one second tie on their time, so the one is found by its hash.
    for (const json& snapshot : snapshots(other.id, 100))
        if (snapshot["content_hash"] == "m") { EXPECT_EQ(unicode::char_count(snapshot["content_summary"].get<std::string>()), 500u); }

    RadarAlert alert;
    alert.id = "alert-1";
    alert.source_id = kept.id;
    alert.alert_type = "website_change";
    alert.severity = "info";
    alert.title = "t";
    alert.description = "d";
    alert.created_at = "2026-12-18T10:00:00+00:00";
    insert_alert(app, alert);
    shell::Payload remove = json{{"sourceId", kept.id}};
    ASSERT_TRUE(radar_remove_source(app, shell::Args("radar_remove_source", remove)));
    EXPECT_EQ(count_rows("SELECT count(*) FROM radar_snapshots WHERE source_id = '" + kept.id + "'"), 0);
    EXPECT_EQ(count_rows("SELECT count(*) FROM radar_alerts"), 0);
    EXPECT_EQ(count_rows("SELECT count(*) FROM radar_snapshots WHERE source_id = '" + other.id + "'"), 2);
}

TEST_F(RadarWorld, SourcesAndAlertsThroughTheirCommands) {
    shell::Payload minimal = json{{"sourceType", "website"}, {"name", "Rival"}, {"url", "https://rival.example"}};
    auto added = radar_add_source(app, shell::Args("radar_add_source", minimal));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["config_json"], "{}");
    EXPECT_EQ((*added)["check_interval_hours"], 24);
    EXPECT_EQ((*added)["enabled"], true);
    EXPECT_TRUE((*added)["last_checked"].is_null());
    const std::string id = (*added)["id"];

    shell::Payload update = json{{"sourceId", id}, {"enabled", false}, {"interval", 6}};
    ASSERT_TRUE(radar_update_source(app, shell::Args("radar_update_source", update)));
    EXPECT_FALSE(source(id).enabled);
    EXPECT_EQ(source(id).check_interval_hours, 6);

    for (const char* alert_id : {"old", "new"}) {
        RadarAlert alert;
        alert.id = alert_id;
        alert.source_id = id;
        alert.alert_type = "website_change";
        alert.severity = "info";
        alert.title = alert_id;
        alert.description = "d";
        alert.relevance_score = 8;
        alert.created_at = std::string(alert_id) == "old" ? "2026-12-01T00:00:00+00:00" : "2026-12-02T00:00:00+00:00";
        insert_alert(app, alert);
    }
    shell::Payload ack = json{{"alertId", "new"}};
    ASSERT_TRUE(radar_acknowledge_alert(app, shell::Args("radar_acknowledge_alert", ack)));
    shell::Payload all = json::object();
    shell::Payload unread = json{{"unacknowledgedOnly", true}};
    auto every = radar_get_alerts(app, shell::Args("radar_get_alerts", all));
    auto open = radar_get_alerts(app, shell::Args("radar_get_alerts", unread));
    ASSERT_TRUE(every && open);
    ASSERT_EQ(every->size(), 2u);
    EXPECT_EQ((*every)[0]["id"], "new");
    EXPECT_EQ((*every)[0]["acknowledged"], true);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0]["id"], "old");

    shell::Payload unknown = json{{"sourceId", "no-such-source"}};
    EXPECT_EQ(radar_check_now(app, shell::Args("radar_check_now", unknown)).error(), "Source not found");
}

TEST_F(RadarWorld, AlertsOfALoopCheckAreAnnouncedInOrderAndFailuresOnlyLogged) {
    RadarServer server(site(), dir.path());
    page("page.html", "<p>Rival launches a new plan</p>");
    RadarSource watched = add("website", "Rival", server.url("/page.html"));

    // The loop looks only while the setting is exactly "true".
    for (std::optional<std::string> setting : {std::optional<std::string>{}, std::optional<std::string>("True"), std::optional<std::string>("1")}) {
        if (setting) {
            ASSERT_TRUE(settings::set_string(app, "radar_enabled", *setting));
        }
        EXPECT_FALSE(check_due_sources(app));
    }
    EXPECT_TRUE(server.requests().empty());

    answer(R"([{"title":"New plan","description":"Cheaper","severity":"warning","relevance_score":9},{"title":"Hiring","description":"Sales team","relevance_score":7}])");
    check_and_notify(app, watched);
    auto alerts = events.named("radar-alert");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].payload["title"], "New plan");
    EXPECT_EQ(alerts[0].payload["relevance_score"], 9.0);
    EXPECT_FALSE(alerts[0].payload.contains("raw_change"));
    EXPECT_EQ(alerts[1].payload["title"], "Hiring");
    ASSERT_TRUE(notifier->wait_count(2));
    EXPECT_EQ(notifier->taken(), (std::vector<std::pair<std::string, std::string>>{{"[Radar] New plan", "Cheaper"}, {"[Radar] Hiring", "Sales team"}}));

    page("page.html", "<p>Rival closes a store</p>");
    test::install_memory_vault();
    test::LogCapture log;
    check_and_notify(app, source(watched.id));
    EXPECT_THAT(log.text(), HasSubstr("[radar] Check failed for Rival: No cloud API key for radar analysis"));
    EXPECT_EQ(events.named("radar-alert").size(), 2u);
}

}  // namespace
}  // namespace qir::radar
