// Rewind on a real SQLCipher file and the manual clock: what a tick stores (the complete
// first row, deltas, the 30th row full, nothing for an unchanged desktop), the fields from
// their owners, the clipboard fingerprint's key, snapshots rebuilt after restarts to exactly
// what was captured, local-day timelines against Python's zoneinfo, the time-of-day query,
// and the model's two tools in a hosted turn; the loop's timing.
#include "desktop/rewind.hpp"

#include "core/encoding.hpp"
#include "desktop/platform.hpp"
#include "desktop/rewind_queries.hpp"
#include "desktop/screen_awareness.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "intelligence/cognitive.hpp"
#include "intelligence/intelligence_world.hpp"
#include "shell/ipc.hpp"
#include "storage/db_open.hpp"
#include "support/env_override.hpp"
#include "support/run_program.hpp"
#include "support/xvfb.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"
#include "work/tasks.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>

#include <map>

namespace qir::rewind {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

class RewindLoop : public test::LoopTiming {};

TEST_F(RewindLoop, FifteenSecondsThenAMinuteGridWhoseLateTicksFollowBackToBack) {
    int pass = 0;
    keep(spawn_rewind_loop(app, [&](shell::App&) {
        record();
        if (++pass == 2) m_clock->advance(130s);  // the tick at 75 s runs until 205 s
    }));
    expect_passes_at({15s});
    advance_to(75s);
    // The ticks due at 135 s and 195 s follow at once, then the grid goes on at 255 s.
    EXPECT_EQ(runs(), (std::vector<rt::Duration>{15s, 75s, 205s, 205s}));
    expect_passes_at({255s, 315s});
}

// 2026-03-14 12:00:00 UTC, then whatever each test moves it to.
class RewindWorld : public test::IntelligenceWorld {
protected:
    void SetUp() override {
        IntelligenceWorld::SetUp();
        launch(app);
    }
    // The state objects a launch registers.
    void launch(shell::App& into) {
        into.state().manage(std::make_shared<RewindState>());
        into.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
        into.state().manage(std::make_shared<tasks::TaskManagerState>());
        into.state().manage(std::make_shared<screen_awareness::ScreenAwarenessState>());
        into.state().manage(std::make_shared<cognitive::CognitiveStateEngine>(utc::rfc3339(clock->now())));
    }
    std::shared_ptr<RewindState> rewind() { return rewind_state(app); }

    // What screen awareness last saw: the snapshot's application and window.
    void screen(const std::string& app_name, const std::string& title) {
        auto state = screen_awareness::screen_awareness_state(app);
        state->contexts.lock()->push_back({utc::rfc3339(clock->now()), app_name, title, "working", false, std::nullopt});
    }
    void task(const std::string& id, const std::string& status, std::uint8_t progress) {
        auto& t = (*tasks::task_manager_state(app)->tasks.lock())[id];
        t.id = id;
        t.title = "Task " + id;
        t.status = status;
        t.progress = progress;
    }
    void approval(const std::string& id, const std::string& tool) {
        approval_gate::PendingApproval pending;
        pending.id = id;
        pending.conversation_id = "origin-" + id;
        pending.tool_name = tool;
        (*approval_gate::approval_queue_state(app)->pending.lock())[id] = pending;
    }
    void reading(const std::string& state, double confidence) {
        auto current = cognitive::cognitive_state_engine(app)->current.lock();
        current->state = state;
        current->confidence = confidence;
    }
    void conversation(const std::optional<std::string>& id, const std::optional<std::string>& title, const std::optional<json>& preview) {
        auto put = [&](const char* key, const std::optional<json>& value) {
            if (value) ASSERT_TRUE(settings::store_set(app, key, *value));
            else ASSERT_TRUE(settings::store_delete(app, key));
        };
        put("active_conversation_id", id ? std::optional<json>(*id) : std::nullopt);
        put("active_conversation_title", title ? std::optional<json>(*title) : std::nullopt);
        put("last_message_preview", preview);
    }
    // One tick a minute later; the snapshot it kept, when it stored one.
    std::optional<WorkspaceSnapshot> tick() {
        clock->advance(60s);
        if (!take_snapshot(app)) return std::nullopt;
        return rewind()->recent.lock()->back();
    }
    struct Row {
        std::string id, type, data;
        std::optional<std::string> cognitive;
        std::string day;
    };
    std::vector<Row> rows() {
        std::vector<Row> out;
        auto conn = database->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT id, snapshot_type, data_json, cognitive_state, day_date FROM rewind_snapshots ORDER BY timestamp");
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            out.push_back({*stmt->column_text(0), *stmt->column_text(1), *stmt->column_text(2),
                           stmt->column_is_null(3) ? std::nullopt : stmt->column_text(3), *stmt->column_text(4)});
        }
        return out;
    }

