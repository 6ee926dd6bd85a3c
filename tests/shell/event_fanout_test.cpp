#include "shell/event_fanout.hpp"

#include "shell/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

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

}  // namespace
}  // namespace qir::shell
