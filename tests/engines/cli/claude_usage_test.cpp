// Claude Code's token use measured from transcripts in its own layout (a temporary HOME), with
// "now" on the manual clock; the local day starts agree with Python's zoneinfo around the clock
// changes of Berlin and of Sao Paulo, whose 2018 change skipped midnight.
#include "engines/cli/claude_usage.hpp"

#include "core/fd.hpp"
#include "core/utc.hpp"
#include "rt/runtime.hpp"
#include "support/env_override.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>

namespace qir::claude_usage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

rt::WallTime usage_instant(const std::string& rfc3339) {
    return std::chrono::time_point_cast<rt::WallTime::duration>(*utc::parse_rfc3339(rfc3339));
}

// One assistant line as Claude Code writes it.
json assistant_line(const std::string& timestamp, const json& usage, const json& extra = json::object()) {
    json line{{"parentUuid", "p-1"},
              {"isSidechain", false},
              {"userType", "external"},
              {"cwd", "/home/me/work/app"},
              {"sessionId", "s-1"},
              {"version", "2.1.351"},
              {"gitBranch", "main"},
              {"message",
               {{"id", "msg_1"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-sonnet-5"},
                {"content", json::array({{{"type", "text"}, {"text", "hi"}}})},
                {"stop_reason", nullptr},
                {"usage", usage}}},
              {"requestId", "req_1"},
              {"type", "assistant"},
              {"uuid", "u-1"},
              {"timestamp", timestamp}};
    for (const auto& [key, value] : extra.items()) {
        if (key == "message")
            for (const auto& [inner, v] : value.items()) line["message"][inner] = v;
        else if (value.is_null())
            line.erase(key);
        else
            line[key] = value;
    }
    return line;
}

json tokens(std::uint64_t input, std::uint64_t output, std::uint64_t read = 0, std::uint64_t write = 0) {
    return json{{"input_tokens", input}, {"cache_creation_input_tokens", write}, {"cache_read_input_tokens", read}, {"output_tokens", output},
                {"service_tier", "standard"}};
}

class ClaudeUsage : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        fs::create_directories(projects);
    }
    void TearDown() override { rt::set_clock(nullptr); }
    // Writes a transcript of `lines` into the project folder, last changed `age` before now.
    fs::path transcript(const std::string& project, const std::string& name, const std::vector<json>& lines, hours age = hours(0)) {
        std::string text;
        for (const json& line : lines) text += line.dump() + "\n";
        return transcript_text(project, name, text, age);
    }
    fs::path transcript_text(const std::string& project, const std::string& name, const std::string& text, hours age = hours(0)) {
        const fs::path file = projects / project / name;
        fs::create_directories(file.parent_path());
        test::write_file(file, text);
        fs::last_write_time(file, std::chrono::file_clock::from_sys(clock->now() - age));
        return file;
    }
    json scan() { return json::parse(scan_transcripts().dump()); }

    test::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path projects = home / ".claude" / "projects";
    test::EnvOverride home_env{"HOME", home.string()};
    test::EnvOverride tz_env{"TZ", "Europe/Berlin"};
    // 13:00 in Berlin on a Friday in winter (UTC+1).
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(usage_instant("2026-12-18T12:00:00Z"));
};

