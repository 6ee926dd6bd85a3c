#include "workflows/pack_scheduler.hpp"

#include "core/utc.hpp"
#include "packs/pack_world.hpp"
#include "storage/db.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace qir::pack_scheduler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

class PackScheduler : public test::LoopTiming {};

TEST_F(PackScheduler, WaitsSixtySecondsBeforeEveryPass) {
    keep(spawn_scheduler(app, [this](shell::App&) { record(); }));
    expect_passes_at({60s, 120s, 180s});
}

Cadence cadence_of(const std::string& kind, std::uint32_t weekday, std::uint32_t hour, std::uint32_t minute) {
    if (kind == "hourly") return Cadence{Cadence::Kind::Hourly, 0, 0, 0};
    return Cadence{kind == "daily" ? Cadence::Kind::Daily : Cadence::Kind::Weekly, weekday, hour, minute};
}

rt::WallTime epoch_seconds(std::int64_t s) { return rt::WallTime{} + std::chrono::seconds(s); }

TEST(PackSchedulerSlots, LatestSlotsMatchPythonDatetime) {
    auto oracle = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/workflows/slot_oracle.py").string()});
    ASSERT_EQ(oracle.status, 0) << oracle.errors;
    std::istringstream lines(oracle.output);
    std::int64_t now = 0, slot = 0;
    std::string kind;
    std::uint32_t weekday = 0, hour = 0, minute = 0;
    int cases = 0;
    while (lines >> now >> kind >> weekday >> hour >> minute >> slot) {
        ++cases;
        ASSERT_EQ(latest_slot(cadence_of(kind, weekday, hour, minute), epoch_seconds(now)), epoch_seconds(slot))
            << now << " " << kind << " " << weekday << " " << hour << ":" << minute;
    }
    EXPECT_GT(cases, 10000);
}

TEST(PackSchedulerSlots, ImpossibleTimesKeepTheirStoredReading) {
    rt::WallTime now = epoch_seconds(1'800'000'123);
    EXPECT_EQ(latest_slot(cadence_of("daily", 0, 25, 0), now), now);
    EXPECT_EQ(latest_slot(cadence_of("daily", 0, 9, 60), now), now);
    EXPECT_EQ(latest_slot(cadence_of("weekly", 0, 24, 0), now), rt::WallTime{});
    PackSchedule s{"sched-1", "p", "q", cadence_of("daily", 0, 9, 0), "{}", true, "2027-01-15T09:00:40+00:00"};
    // Daily 09:00 at 09:00:30 with a run from yesterday 09:00:40: due.
    ASSERT_TRUE(utc::parse_rfc3339("2027-01-16T09:00:30Z"));
    EXPECT_TRUE(is_due(s, *utc::parse_rfc3339("2027-01-16T09:00:30Z")));
    EXPECT_FALSE(is_due(s, *utc::parse_rfc3339("2027-01-16T08:59:00Z")));
    s.last_run = "yesterday";
    EXPECT_TRUE(is_due(s, *utc::parse_rfc3339("2027-01-16T08:59:00Z")));
}

TEST(PackSchedulerCadence, StrictReader) {
    struct Case {
        const char* text;
        std::optional<Cadence> read;
        const char* error;
    };
    const Case cases[] = {
        {R"({"kind":"hourly"})", cadence_of("hourly", 0, 0, 0), ""},
        {R"({"kind":"hourly","minute":5})", cadence_of("hourly", 0, 0, 0), ""},
        {R"({"kind":"daily","hour":9,"minute":30,"extra":true})", cadence_of("daily", 0, 9, 30), ""},
        {R"({"kind":"weekly","weekday":6,"hour":23,"minute":59})", cadence_of("weekly", 6, 23, 59), ""},
        {R"({"kind":"daily","hour":25,"minute":0})", cadence_of("daily", 0, 25, 0), ""},
        {R"({"kind":"daily","hour":9})", std::nullopt, "missing field `minute`"},
        {R"({"kind":"weekly","hour":9,"minute":0})", std::nullopt, "missing field `weekday`"},
        {R"({"hour":9,"minute":0})", std::nullopt, "missing field `kind`"},
        {R"({"kind":"monthly","hour":9,"minute":0})", std::nullopt, "unknown variant `monthly`"},
        {R"({"kind":"daily","hour":9,"hour":10,"minute":0})", std::nullopt, "duplicate field `hour`"},
        {R"({"kind":"daily","hour":-1,"minute":0})", std::nullopt, "`hour`"},
        {R"({"kind":"daily","hour":4294967296,"minute":0})", std::nullopt, "`hour`"},
        {R"({"kind":"daily","hour":1.5,"minute":0})", std::nullopt, "`hour`"},
    };
    for (const Case& c : cases) {
        auto read = read_cadence(std::string_view(c.text));
        if (c.read) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.read) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.text;
        }
    }
    EXPECT_EQ(cadence_json(cadence_of("weekly", 1, 2, 3)).dump(), R"({"kind":"weekly","weekday":1,"hour":2,"minute":3})");
    EXPECT_EQ(cadence_json(cadence_of("hourly", 0, 0, 0)).dump(), R"({"kind":"hourly"})");
}

