// Run statistics, the workforce summary and the attention list over `pack_runs` rows the
// tests seed themselves, and the stored versions with rollback, on a real SQLCipher file.
#include "packs/pack_world.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_commands.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_stats.hpp"
#include "shell/private_temp.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace c = skills_commands;

class SkillsStats : public test::PackWorld {
protected:
    ordered_json stats(const std::string& pack_id) {
        auto reply = call(c::get_pack_stats, "get_pack_stats", {{"packId", pack_id}});
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : ordered_json();
    }
    void install(const std::string& id, const std::string& name) {
        ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document(id + ".qirpack", test::pack_document(id, name))));
    }
};

TEST_F(SkillsStats, APackWithoutRunsIsUnprovenWithEveryFieldInItsPlace) {
    EXPECT_EQ(stats("none").dump(), R"({"pack_id":"none","total_runs":0,"successes":0,"failures":0,"success_rate":1.0,)"
                                    R"("avg_duration_secs":0,"last_status":null,"last_run_at":null,"reliability":"unproven"})");
}

TEST_F(SkillsStats, TheClassFollowsTheRateAtItsEdgesAndOnlyCompletedCounts) {
    struct Rate {
        double rate;
        std::uint64_t runs;
        const char* reliability;
    };
    for (const Rate& r : {Rate{0.9, 10, "reliable"}, Rate{0.6, 10, "flaky"}, Rate{0.599, 1000, "unreliable"}, Rate{0.0, 0, "unproven"},
                          Rate{1.0, 0, "unproven"}}) {
        skills::PackRunStats s;
        s.total_runs = r.runs;
        s.success_rate = r.rate;
        EXPECT_EQ(skills::reliability(s), r.reliability) << r.rate;
    }
    struct Case {
        std::string pack;
        int completed;
        int total;
        const char* reliability;
    };
    const Case cases[] = {
        {"nine-tenths", 9, 10, "reliable"}, {"six-tenths", 6, 10, "flaky"}, {"below", 5, 9, "unreliable"}, {"all", 4, 4, "reliable"},
    };
    for (const Case& k : cases) {
        add_runs(k.pack, k.completed, k.total);
        EXPECT_EQ(stats(k.pack)["reliability"], k.reliability) << k.pack;
    }
    // Only the exact word is a success.
    add_run("spelling", "Completed", 1, "2026-01-01T00:00:01");
    add_run("spelling", "completed ", 1, "2026-01-01T00:00:02");
    add_run("spelling", "completed", 1, "2026-01-01T00:00:03");
    auto s = stats("spelling");
    EXPECT_EQ(s["successes"], 1);
    EXPECT_EQ(s["failures"], 2);
    EXPECT_EQ(s["last_status"], "completed");
    EXPECT_EQ(s["last_run_at"], "2026-01-01T00:00:03");
}

TEST_F(SkillsStats, OnlyTheNewestFiveHundredRunsCountAndDurationsTruncate) {
    add_runs("busy", 500, 600);  // the oldest 100 failed
    auto busy = stats("busy");
    EXPECT_EQ(busy["total_runs"], 500);
    EXPECT_EQ(busy["success_rate"], 1.0);

    add_run("timed", "completed", 3, "2026-01-01T00:00:01");
    add_run("timed", "completed", 4, "2026-01-01T00:00:02");
    add_run("timed", "failed", 4, "2026-01-01T00:00:03");
    EXPECT_EQ(stats("timed")["avg_duration_secs"], 3) << "11 / 3 truncated";
}

TEST_F(SkillsStats, HistoriesAreNewestFirstWithinTheirLimit) {
    add_runs("hist", 60, 60);
    add_run("other", "completed", 1, "2026-01-02T00:00:00");
    auto history = [&](json payload) {
        auto reply = call(c::get_pack_history, "get_pack_history", payload);
        EXPECT_TRUE(reply) << reply.error();
        return *reply;
    };
    auto fifty = history({{"packId", "hist"}});
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_EQ(fifty[0]["finished_at"], "2026-01-01T00:00:10059");
    EXPECT_EQ(fifty[0].dump(), R"({"id":"hist-60","pack_id":"hist","procedure_id":"proc","status":"completed","step_count":2,)"
                               R"("duration_secs":1,"started_at":"2026-01-01T00:00:10059","finished_at":"2026-01-01T00:00:10059"})");
    EXPECT_EQ(history({{"packId", "hist"}, {"limit", 0}}), ordered_json::array());
    EXPECT_EQ(history({{"packId", "hist"}, {"limit", 3}}).size(), 3u);
    EXPECT_FALSE(call(c::get_pack_history, "get_pack_history", {{"packId", "hist"}, {"limit", -1}}));

    auto recent = call(c::get_recent_pack_runs, "get_recent_pack_runs", json::object());
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->size(), 50u);
    EXPECT_EQ((*recent)[0]["pack_id"], "other") << "the newest run of any pack first";
}