TEST_F(ClaudeUsage, RepeatsOfATurnAreCountedOnce) {
    transcript("-home-me-work-app", "a.jsonl",
               {assistant_line("2026-12-18T08:00:00Z", tokens(5, 12)),  // streamed twice: the fuller record wins
                assistant_line("2026-12-18T08:00:01Z", tokens(6, 480)),
                // Equal output: the first stays.
                assistant_line("2026-12-18T09:00:00Z", tokens(100, 7), {{"requestId", "req_2"}}),
                assistant_line("2026-12-18T09:00:00Z", tokens(200, 7), {{"requestId", "req_2"}}),
                // No request id: keyed by the uuid; neither: not counted, not a repeat.
                assistant_line("2026-12-18T10:00:00Z", tokens(1000, 1), {{"requestId", nullptr}, {"uuid", "u-9"}}),
                assistant_line("2026-12-18T10:00:00Z", tokens(1000, 1), {{"requestId", nullptr}, {"uuid", nullptr}}),
                // Claude Code's own error turns.
                assistant_line("2026-12-18T10:30:00Z", tokens(9999, 9999), {{"requestId", "req_3"}, {"message", {{"model", "<synthetic>"}}}})});
    json report = scan();
    ASSERT_EQ(report["available"], true) << report.dump(2);
    const nlohmann::ordered_json ordered = scan_transcripts();
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "message", "source", "transcriptDir", "filesScanned", "turnsDeduped", "buckets", "models",
                                              "projects", "lastActivity"}));
    EXPECT_EQ(ordered["buckets"][0].dump(),
              R"({"label":"Today","turns":3,"sessions":1,"inputTokens":1106,"outputTokens":488,"cacheReadTokens":0,"cacheWriteTokens":0})");
    EXPECT_EQ(report["turnsDeduped"], 2);
    EXPECT_EQ(report["filesScanned"], 1);
    const json& today = report["buckets"][0];
    EXPECT_EQ(today["label"], "Today");
    EXPECT_EQ(today["turns"], 3);
    EXPECT_EQ(today["inputTokens"], 6 + 100 + 1000);
    EXPECT_EQ(today["outputTokens"], 480 + 7 + 1);
    EXPECT_EQ(today["sessions"], 1);
    EXPECT_EQ(report["models"].size(), 1u);
    EXPECT_EQ(report["models"][0]["label"], "claude-sonnet-5");
    EXPECT_EQ(report["source"], "local Claude Code transcripts");
    EXPECT_EQ(report["transcriptDir"], projects.string());
    EXPECT_EQ(report["lastActivity"], "2026-12-18T10:00:00+00:00");
}

TEST_F(ClaudeUsage, CountsComeFromIterationsOrTheUsageItself) {
    json two_steps = tokens(1, 1, 1, 1);
    two_steps["iterations"] = json::array({tokens(10, 20, 30, 40), tokens(1, 2, 3, 4), "not an object"});
    json one_step = tokens(7, 8, 9, 10);
    one_step["iterations"] = json::array({tokens(500, 500, 500, 500)});
    json odd{{"input_tokens", 12.0}, {"output_tokens", -3}, {"cache_read_input_tokens", "5"}, {"cache_creation_input_tokens", 2}};
    transcript("p", "a.jsonl",
               {assistant_line("2026-12-18T08:00:00Z", two_steps, {{"requestId", "r1"}}),
                assistant_line("2026-12-18T08:00:00Z", one_step, {{"requestId", "r2"}}),
                assistant_line("2026-12-18T08:00:00Z", odd, {{"requestId", "r3"}}),
                assistant_line("2026-12-18T08:00:00Z", "not an object", {{"requestId", "r4"}})});
    json today = scan()["buckets"][0];
    EXPECT_EQ(today["turns"], 4);
    EXPECT_EQ(today["inputTokens"], 11 + 7);
    EXPECT_EQ(today["outputTokens"], 22 + 8);
    EXPECT_EQ(today["cacheReadTokens"], 33 + 9);
    EXPECT_EQ(today["cacheWriteTokens"], 44 + 10 + 2);
}

TEST_F(ClaudeUsage, BucketsFollowTheLocalCalendarDay) {
    // Berlin is UTC+1 here: today began at 2026-12-17T23:00:00Z.
    transcript("p", "a.jsonl",
               {assistant_line("2026-12-17T22:59:00Z", tokens(1, 0), {{"requestId", "yesterday-23:59"}, {"sessionId", "s-a"}}),
                assistant_line("2026-12-17T23:00:00Z", tokens(10, 0), {{"requestId", "midnight"}, {"sessionId", "s-b"}}),
                assistant_line("2026-12-12T00:00:00Z", tokens(100, 0), {{"requestId", "six-days"}, {"sessionId", "s-b"}}),
                assistant_line("2026-12-11T22:59:59Z", tokens(1000, 0), {{"requestId", "seven-days"}, {"sessionId", ""}}),
                assistant_line("2026-11-18T23:00:00Z", tokens(10000, 0), {{"requestId", "window-start"}}),
                assistant_line("2026-11-18T22:59:59Z", tokens(100000, 0), {{"requestId", "too-old"}})});
    json report = scan();
    auto bucket = [&](int i) { return std::pair{report["buckets"][i]["turns"].get<int>(), report["buckets"][i]["inputTokens"].get<int>()}; };
    EXPECT_EQ(bucket(0), std::pair(1, 10));
    EXPECT_EQ(bucket(1), std::pair(3, 111));
    EXPECT_EQ(bucket(2), std::pair(5, 11111));
    EXPECT_EQ(report["buckets"][1]["sessions"], 2) << "an empty session id is no session";
    EXPECT_EQ(report["buckets"][2]["label"], "Last 30 days");
}

