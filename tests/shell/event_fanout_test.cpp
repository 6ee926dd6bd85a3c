#include "shell/event_fanout.hpp"

#include "shell/events.hpp"
#include "support/mcp_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace qir::shell {
namespace {

struct Reader {
    std::shared_ptr<EventFanout::Subscriber> subscriber;
    std::atomic<int> wakes{0};
};

TEST(EventFanout, EveryStreamGetsTheSameRecordWrittenOnce) {
    EventHub hub;
    EventFanout fanout(hub, FanoutLimits{});
    Reader a, b;
    a.subscriber = fanout.subscribe([&] { ++a.wakes; });
    b.subscriber = fanout.subscribe([&] { ++b.wakes; });

    hub.emit("store://change", nlohmann::json{{"key", "k"}});
    hub.emit("qir-notice", nlohmann::json("hi"));
    auto first = a.subscriber->take();
    auto second = b.subscriber->take();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(*first[0], "event: store://change\ndata: {\"key\":\"k\"}\n\n");
    EXPECT_EQ(*first[1], "event: qir-notice\ndata: \"hi\"\n\n");
    EXPECT_EQ(first[0].get(), second[0].get()) << "one record shared by every stream";
    // A stream is woken when its queue stops being empty, not once per record.
    EXPECT_EQ(a.wakes.load(), 1);

    fanout.keep_alive();
    ASSERT_EQ(a.subscriber->take().size(), 1u);
    EXPECT_EQ(a.wakes.load(), 2);
    EXPECT_TRUE(a.subscriber->take().empty());
}

TEST(EventFanout, AStreamThatStopsReadingIsDroppedAndTheOthersGoOn) {
    EventHub hub;
    FanoutLimits limits;
    limits.queue_records = 8;
    EventFanout fanout(hub, limits);
    Reader stalled, reading;
    stalled.subscriber = fanout.subscribe([&] { ++stalled.wakes; });
    reading.subscriber = fanout.subscribe([&] { ++reading.wakes; });

    std::size_t received = 0;
    for (int i = 0; i < 100; ++i) {
        hub.emit("tick", nlohmann::json(i));
        received += reading.subscriber->take().size();
    }
    EXPECT_EQ(received, 100u) << "a reader that keeps up misses nothing";
    EXPECT_TRUE(stalled.subscriber->dropped());
    EXPECT_TRUE(stalled.subscriber->take().empty()) << "a dropped stream's backlog is freed at once";
    EXPECT_FALSE(reading.subscriber->dropped());
    EXPECT_GE(stalled.wakes.load(), 2) << "the dropped stream is told, so that its connection ends";
}

TEST(EventFanout, QueueBytesAreBoundedToo) {
    EventHub hub;
    FanoutLimits limits;
    limits.queue_bytes = 64 * 1024;
    EventFanout fanout(hub, limits);
    Reader slow;
    slow.subscriber = fanout.subscribe([] {});
    const std::string big(40 * 1024, 'x');
    hub.emit("big", nlohmann::json(big));
    EXPECT_FALSE(slow.subscriber->dropped());
    hub.emit("big", nlohmann::json(big));
    EXPECT_TRUE(slow.subscriber->dropped());
}

TEST(EventFanout, UnsubscribedAndClosedStreamsGetNothingMore) {
    EventHub hub;
    auto fanout = std::make_unique<EventFanout>(hub, FanoutLimits{});
    Reader gone, open;
    gone.subscriber = fanout->subscribe([] {});
    open.subscriber = fanout->subscribe([&] { ++open.wakes; });
    fanout->unsubscribe(gone.subscriber);
    hub.emit("x", nlohmann::json(1));
    EXPECT_TRUE(gone.subscriber->take().empty());
    EXPECT_EQ(fanout->subscribers(), 1u);

    fanout->close_all();
    EXPECT_TRUE(open.subscriber->dropped());
    fanout.reset();
    hub.emit("after", nlohmann::json(2));  // the hub no longer calls the fan-out it had
    EXPECT_TRUE(open.subscriber->take().empty());
}


// What a page assembles from a stream: each conversation's reply text, and the names of the
// records in the order they came.
struct FanoutPageView {
    std::map<std::string, std::string> replies;
    std::vector<std::string> names;
    std::size_t records = 0;

