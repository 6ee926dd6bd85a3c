// State behind its lock: the guard is the only way in.
#include "core/locked.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qir {
namespace {

TEST(Locked, HoldersNeverOverlap) {
    Locked<std::vector<int>> shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 1000; ++i) {
                auto held = shared.lock();
                // Without the lock a push_back racing another would lose entries or crash.
                held->push_back(t);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.with_locked([](std::vector<int>& values) { return values.size(); }), 4000u);
}

TEST(Locked, TryLockAnswersNothingWhileAnotherHolds) {
    Locked<int> value(7);
    {
        auto held = value.lock();
        std::optional<Locked<int>::Guard> other;
        std::thread([&] { other = value.try_lock(); }).join();
        EXPECT_FALSE(other);
        *held = 8;
    }
    auto free = value.try_lock();
    ASSERT_TRUE(free);
    EXPECT_EQ(**free, 8);
}

}  // namespace
}  // namespace qir