    test::EnvOverride no_display{"DISPLAY", std::nullopt};
};

TEST_F(RewindWorld, TheFirstRowIsCompleteTheThirtiethFullAndAnUnchangedDeskStoresNothing) {
    screen("Editor", "main.cpp");
    task("task-1", "running", 10);
    approval("act-1", "qir_write_file");
    reading("focused", 0.7);
    ASSERT_TRUE(settings::store_set(app, "pinned_skill_packs", R"(["seo-basics"])"));
    conversation("conv-1", "Parser plans", json("Let us split the lexer out."));
    auto first = tick();
    ASSERT_TRUE(first);
    EXPECT_FALSE(tick());  // nothing changed but the time: no row, no count, no event
    EXPECT_EQ(*rewind()->counter.lock(), 1u);
    ASSERT_EQ(events.named("rewind-snapshot-created").size(), 1u);
    EXPECT_EQ(events.named("rewind-snapshot-created")[0].text, fmt::format(R"({{"id":"{}","timestamp":"{}"}})", first->id, first->timestamp));

    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].type, "delta");
    EXPECT_EQ(stored[0].data, complete_json(*first));
    EXPECT_EQ(stored[0].data,
              fmt::format(R"({{"id":"{}","timestamp":"2026-03-14T12:01:00+00:00","active_conversation_id":"conv-1","active_conversation_title":"Parser plans","last_message_preview":"Let us split the lexer out.","pending_approvals":[{{"id":"act-1","tool_name":"qir_write_file"}}],"active_skill_packs":["seo-basics"],"background_tasks":[{{"id":"task-1","title":"Task task-1","status":"running","progress":10}}],"clipboard_hash":"","active_app":"Editor","window_title":"main.cpp","cognitive_state":"focused"}})",
                          first->id));
    EXPECT_EQ(stored[0].cognitive, "focused");
    EXPECT_EQ(stored[0].day, "2026-03-14");

    for (int i = 2; i <= 31; ++i) {
        screen("Editor", "file" + std::to_string(i) + ".cpp");
        ASSERT_TRUE(tick()) << i;
    }
    stored = rows();
    ASSERT_EQ(stored.size(), 31u);
    EXPECT_EQ(stored[1].data, R"({"window_title":"file2.cpp"})");
    for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i].type, i == 29 ? "full" : "delta") << i;
    EXPECT_TRUE(read_complete(stored[29].data)) << stored[29].data;
    EXPECT_EQ(rewind()->recent.lock()->size(), RECENT_KEPT);
}