TEST_F(SkillsStats, AnUnreadableRowFailsTheWholeRead) {
    add_runs("broken", 1, 2);
    exec("INSERT INTO pack_runs VALUES ('x', 'broken', 'p', 'completed', 'two', 1, 'a', '2026-01-01T00:00:99999')");
    auto reply = call(c::get_pack_stats, "get_pack_stats", {{"packId", "broken"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Invalid column type at index: 4, name: step_count (integer expected)");
}

TEST_F(SkillsStats, TheAttentionListNeedsEnoughRunsAndTheSummaryWeighsPacksByRuns) {
    const std::vector<std::tuple<std::string, int, int>> packs{
        {"a-third", 1, 3}, {"b-three-of-four", 3, 4}, {"c-four-of-five", 4, 5}, {"d-nine-of-ten", 9, 10}, {"e-idle", 0, 0}};
    for (const auto& [id, completed, total] : packs) {
        install(id, id);
        add_runs(id, completed, total);
    }
    auto attention = call(c::get_packs_needing_attention, "get_packs_needing_attention", json::object());
    ASSERT_TRUE(attention) << attention.error();
    EXPECT_EQ(attention->dump(), R"([{"pack_id":"a-third","name":"a-third","reason":"unreliable — failing too often; review or re-forge it",)"
                                 R"("success_rate":0.3333333333333333,"total_runs":3},)"
                                 R"({"pack_id":"c-four-of-five","name":"c-four-of-five","reason":"flaky — occasional failures worth a look",)"
                                 R"("success_rate":0.8,"total_runs":5}])");

    auto summary = call(c::get_workforce_summary, "get_workforce_summary", json::object());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["total_packs"], 5);
    EXPECT_EQ((*summary)["active_packs"], 4);
    EXPECT_EQ((*summary)["total_runs"], 22);
    EXPECT_EQ((*summary)["total_successes"], 17);
    EXPECT_DOUBLE_EQ((*summary)["overall_success_rate"].get<double>(), 17.0 / 22.0);
    ASSERT_EQ((*summary)["packs"].size(), 5u);
    EXPECT_EQ((*summary)["packs"][4]["pack_id"], "e-idle");
    EXPECT_FALSE((*summary)["packs"][0].contains("reliability"));
}

TEST_F(SkillsStats, TheSummaryWeighsTenOfTenAgainstNoneOfTwo) {
    install("full", "Full");
    install("empty", "Empty");
    add_runs("full", 10, 10);
    add_runs("empty", 0, 2);
    auto summary = call(c::get_workforce_summary, "get_workforce_summary", json::object());
    ASSERT_TRUE(summary);
    EXPECT_DOUBLE_EQ((*summary)["overall_success_rate"].get<double>(), 10.0 / 12.0);
}

TEST_F(SkillsStats, AnEmptyStoreSummarisesToNothing) {
    auto summary = call(c::get_workforce_summary, "get_workforce_summary", json::object());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->dump(),
              R"({"total_packs":0,"active_packs":0,"total_runs":0,"total_successes":0,"overall_success_rate":1.0,"packs":[]})");
    EXPECT_EQ(call(c::get_packs_needing_attention, "get_packs_needing_attention", json::object())->dump(), "[]");
}

class SkillsVersions : public SkillsStats {
protected:
    std::string procedure(const std::string& id) {
        return json{{"id", id}, {"name", id}, {"description", ""}, {"trigger", id}, {"steps", json::array()}}.dump();
    }
    std::vector<std::string> procedure_files(const std::string& pack) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(packs() / pack / "procedures")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> rollback_archives() {
        std::vector<std::string> names;
        auto folder = shell::private_temp_dir(data);
        if (!folder) return names;
        for (const auto& entry : fs::directory_iterator(*folder))
            if (entry.path().filename().string().starts_with("qir-rollback-")) names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(SkillsVersions, RollingBackToVersionTwoOfThreeRestoresItsProceduresAndKeepsTheList) {
    ASSERT_TRUE(skills::create_pack(*app, "Roll", "Before", {}));
    ASSERT_TRUE(skills::save_procedure(*app, "roll", procedure("one")));    // version 1: no procedures
    ASSERT_TRUE(skills::save_procedure(*app, "roll", procedure("two")));    // version 2: one
    ASSERT_TRUE(skills::save_procedure(*app, "roll", procedure("three")));  // version 3: one, two
    ASSERT_TRUE(skills::update_index_text(*app, "roll", "# changed later\n"));
    skills::index_pack(*app, "roll");

    auto rolled = call(c::rollback_pack, "rollback_pack", {{"packId", "roll"}, {"versionNum", 2}});
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ(*rolled, "roll");
    EXPECT_EQ(procedure_files("roll"), (std::vector<std::string>{"one.json"}));
    EXPECT_EQ(test::read_file(packs() / "roll" / "index.md"), "# Roll\n\nBefore\n");

    auto listed = call(c::list_pack_versions, "list_pack_versions", {{"packId", "roll"}});
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::int64_t> numbers;
    for (const auto& version : *listed) numbers.push_back(version["version_num"].get<std::int64_t>());
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{3, 2, 1}));
    std::vector<std::string> keys;
    for (const auto& [key, _] : (*listed)[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"pack_id", "version_num", "content_json", "created_at", "prev_success_rate"}));
    EXPECT_TRUE((*listed)[0]["content_json"].is_string());
    EXPECT_EQ(rows("SELECT pack_id FROM pack_index"), (std::vector<std::string>{"roll"}));
    expect_index_consistent();
    EXPECT_TRUE(rollback_archives().empty());
    EXPECT_EQ(call(c::list_pack_versions, "list_pack_versions", {{"packId", "never"}})->dump(), "[]");
}

