// The event-stream and JSON-lines readers, fed the same bytes in every possible split.
#include "engines/hosted/stream_readers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qir::stream_readers {
namespace {

struct Seen {
    std::string event;
    std::string data;
    std::string id;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_all(const std::vector<std::string_view>& pieces) {
    SseReader reader;
    std::vector<Seen> seen;
    for (std::string_view piece : pieces) reader.feed(piece, [&](const SseEvent& e) {
        seen.push_back({e.event, e.data, e.id});
        return true;
    });
    return seen;
}

// Every way of cutting `bytes` in two, and byte by byte, gives what the whole gives.
void expect_any_split(std::string_view bytes, const std::vector<Seen>& expected) {
    EXPECT_EQ(read_all({bytes}), expected);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
        EXPECT_EQ(read_all({bytes.substr(0, cut), bytes.substr(cut)}), expected) << "cut at " << cut;
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
    EXPECT_EQ(read_all(bytewise), expected);
}

TEST(SseReader, EventsAreTheSameHoweverTheBytesArrive) {
    expect_any_split("event: message_start\ndata: {\"a\":1}\n\n: keep-alive\n\ndata: [DONE]\n\n",
                     {{"message_start", "{\"a\":1}", ""}, {"message", "[DONE]", ""}});
    // CRLF and lone CR line ends, several data lines, no space after the colon, an id.
    expect_any_split("id: 7\r\nevent:delta\r\ndata: one\r\ndata:two\r\rdata: x\n\n",
                     {{"delta", "one\ntwo", "7"}, {"message", "x", "7"}});
    // A byte-order mark at the start is skipped; one later is data.
    expect_any_split("\xEF\xBB\xBF" "data: a\n\ndata: \xEF\xBB\xBF" "b\n\n", {{"message", "a", ""}, {"message", "\xEF\xBB\xBF" "b", ""}});
}

TEST(SseReader, EventsWithoutDataAreNotDispatchedAndAnUnendedEventIsDropped) {
    EXPECT_EQ(read_all({"event: ping\n\nretry: 100\nfoo: bar\n\ndata\n\ndata: tail"}), (std::vector<Seen>{{"message", "", ""}}));
    EXPECT_EQ(read_all({"event: named\n\ndata: next\n\n"}), (std::vector<Seen>{{"message", "next", ""}}));  // the name did not carry over
}

TEST(SseReader, AHandlerCanStopTheReader) {
    SseReader reader;
    int count = 0;
    EXPECT_FALSE(reader.feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) { return ++count < 1; }));
    EXPECT_FALSE(reader.feed("data: 3\n\n", [&](const SseEvent&) { return ++count, true; }));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(reader.stopped());
}

TEST(JsonLinesReader, LinesAreWholeHoweverTheBytesArrive) {
    std::string bytes = "{\"a\":1}\r\n\n  \n{\"b\":\"x\\ny\"}\n{\"c\":3}";
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        JsonLinesReader reader;
        std::vector<std::string> lines;
        auto take = [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        };
        reader.feed(std::string_view(bytes).substr(0, cut), take);
        reader.feed(std::string_view(bytes).substr(cut), take);
        reader.finish(take);
        EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"x\\ny\"}", "{\"c\":3}"})) << "cut at " << cut;
    }
}

// A peer that never ends a line, or an event whose data lines never stop, stops the reader
// at the limit instead of growing it; what fits is read as before, however the bytes arrive.
TEST(SseReader, ALineOrEventPastTheLimitStopsTheReader) {
    struct Case {
        const char* what;
        std::string bytes;
        bool overflows;
    };
    const std::size_t limit = 32;
    const Case cases[] = {
        {"a line at the limit", "data: " + std::string(limit - 6, 'a') + "\n\n", false},
        {"a line one byte past it", "data: " + std::string(limit - 5, 'a') + "\n\n", true},
        {"a line that never ends", "data: " + std::string(10 * limit, 'a'), true},
        {"a comment that never ends", ":" + std::string(10 * limit, ' '), true},
        {"short data lines joining past it", [] {
             std::string many;
             for (int i = 0; i < 10; ++i) many += "data: abcdef\n";
             return many + "\n";
         }(), true},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t(1), std::size_t(7), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            SseReader reader(limit);
            int events = 0;
            bool more = true;
            for (std::size_t at = 0; at < c.bytes.size() && more; at += piece)
                more = reader.feed(std::string_view(c.bytes).substr(at, piece), [&](const SseEvent&) { return ++events, true; });
            EXPECT_EQ(reader.overflowed(), c.overflows);
            EXPECT_EQ(more, !c.overflows);
            EXPECT_EQ(events, c.overflows ? 0 : 1);
            if (c.overflows) {
                EXPECT_FALSE(reader.feed("data: later\n\n", [&](const SseEvent&) { return ++events, true; }));
            }
        }
    }
}

TEST(JsonLinesReader, ALinePastTheLimitStopsTheReader) {
    const std::size_t limit = 16;
    for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(1000)}) {
        SCOPED_TRACE(piece);
        JsonLinesReader reader(limit);
        std::vector<std::string> lines;
        auto take = [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        };
        std::string bytes = std::string(limit, 'x') + "\n" + std::string(200, 'y');
        bool more = true;
        for (std::size_t at = 0; at < bytes.size() && more; at += piece) more = reader.feed(std::string_view(bytes).substr(at, piece), take);
        EXPECT_FALSE(more);
        EXPECT_TRUE(reader.overflowed());
        EXPECT_FALSE(reader.finish(take));
        EXPECT_EQ(lines, std::vector<std::string>{std::string(limit, 'x')}) << "the line at the limit was read";
    }
}

}  // namespace
}  // namespace qir::stream_readers