TEST_F(RewindWorld, EachFieldEntersTheDeltaByItsOwnRule) {
    screen("Editor", "a.txt");
    task("task-1", "running", 10);
    ASSERT_TRUE(tick());
    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> delta;  // none: nothing is stored
    };
    const Step steps[] = {
        {"progress alone", [&] { task("task-1", "running", 20); }, "{}"},
        {"the skill packs alone", [&] { ASSERT_TRUE(settings::store_set(app, "pinned_skill_packs", R"(["a"])")); }, "{}"},
        {"a status", [&] { task("task-1", "completed", 100); },
         R"({"background_tasks":[{"id":"task-1","progress":100,"status":"completed","title":"Task task-1"}]})"},
        {"an approval", [&] { approval("act-9", "qir_run_command"); }, R"({"pending_approvals":[{"id":"act-9","tool_name":"qir_run_command"}]})"},
        {"a reading of exactly 0.4", [&] { reading("flow", 0.4); }, std::nullopt},
        {"a reading of 0.55", [&] { reading("fatigued", 0.55); }, R"({"cognitive_state":"fatigued"})"},
        {"the reading falls", [&] { reading("fatigued", 0.3); }, R"({"cognitive_state":null})"},
        {"a conversation and a long preview", [&] { conversation("conv-2", "Title", json(std::string(250, 'x'))); },
         fmt::format(R"({{"active_conversation_id":"conv-2","active_conversation_title":"Title","last_message_preview":"{}"}})", std::string(200, 'x'))},
        {"a preview that is a number", [&] { conversation("conv-2", "Title", json(42)); }, R"({"last_message_preview":null})"},
        {"the window", [&] { screen("Terminal", ""); }, R"({"active_app":"Terminal","window_title":""})"},
    };
    // Progress alone changes the content, so it is stored, but the delta leaves the tasks out.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = rows().size();
        step.change();
        auto kept = tick();
        auto stored = rows();
        if (!step.delta) {
            EXPECT_FALSE(kept);
            EXPECT_EQ(stored.size(), before);
            continue;
        }
        ASSERT_TRUE(kept);
        ASSERT_EQ(stored.size(), before + 1);
        EXPECT_EQ(stored.back().data, *step.delta);
    }
}

TEST_F(RewindWorld, TheSwitchAndTheProbesFallbacks) {
    struct Case {
        std::optional<json> setting;
        bool taken;
    } cases[] = {{std::nullopt, true}, {json("false"), false}, {json("TRUE"), false}, {json("1"), false}, {json(false), true}, {json("true"), true}};
    int changes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting->dump() : "absent");
        if (c.setting) ASSERT_TRUE(settings::store_set(app, "rewind_enabled", *c.setting));
        else ASSERT_TRUE(settings::store_delete(app, "rewind_enabled"));
        screen("App", "window " + std::to_string(++changes));
        EXPECT_EQ(tick().has_value(), c.taken);
    }
    // With no analysis kept the frontmost probe answers; without a display it names "Unknown".
    screen_awareness::screen_awareness_state(app)->contexts.lock()->clear();
    auto probed = tick();
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->active_app, "Unknown");
    EXPECT_EQ(probed->clipboard_hash, "");  // no clipboard to read
}

TEST_F(RewindWorld, TheClipboardFingerprintIsKeyedPerLaunch) {
    auto state = rewind();
    const std::string code = "493817";
    const std::string hash = clipboard_hash(*state, code, code.size());
    ASSERT_EQ(hash.size(), 16u);
    EXPECT_EQ(clipboard_hash(*state, code, code.size()), hash);
    EXPECT_EQ(clipboard_hash(*state, "", 0), "");
    // The length of the whole clipboard counts, beyond the start that is hashed.
    EXPECT_NE(clipboard_hash(*state, code, 1u << 30), hash);
    // HMAC-SHA-256 under this launch's key of the length (eight bytes, most significant first)
    // and the text, as Python's hmac computes it; never the plain SHA-256.
    auto run = test::run_program({"/usr/bin/python3", "-c",
                                  "import hmac, hashlib, sys; k = bytes.fromhex(sys.argv[1]); t = sys.argv[2].encode(); "
                                  "print(hmac.new(k, len(t).to_bytes(8, 'big') + t, hashlib.sha256).hexdigest()[:16], hashlib.sha256(t).hexdigest()[:16])",
                                  encoding::hex_encode(std::span<const unsigned char>(state->clipboard_key)), code});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output.substr(0, 16), hash);
    EXPECT_NE(run.output.substr(17, 16), hash);
    // A restart draws another key.
    RewindState next_launch;
    EXPECT_NE(clipboard_hash(next_launch, code, code.size()), hash);
    EXPECT_EQ(clipboard_hash(next_launch, code, code.size()), clipboard_hash(next_launch, code, code.size()));
}