// Each save keeps a whole copy of the pack: only the newest stay, every one listed still
// restores, and a database from before the bound lists no more than the bound.
TEST_F(SkillsVersions, OnlyTheNewestVersionsAreKeptAndListed) {
    const auto bound = static_cast<std::int64_t>(skills::MAX_PACK_VERSIONS);
    ASSERT_TRUE(skills::create_pack(*app, "Roll", "", {}));
    for (std::int64_t save = 1; save <= bound + 5; ++save)
        ASSERT_TRUE(skills::save_procedure(*app, "roll", procedure("p" + std::to_string(save))));
    EXPECT_EQ(rows("SELECT CAST(COUNT(*) AS TEXT) || ' ' || MIN(version_num) || ' ' || MAX(version_num) FROM pack_versions"),
              (std::vector<std::string>{fmt::format("{} 6 {}", bound, bound + 5)}));

    auto listed = call(c::list_pack_versions, "list_pack_versions", {{"packId", "roll"}});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), skills::MAX_PACK_VERSIONS);
    EXPECT_EQ((*listed)[0]["version_num"], bound + 5);
    EXPECT_EQ(listed->back()["version_num"], 6);
    // The oldest listed version holds the five procedures saved before it.
    ASSERT_TRUE(call(c::rollback_pack, "rollback_pack", {{"packId", "roll"}, {"versionNum", 6}}));
    EXPECT_EQ(procedure_files("roll"), (std::vector<std::string>{"p1.json", "p2.json", "p3.json", "p4.json", "p5.json"}));
    EXPECT_FALSE(call(c::rollback_pack, "rollback_pack", {{"packId", "roll"}, {"versionNum", 5}}));

    // Rows written before the bound: the listing still stops at it, newest first.
    for (std::int64_t old = 1; old <= 5; ++old) exec(fmt::format("INSERT INTO pack_versions VALUES ('roll', {}, '{{}}', 'then', 1.0)", old));
    auto older = call(c::list_pack_versions, "list_pack_versions", {{"packId", "roll"}});
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(older->size(), skills::MAX_PACK_VERSIONS);
    EXPECT_EQ(older->back()["version_num"], 6);
}

TEST_F(SkillsVersions, AMissingVersionOrABadIdWritesNothing) {
    ASSERT_TRUE(skills::create_pack(*app, "Roll", "", {}));
    ASSERT_TRUE(skills::save_procedure(*app, "roll", procedure("one")));
    auto before = store_tree();
    auto missing = call(c::rollback_pack, "rollback_pack", {{"packId", "roll"}, {"versionNum", 9}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Version not found: Query returned no rows");
    auto outside = call(c::rollback_pack, "rollback_pack", {{"packId", "../roll"}, {"versionNum", 1}});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Invalid ID: '../roll'");
    EXPECT_EQ(store_tree(), before);
    EXPECT_TRUE(rollback_archives().empty());
}

TEST_F(SkillsVersions, AVersionThatNoLongerInstallsFailsAndLeavesNoArchive) {
    ASSERT_TRUE(skills::create_pack(*app, "Roll", "", {}));
    exec("INSERT INTO pack_versions VALUES ('roll', 7, '{\"manifest\":{}}', 'now', 1.0)");
    auto before = store_tree();
    auto failed = call(c::rollback_pack, "rollback_pack", {{"packId", "roll"}, {"versionNum", 7}});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith("Invalid .qirpack file: "));
    EXPECT_EQ(store_tree(), before);
    EXPECT_TRUE(rollback_archives().empty());
}

}  // namespace
}  // namespace qir
