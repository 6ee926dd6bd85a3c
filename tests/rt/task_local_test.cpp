#include "rt/task_local.hpp"

#include "rt/runtime.hpp"
#include "rt/waiting.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qir::rt {
namespace {

using namespace std::chrono_literals;
using testing::Signal;

struct OriginTag;
struct ModelTag;
struct CountTag;
inline constexpr TaskLocal<OriginTag, std::string> ORIGIN;
inline constexpr TaskLocal<ModelTag, std::string> MODEL;
inline constexpr TaskLocal<CountTag, int> COUNT;

std::optional<std::string> seen(const TaskLocal<OriginTag, std::string>& local) {
    const std::string* value = local.get();
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

TEST(RtTaskLocal, LocalsOfOneTypeKeepTheirOwnSlots) {
    EXPECT_EQ(ORIGIN.get(), nullptr);
    ORIGIN.scope("chat", [] {
        EXPECT_EQ(*ORIGIN.get(), "chat");
        EXPECT_EQ(MODEL.get(), nullptr) << "another tag of the same value type";
        MODEL.scope("small", [] {
            EXPECT_EQ(*ORIGIN.get(), "chat");
            EXPECT_EQ(*MODEL.get(), "small");
        });
        EXPECT_EQ(MODEL.get(), nullptr);
    });
    EXPECT_EQ(ORIGIN.get(), nullptr);
}

TEST(RtTaskLocal, InnerScopeShadowsAndTheOuterValueComesBack) {
    const int answer = COUNT.scope(1, [] {
        COUNT.scope(2, [] { EXPECT_EQ(*COUNT.get(), 2); });
        EXPECT_EQ(*COUNT.get(), 1);
        EXPECT_THROW(COUNT.scope(3, []() -> int { throw std::runtime_error("run failed"); }), std::runtime_error);
        EXPECT_EQ(*COUNT.get(), 1) << "restored after a throw";
        return *COUNT.get() + 41;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(COUNT.get(), nullptr);
}

TEST(RtTaskLocal, ThreadsDoNotShareValues) {
    // Both threads are inside their scopes at the same time.
    std::latch both_inside(2);
    std::optional<std::string> first, second, plain_thread;
    {
        std::jthread a([&] {
            ORIGIN.scope("first", [&] {
                both_inside.arrive_and_wait();
                first = seen(ORIGIN);
            });
        });
        std::jthread b([&] {
            ORIGIN.scope("second", [&] {
                both_inside.arrive_and_wait();
                second = seen(ORIGIN);
            });
        });
    }
    ORIGIN.scope("main", [&] {
        std::jthread other([&] { plain_thread = seen(ORIGIN); });
    });
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second");
    EXPECT_EQ(plain_thread, std::nullopt) << "a thread started outside the runtime inherits nothing";
}

// Records what tasks saw.
struct Sightings {
    std::mutex lock;  // guards values
    std::vector<std::optional<std::string>> values;
    Signal done;

    void add(std::optional<std::string> value) {
        {
            std::lock_guard guard(lock);
            values.push_back(std::move(value));
        }
        done.add();
    }
    std::vector<std::optional<std::string>> all() {
        std::lock_guard guard(lock);
        return values;
    }
};

TEST(RtTaskLocal, SpawnedWorkSeesTheValuesOfWhereItWasStarted) {
    auto manual = std::make_shared<ManualClock>();
    set_clock(manual);
    struct RealClockAfterwards {
        ~RealClockAfterwards() { set_clock(nullptr); }
    } restore;

    auto sightings = std::make_shared<Sightings>();
    Timer timer = ORIGIN.scope("job", [&] {
        spawn([sightings] { sightings->add(seen(ORIGIN)); });
        spawn_blocking([sightings] { sightings->add(seen(ORIGIN)); });
        // Nested spawns pass the value on.
        spawn([sightings] { spawn([sightings] { sightings->add(seen(ORIGIN)); }); });
        return run_every(1s, 1s, [sightings](std::stop_token) { sightings->add(seen(ORIGIN)); });
    });
    ASSERT_TRUE(sightings->done.wait_for_count(3));
    // The timer runs after the scope ended and still sees the value it was scheduled with.
    manual->advance(1s);
    settle();
    manual->advance(1s);
    settle();
    timer.stop();
    ASSERT_EQ(sightings->done.count(), 5);
    for (const auto& value : sightings->all()) EXPECT_EQ(value, "job");
}

TEST(RtTaskLocal, PoolThreadsDoNotCarryValuesFromOneTaskToTheNext) {
    auto with = std::make_shared<Sightings>();
    ORIGIN.scope("job", [&] {
        for (int i = 0; i < 8; ++i) spawn([with] { with->add(seen(ORIGIN)); });
    });
    ASSERT_TRUE(with->done.wait_for_count(8));

    // The same threads, now idle, take tasks spawned outside any scope.
    auto without = std::make_shared<Sightings>();
    for (int i = 0; i < 32; ++i) {
        spawn([without] { without->add(seen(ORIGIN)); });
        spawn_blocking([without] { without->add(seen(ORIGIN)); });
    }
    ASSERT_TRUE(without->done.wait_for_count(64));
    for (const auto& value : without->all()) EXPECT_EQ(value, std::nullopt);
}

}  // namespace
}  // namespace qir::rt
