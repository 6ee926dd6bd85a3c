// Work that outlives the call that started it, over an App that ends meanwhile: a task under
// way is waited for, whether its wait ends with the App's end or with a stop of its own that
// the end gives, and a task that starts once the end has begun does not run at all.
#include "shell/app.hpp"

#include "rt/runtime.hpp"
#include "shell/app_loop.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qir::shell {
namespace {

using namespace std::chrono_literals;

// A wait that a passing test never reaches.
constexpr auto BOUND = 30s;

// Kept in the App's state: says when the App's state has gone.
struct Witness {
    explicit Witness(std::shared_ptr<std::atomic<bool>> gone) : gone(std::move(gone)) {}
    ~Witness() { gone->store(true); }
    std::shared_ptr<std::atomic<bool>> gone;
};

// What the task saw, told to the test.
struct Seen {
    std::mutex lock;  // guards entered
    std::condition_variable_any changed;
    bool entered = false;
    std::atomic<bool> stopped{false};
    std::atomic<bool> whole{false};

    void enter() {
        {
            std::lock_guard guard(lock);
            entered = true;
        }
        changed.notify_all();
    }
    bool wait_entered() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, BOUND, [&] { return entered; });
    }
    // Until `stop`, within the bound.
    void wait_stop(std::stop_token stop) {
        std::unique_lock guard(lock);
        (void)changed.wait_for(guard, stop, BOUND, [] { return false; });
        stopped = stop.stop_requested();
    }
};

// An App whose state holds a witness of `gone`.
std::unique_ptr<App> witnessed_app(const test::TempDir& dir, const std::shared_ptr<std::atomic<bool>>& gone) {
    auto app = std::make_unique<App>(Paths{dir.path(), dir.path() / "logs"});
    app->state().manage(std::make_shared<Witness>(gone));
    return app;
}

TEST(AppLife, TheEndWaitsForATaskUnderWayAndEndsItsWait) {
    using Task = std::function<void(App&, std::stop_token)>;
    struct Case {
        const char* name;
        std::function<void(App&, Task)> start;  // starts the task with the token it waits on
    };
    const Case cases[] = {
        {"waits for the App's end",
         [](App& app, Task task) { spawn_holding(app, [task](App& app) { task(app, app.life()->ending()); }); }},
        {"waits for its own cancellation",
         [](App& app, Task task) {
             std::stop_source cancel;
             spawn_holding(app, cancel, [task, token = cancel.get_token()](App& app) { task(app, token); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto app = witnessed_app(dir, gone);
        auto seen = std::make_shared<Seen>();
        c.start(*app, [seen, gone](App& app, std::stop_token stop) {
            seen->enter();
            seen->wait_stop(stop);
            // Still whole after its wait: the end has not got past the hold.
            seen->whole = !gone->load() && app.state().try_get<Witness>() != nullptr;
        });
        ASSERT_TRUE(seen->wait_entered());
        app.reset();
        EXPECT_TRUE(seen->stopped) << "the end did not stop the task's wait";
        EXPECT_TRUE(seen->whole) << "the task met an App that had gone";
        EXPECT_TRUE(gone->load());
    }
}

TEST(AppLife, ATaskStartingOnceTheEndBeganDoesNotRun) {
    test::TempDir dir;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto app = witnessed_app(dir, gone);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto kept = std::make_shared<int>(0);  // kept by the task until the pool is done with it
    std::weak_ptr<int> task_alive = kept;
    App* raw = app.get();
    {
        // Runs inside the end, after it refused new holds and before the App goes.
        std::stop_callback late(app->life()->ending(), [raw, ran, kept = std::move(kept)] {
            spawn_holding(*raw, [ran, kept](App&) { ran->store(true); });
        });
        app.reset();
    }
    for (auto until = std::chrono::steady_clock::now() + BOUND; !task_alive.expired() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(task_alive.expired()) << "the task never ended";
    EXPECT_FALSE(ran->load());
}

// A loop's pass or a timer's run that comes due once its App has ended does not run, and the
// loop ends instead of coming back for an App that is gone.
TEST(AppLife, APassDueAfterTheEndDoesNotRunAndItsLoopEnds) {
    using Start = std::function<rt::Timer(App&, Pass<>)>;
    struct Case {
        const char* name;
        Start start;
        int passes_before_the_end;
    };
    const Case cases[] = {
        {"a loop", [](App& app, Pass<> pass) { return run_every(app, 1s, 1s, std::move(pass)); }, 1},
        {"a timer", [](App& app, Pass<> pass) { return run_after(app, 2s, std::move(pass)); }, 0},
    };
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto app = std::make_unique<App>(Paths{dir.path(), dir.path() / "logs"});
        auto passes = std::make_shared<std::atomic<int>>(0);
        rt::Timer timer = c.start(*app, [passes](App&) { ++*passes; });
        clock->advance(1s);
        rt::settle();
        EXPECT_EQ(passes->load(), c.passes_before_the_end);
        app.reset();
        clock->advance(1s);
        rt::settle();
        EXPECT_EQ(passes->load(), c.passes_before_the_end) << "a pass ran after the App ended";
        EXPECT_TRUE(timer.stopped());
        timer.stop();
    }
    rt::set_clock(nullptr);
}

}  // namespace
}  // namespace qir::shell