// The clipboard as a tick reads it, on a private display of its own.
TEST_F(RewindWorld, ATickFingerprintsTheClipboardItReads) {
    auto server = test::Xvfb::start("320x240x24");
    ASSERT_TRUE(server) << server.error();
    test::EnvOverride display("DISPLAY", (*server)->display());
    ASSERT_TRUE(platform::write_clipboard("493817"));
    auto first = tick();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->clipboard_hash, clipboard_hash(*rewind(), "493817", 6));
    EXPECT_EQ(first->active_app, "unknown");  // a display with nothing in front
    EXPECT_EQ(first->window_title, "");
    EXPECT_EQ(rows().at(0).data.find("493817"), std::string::npos);
    ASSERT_TRUE(platform::write_clipboard("another text"));
    auto second = tick();
    ASSERT_TRUE(second);
    EXPECT_EQ(rows().at(1).data, fmt::format(R"({{"clipboard_hash":"{}"}})", clipboard_hash(*rewind(), "another text", 12)));

    // A 20 MiB clipboard: its start and its length are fingerprinted, not all of it.
    std::string huge(20 << 20, 'a');
    for (std::size_t i = 0; i < huge.size(); i += 4099) huge[i] = static_cast<char>('b' + i % 23);
    ASSERT_TRUE(platform::write_clipboard(huge));
    auto third = tick();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->clipboard_hash, clipboard_hash(*rewind(), std::string_view(huge).substr(0, CLIPBOARD_HASHED_BYTES), huge.size()));
    huge.push_back('z');
    ASSERT_TRUE(platform::write_clipboard(huge));
    auto longer = tick();
    ASSERT_TRUE(longer);
    EXPECT_NE(longer->clipboard_hash, third->clipboard_hash) << "a longer clipboard with the same start is another";
}