class PackSchedules : public test::PackWorld {
protected:
    Result<json> schedule(json cadence, std::optional<std::string> vars = std::nullopt, const std::string& procedure = "proc") {
        json payload{{"packId", "sched-pack"}, {"procedureId", procedure}, {"cadence", std::move(cadence)}};
        if (vars) payload["varsJson"] = *vars;
        return call(schedule_pack, "schedule_pack", payload);
    }
    json listed() { return json::parse(call(list_pack_schedules, "list_pack_schedules", json::object()).value().dump()); }
};

TEST_F(PackSchedules, CommandsStoreListToggleAndDelete) {
    auto first = schedule(json{{"kind", "hourly"}, {"minute", 5}});
    ASSERT_TRUE(first) << first.error();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
    EXPECT_EQ(*first, "sched-" + std::to_string(millis));
    // Made in the same millisecond: both survive.
    auto second = schedule(json{{"kind", "weekly"}, {"weekday", 0}, {"hour", 9}, {"minute", 30}}, "not json");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "sched-" + std::to_string(millis) + "-2");

    json all = listed();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["cadence"], (json{{"kind", "hourly"}}));
    EXPECT_EQ(all[0]["vars_json"], "{}");
    EXPECT_EQ(all[0]["enabled"], true);
    EXPECT_EQ(all[0]["last_run"], nullptr);
    EXPECT_EQ(all[1]["vars_json"], "not json");
    EXPECT_EQ(rows("SELECT cadence_json FROM pack_schedules ORDER BY id")[0], R"({"kind":"hourly"})");

    EXPECT_EQ(call(toggle_pack_schedule, "toggle_pack_schedule", json{{"id", *first}, {"enabled", false}}).value(), nullptr);
    EXPECT_EQ(listed()[0]["enabled"], false);
    EXPECT_EQ(call(toggle_pack_schedule, "toggle_pack_schedule", json{{"id", "nope"}, {"enabled", true}}).value(), nullptr);
    EXPECT_EQ(call(delete_pack_schedule, "delete_pack_schedule", json{{"id", *first}}).value(), nullptr);
    EXPECT_EQ(listed().size(), 1u);

    // A cadence stored by someone else that cannot be read lists as daily 08:00.
    exec("UPDATE pack_schedules SET cadence_json = 'garbage'");
    EXPECT_EQ(listed()[0]["cadence"], (json{{"kind", "daily"}, {"hour", 8}, {"minute", 0}}));
}

TEST_F(PackSchedules, ImpossibleTimesAreRefusedAndNothingStored) {
    struct Case {
        json cadence;
        const char* error;
    };
    const Case cases[] = {
        {json{{"kind", "daily"}, {"hour", 24}, {"minute", 0}}, "The cadence's `hour` must be 0 to 23, not 24."},
        {json{{"kind", "weekly"}, {"weekday", 1}, {"hour", 9}, {"minute", 60}}, "The cadence's `minute` must be 0 to 59, not 60."},
        {json{{"kind", "daily"}, {"hour", 9}}, "invalid args `cadence` for command `schedule_pack`: missing field `minute`"},
    };
    for (const Case& c : cases) {
        auto refused = schedule(c.cadence);
        ASSERT_FALSE(refused) << c.cadence.dump();
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_TRUE(rows("SELECT id FROM pack_schedules").empty());
}

TEST_F(PackSchedules, ADueScheduleRunsOnceAndIsStampedEvenWithoutItsProcedure) {
    auto made = skills::create_pack(*app, "sched-pack", "", {});
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(skills::save_procedure(*app, "sched-pack", R"({"id":"proc","name":"P","description":"","trigger":"","steps":[]})"));
    ASSERT_TRUE(schedule(json{{"kind", "daily"}, {"hour", 9}, {"minute", 0}}));
    ASSERT_TRUE(schedule(json{{"kind", "hourly"}}, std::nullopt, "missing"));
    ASSERT_TRUE(schedule(json{{"kind", "hourly"}}, std::nullopt, "disabled"));
    exec("UPDATE pack_schedules SET enabled = 0 WHERE procedure_id = 'disabled'");

    run_due_schedules(*app);
    EXPECT_EQ(rows("SELECT procedure_id FROM pack_runs"), std::vector<std::string>{"proc"});
    std::string stamp = utc::rfc3339(clock->now());
    EXPECT_EQ(rows("SELECT procedure_id || ' ' || coalesce(last_run, '-') FROM pack_schedules ORDER BY procedure_id"),
              (std::vector<std::string>{"disabled -", "missing " + stamp, "proc " + stamp}));

    // A minute later nothing is due.
    clock->advance(60s);
    run_due_schedules(*app);
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM pack_runs"), std::vector<std::string>{"1"});
    // After the next hour the hourly one is due again, the daily one after its next slot.
    clock->advance(3600s);
    run_due_schedules(*app);
    EXPECT_EQ(rows("SELECT procedure_id || ' ' || last_run FROM pack_schedules WHERE procedure_id = 'missing'"),
              std::vector<std::string>{"missing " + utc::rfc3339(clock->now())});
}

}  // namespace
}  // namespace qir::pack_scheduler
