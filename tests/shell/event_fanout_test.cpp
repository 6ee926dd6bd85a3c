#include "shell/event_fanout.hpp"

#include "shell/events.hpp"
#include "support/mcp_peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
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
    // Far less than the text that waits between two reads: joined text never overflows a queue.
    limits.queue_bytes = 4096;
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

    ASSERT_FALSE(slow.subscriber->dropped());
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

// Everything readable on `fd` now, without waiting.
std::string readable(int fd) {
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    return out;
}

std::string framed(const std::string& record) { return fmt::format("{:x}\r\n{}\r\n", record.size(), record); }

struct SocketPair {
    int stream = -1, page = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) stream = fds[0], page = fds[1];
    }
    ~SocketPair() {
        ::close(stream);
        ::close(page);
    }
};

TEST(EventFanout, AnIdleSocketGetsTheRecordFromTheEmittingThreadItself) {
    EventHub hub;
    EventFanout fanout(hub, FanoutLimits{});
    SocketPair sockets;
    ASSERT_GE(sockets.stream, 0);
    Reader reader;
    reader.subscriber = fanout.subscribe_socket([&] { ++reader.wakes; }, sockets.stream);

    // While the stream's own first bytes are on their way nothing else is written.
    hub.emit_reply_piece("a", "first");
    EXPECT_EQ(readable(sockets.page), "");
    EXPECT_TRUE(reader.subscriber->take_batch().empty()) << "the first bytes are still being written";
    reader.subscriber->written();
    const std::string first = "event: chat-stream\ndata: {\"content\":\"first\",\"conversation_id\":\"a\",\"done\":false}\n\n";
    EXPECT_EQ(reader.subscriber->take_batch().bytes, framed(first));
    reader.subscriber->written();

    // Idle now: the next records go straight to the socket, framed, and nothing is queued.
    hub.emit_reply_piece("a", "é \"x\"\n");
    hub.emit("tool-call", nlohmann::json{{"name", "echo"}});
    const std::string second = "event: chat-stream\ndata: {\"content\":\"é \\\"x\\\"\\n\",\"conversation_id\":\"a\",\"done\":false}\n\n";
    EXPECT_EQ(readable(sockets.page), framed(second) + framed("event: tool-call\ndata: {\"name\":\"echo\"}\n\n"));
    EXPECT_TRUE(reader.subscriber->take_batch().empty());
    EXPECT_EQ(reader.wakes.load(), 0) << "no hop to the stream's connection was needed";
}

TEST(EventFanout, WhatTheSocketCannotTakeIsLeftToTheStreamAndKeepsItsPlace) {
    EventHub hub;
    EventFanout fanout(hub, FanoutLimits{});
    SocketPair sockets;
    ASSERT_GE(sockets.stream, 0);
    int small = 4096;
    ::setsockopt(sockets.stream, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Reader reader;
    reader.subscriber = fanout.subscribe_socket([&] { ++reader.wakes; }, sockets.stream);
    reader.subscriber->written();

    const std::string big(256 * 1024, 'b');
    hub.emit_reply_piece("a", big);  // more than the socket takes: the rest is left
    EXPECT_EQ(reader.wakes.load(), 1) << "the stream's connection is told once";
    hub.emit_reply_piece("a", "after");  // waits behind the rest, never before it

    // The connection's part: write what the queue holds while the page reads.
    std::string page = readable(sockets.page);
    for (int rounds = 0; rounds < 1000; ++rounds) {
        auto batch = reader.subscriber->take_batch();
        if (batch.empty()) break;
        const std::string& bytes = batch.bytes;
        for (std::size_t at = 0; at < bytes.size();) {
            auto n = ::send(sockets.stream, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) at += static_cast<std::size_t>(n);
            page += readable(sockets.page);
        }
        reader.subscriber->written();
    }
    page += readable(sockets.page);
    const std::string piece = "event: chat-stream\ndata: {\"content\":\"" + big + "\",\"conversation_id\":\"a\",\"done\":false}\n\n";
    const std::string after = "event: chat-stream\ndata: {\"content\":\"after\",\"conversation_id\":\"a\",\"done\":false}\n\n";
    EXPECT_EQ(page, framed(piece) + framed(after));
}

std::string piece_record(const std::string& conversation, const std::string& text) {
    return "event: chat-stream\ndata: {\"content\":\"" + text + "\",\"conversation_id\":\"" + conversation + "\",\"done\":false}\n\n";
}

// A thread reading a burst of pieces holds its writes: what it emits, and what other threads
// emit to the same stream meanwhile, goes out in one write, in order, when it flushes; a
// stream dropped meanwhile gets nothing; once it holds no more, records go out one by one.
TEST(EventFanout, HeldRecordsGoOutInOneWriteInTheirOrder) {
    EventHub hub;
    EventFanout fanout(hub, FanoutLimits{});
    SocketPair sockets;
    ASSERT_GE(sockets.stream, 0);
    Reader reader;
    reader.subscriber = fanout.subscribe_socket([&] { ++reader.wakes; }, sockets.stream);
    reader.subscriber->written();

    const std::string tool = "event: tool-call\ndata: {\"name\":\"echo\"}\n\n";
    {
        EventFanout::HeldWrites held;
        hub.emit_reply_piece("a", "one ");
        std::thread([&] { hub.emit("tool-call", nlohmann::json{{"name", "echo"}}); }).join();
        hub.emit_reply_piece("a", "two");
        EXPECT_EQ(readable(sockets.page), "") << "held until the flush";
        EXPECT_TRUE(reader.subscriber->take_batch().empty()) << "the holding thread writes them, not the connection";
        held.flush();
        EXPECT_EQ(readable(sockets.page), framed(piece_record("a", "one ") + tool + piece_record("a", "two")));

        hub.emit_reply_piece("a", "three");
    }
    EXPECT_EQ(readable(sockets.page), framed(piece_record("a", "three"))) << "written when the hold ends";
    hub.emit_reply_piece("a", "four");
    EXPECT_EQ(readable(sockets.page), framed(piece_record("a", "four"))) << "no hold: written at once";
    EXPECT_EQ(reader.wakes.load(), 0);

    {
        EventFanout::HeldWrites held;
        hub.emit_reply_piece("a", "lost");
        fanout.close_all();
    }
    EXPECT_EQ(readable(sockets.page), "");
    EXPECT_TRUE(reader.subscriber->take_batch().dropped);
}

// A hold never lets a stream's queue overflow: past a number of held records they are
// written at once, however long the burst.
TEST(EventFanout, AHeldBurstLongerThanAQueueIsWrittenAsItGrows) {
    EventHub hub;
    FanoutLimits limits;
    limits.queue_records = 8;
    limits.held_records = 4;
    EventFanout fanout(hub, limits);
    SocketPair sockets;
    ASSERT_GE(sockets.stream, 0);
    Reader reader;
    reader.subscriber = fanout.subscribe_socket([&] { ++reader.wakes; }, sockets.stream);
    reader.subscriber->written();

    std::string expected, page;
    {
        EventFanout::HeldWrites held;
        std::string chunk;
        for (int i = 0; i < 100; ++i) {
            hub.emit("tool-progress", nlohmann::json{{"step", i}});
            chunk += fmt::format("event: tool-progress\ndata: {{\"step\":{}}}\n\n", i);
            if (i % 4 == 3) {
                expected += framed(chunk);
                chunk.clear();
            }
            page += readable(sockets.page);
        }
    }
    page += readable(sockets.page);
    EXPECT_FALSE(reader.subscriber->dropped());
    EXPECT_EQ(page, expected);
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