TEST_F(RewindWorld, AfterRestartsEveryRowRebuildsToTheSnapshotCapturedThen) {
    std::map<std::string, WorkspaceSnapshot> captured;
    std::vector<std::string> order;
    auto keep = [&](shell::App& in) {
        auto s = rewind_state(in)->recent.lock()->back();
        captured[s.id] = s;
        order.push_back(s.id);
    };
    // Two launches on the same file: the second starts with a complete row of its own, and
    // its lists must not come from the first launch's keyframe.
    for (int i = 0; i < 34; ++i) {
        screen(i % 3 ? "Editor" : "Browser", "w" + std::to_string(i % 5));
        if (i % 4 == 0) task("task-" + std::to_string(i), i % 8 ? "running" : "pending", static_cast<std::uint8_t>(i));
        if (i % 6 == 1) task("task-0", i % 12 == 1 ? "failed" : "running", 50);
        if (i == 3) approval("act-1", "qir_write_file");
        if (i == 9) approval_gate::approval_queue_state(app)->pending.lock()->clear();
        if (i % 7 == 2) reading(i % 2 ? "flow" : "focused", 0.8);
        if (i % 7 == 5) reading("normal", 0.4);
        if (i == 4) conversation("conv-1", "First", json("Hello there"));
        if (i == 15) conversation(std::nullopt, "Untitled", std::nullopt);
        clock->advance(60s);
        ASSERT_TRUE(take_snapshot(app)) << i;
        keep(app);
    }

    // A second launch: new in-memory state, the same database; it changes the lists at once.
    shell::App second{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    db::manage(second, db::open_encrypted(dir.path() / "qir_cache.db", db_key).value());
    launch(second);
    for (int i = 0; i < 5; ++i) {
        screen_awareness::screen_awareness_state(second)->contexts.lock()->push_back({"", "Mail", "inbox " + std::to_string(i), "", false, std::nullopt});
        clock->advance(60s);
        ASSERT_TRUE(take_snapshot(second)) << i;
        keep(second);
    }

    // A third launch reads them all back from the file alone.
    shell::App third{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    db::manage(third, db::open_encrypted(dir.path() / "qir_cache.db", db_key).value());
    launch(third);
    ASSERT_EQ(order.size(), 39u);
    for (const std::string& id : order) {
        SCOPED_TRACE(id);
        auto rebuilt = get_snapshot(third, id);
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_EQ(complete_json(*rebuilt), complete_json(captured[id]));
    }
    // From memory, exactly as captured; an unknown id says so.
    EXPECT_EQ(complete_json(get_snapshot(second, order.back()).value()), complete_json(captured[order.back()]));
    auto missing = get_snapshot(third, "no-such-id");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Snapshot not found: Query returned no rows");
}

TEST_F(RewindWorld, ARowOlderThanAnyCompleteOneHasNoBase) {
    sql("INSERT INTO rewind_snapshots (id, timestamp, snapshot_type, data_json, day_date) VALUES "
        "('d1', '2026-03-14T09:00:00+00:00', 'delta', '{\"active_app\":\"X\"}', '2026-03-14'), "
        "('f1', '2026-03-14T09:01:00+00:00', 'full', '{\"id\":\"f1\"}', '2026-03-14'), "
        "('d2', '2026-03-14T09:02:00+00:00', 'delta', '{\"window_title\":\"y\"}', '2026-03-14')");
    EXPECT_EQ(get_snapshot(app, "d1").error(), NO_KEYFRAME);
    EXPECT_THAT(get_snapshot(app, "d2").error(), HasSubstr("Keyframe parse error: missing field `timestamp`"));
    EXPECT_THAT(get_snapshot(app, "f1").error(), HasSubstr("missing field `timestamp`"));
}

TEST(RewindForms, TheCompleteFormIsReadStrictly) {
    WorkspaceSnapshot s;
    s.id = "id-1";
    s.timestamp = "2026-03-14T12:00:00+00:00";
    s.background_tasks = {{"t", "T", "running", 255}};
    const std::string text = complete_json(s);
    EXPECT_EQ(read_complete(text).value(), s);
    struct Case {
        std::string text;
        std::optional<std::string> fault;  // none: reads
    } cases[] = {
        {R"({"id":"a","timestamp":"t","pending_approvals":[],"active_skill_packs":[],"background_tasks":[],"active_app":"","window_title":""})",
         "missing field `clipboard_hash`"},
        {R"({"id":"a","id":"b","timestamp":"t","pending_approvals":[],"active_skill_packs":[],"background_tasks":[],"clipboard_hash":"","active_app":"","window_title":""})",
         "duplicate field `id`"},
        {R"({"window_title":"","active_app":"","clipboard_hash":"","background_tasks":[],"active_skill_packs":[],"pending_approvals":[],"timestamp":"t","id":"a","extra":1})",
         std::nullopt},
        {R"({"id":"a","timestamp":"t","pending_approvals":[{"id":"x"}],"active_skill_packs":[],"background_tasks":[],"clipboard_hash":"","active_app":"","window_title":""})",
         "missing field `pending_approvals[0].tool_name`"},
        {R"({"id":"a","timestamp":"t","pending_approvals":[],"active_skill_packs":[],"background_tasks":[{"id":"t","title":"","status":"","progress":256}],"clipboard_hash":"","active_app":"","window_title":""})",
         "progress"},
        {R"({"id":"a","timestamp":"t","pending_approvals":[],"active_skill_packs":[],"background_tasks":[{"id":"t","title":"","status":"","progress":1.5}],"clipboard_hash":"","active_app":"","window_title":""})",
         "progress"},
    };
    for (const Case& c : cases) {
        auto read = read_complete(c.text);
        if (!c.fault) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->cognitive_state, std::nullopt);
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_THAT(read.error(), HasSubstr(*c.fault));
        }
    }
}

// ---- timelines and queries ----