    void read(const std::vector<EventFanout::Record>& records_taken) {
        for (const auto& record : records_taken) {
            ++records;
            std::string_view text = *record;
            ASSERT_TRUE(text.starts_with("event: ") && text.ends_with("\n\n")) << text;
            auto name_end = text.find('\n');
            std::string name(text.substr(7, name_end - 7));
            auto payload = nlohmann::json::parse(text.substr(name_end + 7, text.size() - name_end - 9));
            if (names.empty() || names.back() != name) names.push_back(name);
            if (name == "chat-stream" && !payload.value("done", false))
                replies[payload.at("conversation_id").get<std::string>()] += payload.at("content").get<std::string>();
        }
    }
};

TEST(EventFanout, ASlowReaderGetsTheWholeReplyInOrder) {
    EventHub hub;
    FanoutLimits limits;
    limits.queue_records = 64;
    EventFanout fanout(hub, limits);
    Reader slow;
    slow.subscriber = fanout.subscribe([] {});
    FanoutPageView page;

    // Pieces as both kinds of engine write them (sorted and in field order), with text that
    // is not plain ASCII, and other events between them that must keep their place.
    std::string expected_a, expected_b;
    const std::vector<std::string> words{"é ", "日本 ", "\"q\" ", "a\nb ", "🙂"};
    for (int i = 0; i < 20000; ++i) {
        const std::string& word = words[i % words.size()];
        if (i % 2 == 0) {
            hub.emit("chat-stream", nlohmann::json{{"conversation_id", "a"}, {"content", word}, {"done", false}});
        } else {
            nlohmann::ordered_json piece;
            piece["conversation_id"] = "a";
            piece["content"] = word;
            piece["done"] = false;
            hub.emit_ordered("chat-stream", piece);
        }
        expected_a += word;
        if (i == 9000) hub.emit("tool-call", nlohmann::json{{"name", "echo"}});
        if (i >= 12000 && i < 12010) {
            hub.emit("chat-stream", nlohmann::json{{"conversation_id", "b"}, {"content", std::to_string(i)}, {"done", false}});
            expected_b += std::to_string(i);
        }
        if (i % 2000 == 1999) page.read(slow.subscriber->take());  // a reader far slower than the model
    }
    hub.emit("chat-stream", nlohmann::json{{"conversation_id", "a"}, {"content", ""}, {"done", true}});
    page.read(slow.subscriber->take());

    EXPECT_FALSE(slow.subscriber->dropped());
    EXPECT_EQ(page.replies["a"], expected_a);
    EXPECT_EQ(page.replies["b"], expected_b);
    EXPECT_LT(page.records, 2000u) << "waiting pieces are joined";
    const std::vector<std::string> order{"chat-stream", "tool-call", "chat-stream"};
    EXPECT_EQ(page.names, order);
}

TEST(EventFanout, AReaderThatKeepsUpGetsEveryPieceAsItCame) {
    EventHub hub;
    EventFanout fanout(hub, FanoutLimits{});
    Reader reading;
    reading.subscriber = fanout.subscribe([] {});
    for (int i = 0; i < 10; ++i) {
        hub.emit("chat-stream", nlohmann::json{{"conversation_id", "a"}, {"content", "x"}, {"done", false}});
        auto taken = reading.subscriber->take();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(*taken[0], "event: chat-stream\ndata: {\"content\":\"x\",\"conversation_id\":\"a\",\"done\":false}\n\n");
    }
}

TEST(EventFanout, AClosedStreamIsLoggedOnceWithItsReason) {
    struct Case {
        const char* name;
        std::size_t records;
        std::size_t bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"records", 8, 8 * 1024 * 1024, "more than 8 records waiting"},
        {"bytes", 1024, 4096, "more than 4096 bytes waiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EventHub hub;
        FanoutLimits limits;
        limits.queue_records = c.records;
        limits.queue_bytes = c.bytes;
        EventFanout fanout(hub, limits);
        Reader stalled;
        stalled.subscriber = fanout.subscribe([] {});
        // Events that cannot be joined: a tool's progress, one record each.
        for (int i = 0; i < 200; ++i) hub.emit("tool-progress", nlohmann::json{{"step", i}, {"note", std::string(60, 'n')}});
        EXPECT_TRUE(stalled.subscriber->dropped());
        std::string text = log.text();
        const std::string line = std::string("[bridge] an event stream is closed: its reader fell behind (") + c.reason + ")";
        auto first = text.find(line);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("an event stream is closed", first + line.size()), std::string::npos) << "logged once: " << text;
    }
}

}  // namespace
}  // namespace qir::shell