TEST_F(ClaudeUsage, OnlyRecentTranscriptsOneFolderDownAreRead) {
    const json recent = assistant_line("2026-12-18T08:00:00Z", tokens(1, 1));
    transcript("p", "old.jsonl", {recent}, hours(24 * 31));
    transcript("p", "notes.txt", {recent});
    transcript("p/deeper", "x.jsonl", {recent});
    transcript_text("", "top.jsonl", recent.dump() + "\n");
    EXPECT_EQ(scan()["message"], "No Claude Code turns recorded in the last 30 days.");
    transcript("p", "ok.jsonl", {recent});
    json report = scan();
    EXPECT_EQ(report["filesScanned"], 1);
    EXPECT_EQ(report["buckets"][0]["turns"], 1);

    // A line that is not UTF-8, or not JSON, is skipped and the next one read.
    transcript_text("q", "bytes.jsonl",
                    "{\"type\":\"assistant\",\"usage\":\"\xff\"}\n{\"type\":\"assistant\", \"usage\" broken\n" +
                        assistant_line("2026-12-18T08:00:00Z", tokens(5, 5), {{"requestId", "r-q"}}).dump());
    EXPECT_EQ(scan()["buckets"][0]["turns"], 2);
}

// Only regular files are read, a line at most 16 MiB at a time: a FIFO or a link to an endless
// device is passed over at once, and a line past the limit is skipped as a whole while the
// lines after it count.
TEST_F(ClaudeUsage, TranscriptsAreReadWithinBounds) {
    transcript_text("p", "long.jsonl",
                    assistant_line("2026-12-18T08:00:00Z", tokens(1, 1), {{"requestId", "r-long"}, {"pad", std::string(17 * 1024 * 1024, 'x')}}).dump() +
                        "\n" + assistant_line("2026-12-18T08:00:00Z", tokens(10, 10), {{"requestId", "r-after"}}).dump() + "\n");
    ASSERT_EQ(::mkfifo((projects / "p" / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", projects / "p" / "zero.jsonl");

    auto scanned = std::async(std::launch::async, [&] { return scan(); });
    const bool answered = scanned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!answered) fd::Fd writer(::open((projects / "p" / "pipe.jsonl").c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go
    ASSERT_TRUE(answered) << "the scan hung";
    json report = scanned.get();
    EXPECT_EQ(report["filesScanned"], 1);
    EXPECT_EQ(report["buckets"][0]["turns"], 1);
    EXPECT_EQ(report["buckets"][0]["inputTokens"], 10) << "the long line is not counted";
}

TEST_F(ClaudeUsage, NothingToMeasure) {
    const json expected_empty{{"available", false},
                              {"message", "No Claude Code turns recorded in the last 30 days."},
                              {"source", "local Claude Code transcripts"},
                              {"transcriptDir", projects.string()},
                              {"filesScanned", 0},
                              {"turnsDeduped", 0},
                              {"buckets", json::array()},
                              {"models", json::array()},
                              {"projects", json::array()},
                              {"lastActivity", nullptr}};
    transcript("p", "a.jsonl", {assistant_line("2026-10-01T08:00:00Z", tokens(1, 1))});
    EXPECT_EQ(scan(), expected_empty) << "files were read, yet the unavailable report counts none";

    fs::remove_all(home / ".claude");
    EXPECT_EQ(scan()["message"], "No Claude Code transcripts on this machine yet. Run a turn through the Claude CLI engine and check back.");
    EXPECT_EQ(scan_transcripts_in(std::nullopt)["message"], "QIR couldn't locate your home directory.");
    EXPECT_EQ(scan_transcripts_in(std::nullopt)["transcriptDir"], "");
}

TEST_F(ClaudeUsage, TheSixLargestModelsAndProjects) {
    std::vector<json> lines;
    const std::pair<const char*, int> models[] = {{"m-a", 50}, {"m-b", 70}, {"m-c", 10}, {"m-d", 30}, {"m-e", 30}, {"m-f", 60}, {"m-g", 20}};
    int n = 0;
    for (const auto& [model, size] : models)
        lines.push_back(assistant_line("2026-12-18T08:00:00Z", tokens(size, 0),
                                       {{"requestId", "r" + std::to_string(n++)}, {"message", {{"model", model}}}, {"cwd", "/Users/me/work/app"}}));
    lines.push_back(assistant_line("2026-12-18T08:00:00.120Z", tokens(0, 1), {{"requestId", "no-cwd"}, {"cwd", nullptr}, {"message", {{"model", 5}}}}));
    lines.push_back(assistant_line("2026-12-18T07:00:00Z", tokens(0, 1), {{"requestId", "root"}, {"cwd", "/"}}));
    transcript("p", "a.jsonl", lines);
    json report = scan();
    std::vector<std::string> labels;
    for (const json& row : report["models"]) labels.push_back(row["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"m-b", "m-f", "m-a", "m-d", "m-e", "m-g"}));
    EXPECT_EQ(scan_transcripts()["projects"][0].dump(),
              R"({"label":"app","turns":7,"inputTokens":270,"outputTokens":0,"cacheReadTokens":0,"cacheWriteTokens":0})");
    EXPECT_EQ(report["projects"][1]["label"], "unknown");
    EXPECT_EQ(report["projects"][1]["turns"], 2) << "no cwd and \"/\" both count as unknown";
    EXPECT_EQ(report["lastActivity"], "2026-12-18T08:00:00.120+00:00");
}

TEST(ClaudeUsageDays, DayStartsEqualPythonZoneinfoAroundClockChanges) {
    // Every 20 minutes across two days around each change, 0, 6 and 29 days back.
    const std::pair<const char*, const char*> changes[] = {
        {"Europe/Berlin", "2026-03-28T12:00:00Z"},      // 02:00 -> 03:00
        {"Europe/Berlin", "2026-10-24T12:00:00Z"},      // 03:00 -> 02:00
        {"America/Sao_Paulo", "2018-11-03T12:00:00Z"},  // midnight skipped
        {"America/Sao_Paulo", "2018-02-16T12:00:00Z"},  // 23:00 occurs twice
    };
    json asked = json::array();
    for (const auto& [zone, around] : changes) {
        const auto from = std::chrono::floor<seconds>(usage_instant(around)).time_since_epoch().count();
        for (long long step = -36 * 3; step <= 36 * 3; ++step)
            for (int days : {0, 6, 29}) asked.push_back(json{zone, from + step * 20 * 60, days});
    }
    const std::string oracle = R"(
import json, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
out = []
for zone, now, days in json.load(open(sys.argv[1])):
    tz = ZoneInfo(zone)
    back = now - days * 86400
    day = datetime.fromtimestamp(back, tz).date()
    start = back
    for hour in range(4):
        naive = datetime(day.year, day.month, day.day, hour)
        first = naive.replace(tzinfo=tz, fold=0)
        if first.astimezone(timezone.utc).astimezone(tz).replace(tzinfo=None) == naive:
            start = int(first.timestamp())
            break
    out.append(start)
print(json.dumps(out))
)";
    test::TempDir dir;
    test::write_file(dir / "asked.json", asked.dump());
    test::ProgramRun python = test::run_program({"/usr/bin/python3", "-c", oracle, (dir / "asked.json").string()});
    ASSERT_EQ(python.status, 0) << python.errors;
    const json expected = json::parse(python.output);
    ASSERT_EQ(expected.size(), asked.size());
    int skipped_midnight = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const rt::WallTime now{seconds(asked[i][1].get<long long>())};
        auto ours = day_start_in_zone(asked[i][0].get<std::string>(), now, asked[i][2].get<int>());
        ASSERT_TRUE(ours);
        EXPECT_EQ(std::chrono::floor<seconds>(*ours).time_since_epoch().count(), expected[i].get<long long>()) << asked[i].dump();
        if (expected[i].get<long long>() == 1541300400) ++skipped_midnight;  // 2018-11-04 01:00 in Sao Paulo
    }
    EXPECT_GT(skipped_midnight, 0) << "the cases reach the day whose midnight did not exist";
    EXPECT_EQ(day_start_in_zone("Mars/Olympus", rt::WallTime{}, 0), std::nullopt);

    // The process clock and $TZ: local_day_start answers the same.
    auto clock = std::make_shared<rt::ManualClock>(usage_instant("2018-11-04T12:00:00Z"));
    rt::set_clock(clock);
    {
        test::EnvOverride tz("TZ", ":America/Sao_Paulo");
        EXPECT_EQ(local_day_start(0), usage_instant("2018-11-04T03:00:00Z"));
        EXPECT_EQ(local_day_start(1), usage_instant("2018-11-03T03:00:00Z"));
    }
    rt::set_clock(nullptr);
}

}  // namespace
}  // namespace qir::claude_usage