class RewindDays : public RewindWorld {
protected:
    test::EnvOverride utc_zone{"TZ", "Etc/UTC"};
    void row(const std::string& id, const std::string& timestamp, const std::string& type, const std::string& data,
             const std::optional<std::string>& cognitive = std::nullopt) {
        sql(fmt::format("INSERT INTO rewind_snapshots (id, timestamp, snapshot_type, data_json, cognitive_state, day_date) VALUES "
                        "('{}', '{}', '{}', '{}', {}, '{}')",
                        id, timestamp, type, data, cognitive ? "'" + *cognitive + "'" : "NULL", timestamp.substr(0, 10)));
    }
    static std::string keyframe(const std::string& id, const std::string& app_name, int tasks, int approvals) {
        WorkspaceSnapshot s;
        s.id = id;
        s.timestamp = "x";
        s.active_app = app_name;
        for (int i = 0; i < tasks; ++i) s.background_tasks.push_back({"t" + std::to_string(i), "T", "running", 0});
        for (int i = 0; i < approvals; ++i) s.pending_approvals.push_back({"a" + std::to_string(i), "tool"});
        return complete_json(s);
    }
    std::vector<std::string> ids(const Result<std::vector<TimelineEntry>>& entries) {
        EXPECT_TRUE(entries) << entries.error();
        std::vector<std::string> out;
        if (entries)
            for (const TimelineEntry& e : *entries) out.push_back(e.id);
        return out;
    }
    // The ids whose timestamps fall on `date` in `zone`, by Python's zoneinfo.
    std::vector<std::string> python_day(const std::string& zone, const std::string& date, const std::vector<std::pair<std::string, std::string>>& stamps) {
        json listed = json::array();
        for (const auto& [id, at] : stamps) listed.push_back({id, at});
        auto run = test::run_program({"/usr/bin/python3", "-c",
                                      "import json, sys, datetime, zoneinfo\n"
                                      "z = zoneinfo.ZoneInfo(sys.argv[1])\n"
                                      "for i, t in sorted(json.loads(sys.argv[3]), key=lambda r: datetime.datetime.fromisoformat(r[1])):\n"
                                      "    if datetime.datetime.fromisoformat(t).astimezone(z).date().isoformat() == sys.argv[2]: print(i)\n",
                                      zone, date, listed.dump()});
        EXPECT_EQ(run.status, 0) << run.errors;
        std::vector<std::string> out;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
};

TEST_F(RewindDays, LocalDaysMatchZoneinfoAcrossAGapAndEastOfUtc) {
    // Sao Paulo skipped from 00:00 to 01:00 on 2018-11-04 (-03:00 to -02:00).
    const std::vector<std::pair<std::string, std::string>> stamps{
        {"before", "2018-11-04T02:59:59+00:00"},   {"first", "2018-11-04T03:00:00+00:00"}, {"noon", "2018-11-04T14:00:00+00:00"},
        {"late", "2018-11-05T01:59:59+00:00"},     {"next", "2018-11-05T02:00:00+00:00"},  {"cairo-early", "2018-11-03T22:30:00+00:00"},
        {"cairo-late", "2018-11-04T21:59:59+00:00"}, {"cairo-next", "2018-11-04T22:00:00+00:00"}};
    row("before", stamps[0].second, "full", keyframe("before", "Night", 2, 1));
    row("first", stamps[1].second, "delta", R"({"active_app":"Morning"})", "focused");
    row("noon", stamps[2].second, "delta", R"({"background_tasks":[]})");
    row("late", stamps[3].second, "full", keyframe("late", "Late", 3, 0));
    row("next", stamps[4].second, "delta", R"({"pending_approvals":[{"id":"a","tool_name":"t"}]})");
    row("cairo-early", stamps[5].second, "delta", "{}");
    row("cairo-late", stamps[6].second, "delta", "{}");
    row("cairo-next", stamps[7].second, "delta", "{}");

    auto sao_paulo = local_time::zone_named("America/Sao_Paulo");
    ASSERT_TRUE(sao_paulo);
    EXPECT_EQ(local_midnight(sao_paulo, std::chrono::year(2018) / 11 / 4).value(), std::chrono::sys_days(std::chrono::year(2018) / 11 / 4) + 3h);
    auto day = get_timeline(app, "2018-11-04", sao_paulo);
    EXPECT_EQ(ids(day), python_day("America/Sao_Paulo", "2018-11-04", stamps));
    ASSERT_EQ(day->size(), 5u);
    // The running values start from the keyframe before the day.
    const json entries = timeline_json(*day);
    EXPECT_EQ(entries[0]["id"], "first");
    EXPECT_EQ(entries[0]["active_app"], "Morning");
    EXPECT_EQ(entries[0]["cognitive_state"], "focused");
    EXPECT_EQ(entries[0]["task_count"], 2);
    EXPECT_EQ(entries[0]["approval_count"], 1);
    EXPECT_EQ(entries[1]["task_count"], 0);
    EXPECT_EQ(entries[4]["id"], "late");
    EXPECT_EQ(entries[4]["active_app"], "Late");
    EXPECT_EQ(entries[4]["task_count"], 3);

    // Two hours east of UTC: the first two hours of the day carry the day before's date.
    auto east = local_time::zone_named("Etc/GMT-2");
    ASSERT_TRUE(east);
    auto east_day = get_timeline(app, "2018-11-04", east);
    EXPECT_EQ(ids(east_day), python_day("Etc/GMT-2", "2018-11-04", stamps));
    EXPECT_THAT(ids(east_day), ::testing::Contains("cairo-early"));
    // No keyframe before it: the day starts from nothing.
    EXPECT_EQ(east_day->front().active_app, "...");
    EXPECT_EQ(east_day->front().task_count, 0u);
    EXPECT_EQ(ids(get_timeline(app, "2019-01-01", east)), std::vector<std::string>{});
}

TEST_F(RewindDays, OnlyAPlainCalendarDateIsADay) {
    for (const char* text : {"04-11-2018", "2018/11/04", "2018-11-04T00:00", "2018-11-04 10:00", "2023-02-30", "18-11-04", "2018-11-", ""}) {
        auto read = get_timeline(app, text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), fmt::format("Invalid date '{}' — expected YYYY-MM-DD", text));
    }
    EXPECT_TRUE(get_timeline(app, "2018-1-4"));
    EXPECT_EQ(get_timeline(app, "9999-12-31").error(), "Date '9999-12-31' is out of range");
    shell::Payload none = json{{"date", "2018-11-04"}};
    EXPECT_EQ(rewind_get_timeline(app, shell::Args("rewind_get_timeline", none))->dump(), "[]");
}

