#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace qir::rt {
namespace {

TEST(RtChannel, ValuesComeOutInOrderAndCloseDrainsThenEnds) {
    Channel<std::unique_ptr<std::string>> channel;
    EXPECT_FALSE(channel.try_recv().has_value());
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_TRUE(channel.send(std::make_unique<std::string>(text)));
    }
    channel.close();
    EXPECT_TRUE(channel.closed());
    EXPECT_FALSE(channel.send(std::make_unique<std::string>("late"))) << "a closed channel refuses values";

    std::vector<std::string> received;
    while (auto value = channel.recv()) received.push_back(**value);
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_FALSE(channel.recv().has_value());
    EXPECT_FALSE(channel.try_recv().has_value());
}

TEST(RtChannel, CloseReleasesEveryWaitingReceiver) {
    Channel<int> channel;
    std::vector<std::optional<int>> results(4, 0);
    {
        std::vector<std::jthread> receivers;
        for (auto& result : results) {
            receivers.emplace_back([&channel, &result] { result = channel.recv(); });
        }
        channel.close();
    }
    for (const auto& result : results) EXPECT_FALSE(result.has_value());
}

TEST(RtChannel, StopEndsTheWaitButNotTheChannel) {
    Channel<int> channel;
    std::stop_source stop;
    std::optional<int> result = 0;
    {
        std::jthread receiver([&] { result = channel.recv(stop.get_token()); });
        stop.request_stop();
    }
    EXPECT_FALSE(result.has_value());

    EXPECT_TRUE(channel.send(5));
    EXPECT_EQ(channel.recv(stop.get_token()), 5) << "a waiting value is handed out even after the stop";
    EXPECT_TRUE(channel.send(6));
    EXPECT_EQ(channel.recv(), 6);
}

TEST(RtChannel, ManyProducersAndConsumersPassEveryValueExactlyOnce) {
    constexpr int PRODUCERS = 4;
    constexpr int CONSUMERS = 4;
    constexpr int EACH = 2000;
    Channel<int> channel;
    std::vector<std::vector<int>> received(CONSUMERS);
    {
        std::vector<std::jthread> consumers;
        for (auto& mine : received) {
            consumers.emplace_back([&channel, &mine] {
                while (auto value = channel.recv()) mine.push_back(*value);
            });
        }
        {
            std::vector<std::jthread> producers;
            for (int p = 0; p < PRODUCERS; ++p) {
                producers.emplace_back([&channel, p] {
                    for (int i = 0; i < EACH; ++i) channel.send(p * EACH + i);
                });
            }
        }
        channel.close();
    }

    std::vector<int> all;
    for (const auto& mine : received) {
        // One producer's values reach any one consumer in the order they were sent.
        for (int p = 0; p < PRODUCERS; ++p) {
            std::vector<int> from_p;
            std::copy_if(mine.begin(), mine.end(), std::back_inserter(from_p),
                         [p](int v) { return v / EACH == p; });
            EXPECT_TRUE(std::is_sorted(from_p.begin(), from_p.end()));
        }
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(PRODUCERS * EACH);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace qir::rt