TEST_F(RewindDays, AQuestionPicksItsLocalHoursFromTheLastEightHours) {
    auto at = [](int day, std::chrono::hours hour, std::chrono::minutes minute = {}) {
        return rt::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / day) + hour + minute);
    };
    auto keyframes = [&](const std::vector<std::string>& times) {
        for (const std::string& t : times) row(t.substr(11, 5), t + "+00:00", "full", keyframe(t, "App", 1, 1));
    };
    keyframes({"2026-03-14T12:00:00", "2026-03-14T12:59:00", "2026-03-14T14:05:00", "2026-03-14T14:59:00", "2026-03-14T15:00:00",
               "2026-03-14T15:30:00", "2026-03-14T16:00:00", "2026-03-14T19:00:00"});
    row("delta", "2026-03-14T15:10:00+00:00", "delta", "{}");
    auto utc = local_time::zone_named("Etc/UTC");
    auto asked = [&](const char* question) { return ids(query(app, question, utc)); };
    using V = std::vector<std::string>;

    clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(at(14, 20h) - clock->now()));
    EXPECT_EQ(asked("what was I doing at 3pm"), (V{"15:00", "15:30"}));
    EXPECT_EQ(asked("12pm"), (V{"12:59"}));  // 12:00 is eight hours back exactly: not after the cut-off
    EXPECT_EQ(asked("at 14:30"), (V{"14:05", "14:59"}));
    EXPECT_EQ(asked("99pm"), V{});
    EXPECT_EQ(asked("what did I do"), (V{"12:59", "14:05", "14:59", "15:00", "15:30", "16:00", "19:00"}));
    EXPECT_EQ(asked("this morning"), V{});  // asked in the evening: the window begins after noon
    EXPECT_EQ(asked("this AFTERNOON at 7pm"), (V{"12:59", "14:05", "14:59", "15:00", "15:30", "16:00"}));
    // Local hours: two hours east, 2pm is 12:00 UTC.
    EXPECT_EQ(ids(query(app, "2pm", local_time::zone_named("Etc/GMT-2"))), (V{"12:59"}));
    auto entries = query(app, "what did I do", utc);
    EXPECT_EQ(timeline_json(*entries)[0].dump(),
              R"({"id":"12:59","timestamp":"2026-03-14T12:59:00+00:00","cognitive_state":null,"active_app":"","task_count":0,"approval_count":0})");

    keyframes({"2026-03-14T23:30:00", "2026-03-15T00:15:00", "2026-03-15T00:59:00", "2026-03-15T01:00:00"});
    clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(at(15, 6h) - clock->now()));
    EXPECT_EQ(asked("what about 12am"), (V{"00:15", "00:59"}));
    EXPECT_EQ(asked("at 1am"), (V{"01:00"}));
}

// ---- the model's tools ----

TEST_F(RewindDays, BothToolsAskForApprovalAndTheirResultsComeBackFenced) {
    screen("Editor", "notes.md");
    auto snapshot = tick();
    ASSERT_TRUE(snapshot);
    std::vector<std::string> asked;
    cloud_llm::set_approver([&](shell::App&, const std::string&, const std::string&, const std::string& tool, const json&,
                                const std::string&, std::uint64_t) {
        asked.push_back(tool);
        return cloud_llm::ApprovalOutcome::approved();
    });
    model.push({.chunks = test::anthropic_tool_stream("", {{"toolu_1", "qir_rewind_query", {R"({"date": "2026-03-14", "query": "noon"})"}},
                                                          {"toolu_2", "qir_rewind_snapshot", {R"({"snapshot_id": ")" + snapshot->id + R"("})"}},
                                                          {"toolu_3", "qir_rewind_query", {R"({"date": "2026-03-15"})"}}})});
    model.push({.chunks = test::anthropic_text_stream({"You were in the editor."}, 300, 5)});
    std::vector<ToolDefinition> offered;
    for (const auto& tool : tool_list::builtin_tool_catalog(false))
        if (tool.name.starts_with("qir_rewind_")) offered.push_back(tool);
    auto reply = chat_turn::run_turn("conv-rewind", "turn-rewind", chat_turn::TurnKind::Hosted, [&](std::stop_token stop) {
        return cloud_llm::run_hosted_turn(app, {{"system", "You are QIR.", {}}, {"user", "What was I doing?", {}}}, offered,
                                          cloud_llm::anthropic_provider("claude-sonnet-5-5"), "sk-ant-intel-0123456789", "conv-rewind", stop);
    });
    cloud_llm::set_approver(nullptr);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(asked, (std::vector<std::string>{"qir_rewind_query", "qir_rewind_snapshot", "qir_rewind_query"}));
    ASSERT_EQ(model.request_count(), 2u);
    std::map<std::string, std::string> results;
    const json second = model.requests()[1].json();
    for (const auto& message : second["messages"])
        if (message["content"].is_array())
            for (const auto& block : message["content"])
                if (block.value("type", "") == "tool_result") results[block["tool_use_id"]] = block["content"];
    ASSERT_EQ(results.size(), 3u);
    for (const auto& [id, text] : results) {
        EXPECT_TRUE(text.starts_with("<<<UNTRUSTED_DATA source=\"tool:qir_rewind_")) << text;
        EXPECT_TRUE(text.ends_with("<<<END_UNTRUSTED_DATA>>>")) << text;
    }
    // The question found nothing at noon (the snapshot is from 12:01, no keyframe): the day's entries.
    EXPECT_THAT(results["toolu_1"], HasSubstr(R"("id":")" + snapshot->id + R"(","timestamp":"2026-03-14T12:01:00+00:00","cognitive_state":null,"active_app":"Editor")"));
    EXPECT_THAT(results["toolu_2"], HasSubstr(R"("window_title":"notes.md")"));
    EXPECT_THAT(results["toolu_3"], HasSubstr("No activity was recorded on 2026-03-15."));
}

}  // namespace
}  // namespace qir::rewind
