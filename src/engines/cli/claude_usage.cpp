#include "engines/cli/claude_usage.hpp"

#include "core/file_read.hpp"
#include "core/json_depth.hpp"
#include "core/local_time.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "engines/hosted/stream_readers.hpp"

#include <date/tz.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qir::claude_usage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::seconds;

constexpr std::size_t READ_CHUNK = 8 * 1024;
constexpr std::size_t MAX_ROWS = 6;
constexpr int WINDOW_DAYS_BACK = 29;

constexpr std::string_view NO_HOME = "QIR couldn't locate your home directory.";
constexpr std::string_view NO_TRANSCRIPTS =
    "No Claude Code transcripts on this machine yet. Run a turn through the Claude CLI engine and check back.";
constexpr std::string_view NO_TURNS = "No Claude Code turns recorded in the last 30 days.";
constexpr std::string_view MEASURED =
    "Measured from this machine's Claude Code transcripts. Covers turns run on this computer only — it is not your plan quota.";

rt::WallTime day_start(const date::time_zone* zone, rt::WallTime now, int days) {
    const rt::WallTime back = now - seconds(std::int64_t{days} * 86'400);
    if (!zone) return back;
    const auto local = zone->to_local(std::chrono::floor<seconds>(back));
    const date::local_days day = std::chrono::floor<date::days>(local);
    for (int hour = 0; hour <= 3; ++hour) {
        const date::local_seconds wanted = day + std::chrono::hours(hour);
        const date::local_info info = zone->get_info(wanted);
        if (info.result == date::local_info::nonexistent) continue;
        // Unique, or the earlier of two instants: the offset in force before the change.
        return rt::WallTime(wanted.time_since_epoch() - info.first.offset);
    }
    return back;
}

std::uint64_t count_of(const json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// A count written as a non-negative integer; 12.0, -3 and text count 0.
void read_counts(const json& usage, TranscriptTurn& turn) {
    if (!usage.is_object()) return;
    auto iterations = usage.find("iterations");
    if (iterations != usage.end() && iterations->is_array() && iterations->size() > 1) {
        for (const json& step : *iterations) {
            turn.input_tokens += count_of(step, "input_tokens");
            turn.output_tokens += count_of(step, "output_tokens");
            turn.cache_read_tokens += count_of(step, "cache_read_input_tokens");
            turn.cache_write_tokens += count_of(step, "cache_creation_input_tokens");
        }
        return;
    }
    turn.input_tokens = count_of(usage, "input_tokens");
    turn.output_tokens = count_of(usage, "output_tokens");
    turn.cache_read_tokens = count_of(usage, "cache_read_input_tokens");
    turn.cache_write_tokens = count_of(usage, "cache_creation_input_tokens");
}

const std::string* text_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The kept turns, one per key; a repeat replaces the kept turn only with more output tokens.
class TurnLedger {
public:
    explicit TurnLedger(rt::WallTime window_start) : m_window_start(window_start) {}

    void read_line(std::string_view line) {
        // Most lines are tool results and user turns: refused before any parsing.
        if (line.find("\"usage\"") == std::string_view::npos || line.find("\"assistant\"") == std::string_view::npos) return;
        if (!unicode::valid_utf8(line)) return;
        json record = json_depth::parse(line);
        if (!record.is_object()) return;
        const std::string* type = text_of(record, "type");
        if (!type || *type != "assistant") return;
        auto message = record.find("message");
        if (message == record.end() || !message->is_object() || !message->contains("usage")) return;
        const std::string* model = text_of(*message, "model");
        if (model && *model == "<synthetic>") return;
        const std::string* stamp = text_of(record, "timestamp");
        if (!stamp) return;
        auto when = utc::parse_rfc3339(*stamp);
        if (!when || std::chrono::time_point_cast<rt::WallTime::duration>(*when) < m_window_start) return;

        std::string key;
        const std::string* id = text_of(*message, "id");
        const std::string* request = text_of(record, "requestId");
        if (id && request) key = fmt::format("{}|{}", *id, *request);
        else if (const std::string* uuid = text_of(record, "uuid")) key = *uuid;
        else return;

        TranscriptTurn turn;
        turn.model = model ? *model : "unknown";
        read_counts((*message)["usage"], turn);
        const std::string* cwd = text_of(record, "cwd");
        turn.working_dir = cwd ? *cwd : "unknown";
        if (const std::string* session = text_of(record, "sessionId")) turn.session_id = *session;
        turn.time = std::chrono::time_point_cast<rt::WallTime::duration>(*when);

        auto [place, added] = m_places.try_emplace(std::move(key), m_turns.size());
        if (added) {
            m_turns.push_back(std::move(turn));
            return;
        }
        ++m_repeats;
        if (m_turns[place->second].output_tokens < turn.output_tokens) m_turns[place->second] = std::move(turn);
    }

    const std::vector<TranscriptTurn>& turns() const { return m_turns; }
    std::uint64_t repeats() const { return m_repeats; }

private:
    rt::WallTime m_window_start;
    std::vector<TranscriptTurn> m_turns;
    std::unordered_map<std::string, std::size_t> m_places;
    std::uint64_t m_repeats = 0;
};

// Streams one file's lines into the ledger, each held up to the hosted streams' line limit: a
// longer line is skipped as a whole (its bytes dropped up to its end) and the next one read. A
// read error ends the file.
void read_transcript(int file, TurnLedger& ledger) {
    std::string pending;
    bool skipping = false;  // inside a line past the limit
    char chunk[READ_CHUNK];
    for (;;) {
        ssize_t n = ::read(file, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view got(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = got.find('\n')) != std::string_view::npos; got.remove_prefix(end + 1)) {
            if (std::exchange(skipping, false)) continue;
            if (pending.empty()) {
                ledger.read_line(got.substr(0, end));
            } else if (pending.size() + end <= stream_readers::MAX_LINE_BYTES) {
                pending.append(got.substr(0, end));
                ledger.read_line(pending);
            }
            pending.clear();
        }
        if (skipping) continue;
        if (pending.size() + got.size() > stream_readers::MAX_LINE_BYTES) {
            pending.clear();
            skipping = true;
            continue;
        }
        pending.append(got);
    }
    if (!pending.empty()) ledger.read_line(pending);
}

std::string project_name(const std::string& working_dir) {
    std::string_view rest(working_dir);
    std::string_view last;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return last.empty() || last == ".." ? std::string("unknown") : std::string(last);
}

struct Row {
    std::string label;
    std::uint64_t turns = 0, input = 0, output = 0, cache_read = 0, cache_write = 0;
};

ordered_json top_rows(const std::vector<TranscriptTurn>& turns, std::string (*label_of)(const TranscriptTurn&)) {
    std::unordered_map<std::string, Row> groups;
    for (const TranscriptTurn& turn : turns) {
        std::string label = label_of(turn);
        Row& row = groups[label];
        row.label = std::move(label);
        ++row.turns;
        row.input += turn.input_tokens;
        row.output += turn.output_tokens;
        row.cache_read += turn.cache_read_tokens;
        row.cache_write += turn.cache_write_tokens;
    }
    std::vector<Row> rows;
    for (auto& [label, row] : groups) rows.push_back(std::move(row));
    std::ranges::sort(rows, [](const Row& a, const Row& b) {
        unsigned __int128 a_sum = static_cast<unsigned __int128>(a.input) + a.output;
        unsigned __int128 b_sum = static_cast<unsigned __int128>(b.input) + b.output;
        return a_sum != b_sum ? a_sum > b_sum : a.label < b.label;
    });
    if (rows.size() > MAX_ROWS) rows.resize(MAX_ROWS);
    ordered_json out = ordered_json::array();
    for (const Row& row : rows) {
        ordered_json item;
        item["label"] = row.label;
        item["turns"] = row.turns;
        item["inputTokens"] = row.input;
        item["outputTokens"] = row.output;
        item["cacheReadTokens"] = row.cache_read;
        item["cacheWriteTokens"] = row.cache_write;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

rt::WallTime local_day_start(int days) { return day_start(local_time::local_zone(), rt::clock().now(), days); }

std::optional<rt::WallTime> day_start_in_zone(std::string_view zone, rt::WallTime now, int days) {
    const date::time_zone* found = local_time::zone_named(zone);
    if (!found) return std::nullopt;
    return day_start(found, now, days);
}

ordered_json build_bucket(std::string_view label, const std::vector<TranscriptTurn>& turns, rt::WallTime start) {
    std::uint64_t count = 0, input = 0, output = 0, cache_read = 0, cache_write = 0;
    std::unordered_set<std::string_view> sessions;
    for (const TranscriptTurn& turn : turns) {
        if (turn.time < start) continue;
        ++count;
        if (!turn.session_id.empty()) sessions.insert(turn.session_id);
        input += turn.input_tokens;
        output += turn.output_tokens;
        cache_read += turn.cache_read_tokens;
        cache_write += turn.cache_write_tokens;
    }
    ordered_json bucket;
    bucket["label"] = label;
    bucket["turns"] = count;
    bucket["sessions"] = sessions.size();
    bucket["inputTokens"] = input;
    bucket["outputTokens"] = output;
    bucket["cacheReadTokens"] = cache_read;
    bucket["cacheWriteTokens"] = cache_write;
    return bucket;
}

ordered_json unavailable_report(std::string_view message, std::string_view transcript_dir) {
    ordered_json report;
    report["available"] = false;
    report["message"] = message;
    report["source"] = SOURCE;
    report["transcriptDir"] = transcript_dir;
    report["filesScanned"] = 0;
    report["turnsDeduped"] = 0;
    report["buckets"] = ordered_json::array();
    report["models"] = ordered_json::array();
    report["projects"] = ordered_json::array();
    report["lastActivity"] = nullptr;
    return report;
}

ordered_json scan_transcripts_in(const std::optional<fs::path>& home) {
    if (!home) return unavailable_report(NO_HOME, "");
    const fs::path projects = *home / ".claude" / "projects";
    const std::string projects_text = unicode::lossy_utf8(projects.string());
    std::error_code ec;
    if (!fs::is_directory(projects, ec)) return unavailable_report(NO_TRANSCRIPTS, projects_text);

    const rt::WallTime window_start = local_day_start(WINDOW_DAYS_BACK);
    TurnLedger ledger(window_start);
    std::uint64_t files_scanned = 0;
    for (fs::directory_iterator project(projects, ec), end; !ec && project != end; project.increment(ec)) {
        std::error_code list_ec;
        for (fs::directory_iterator entry(project->path(), list_ec); !list_ec && entry != end; entry.increment(list_ec)) {
            const fs::path& file = entry->path();
            if (file.extension() != ".jsonl") continue;
            std::error_code entry_ec;
            if (entry->is_directory(entry_ec)) continue;
            std::error_code time_ec;
            const fs::file_time_type modified = fs::last_write_time(file, time_ec);
            if (!time_ec && std::chrono::file_clock::to_sys(modified) < window_start) continue;
            // Only a regular file is read: a FIFO is not waited on, a link to a device not followed.
            auto opened = file_read::open_regular(file);
            if (!opened) continue;
            ++files_scanned;
            read_transcript(opened->fd, ledger);
        }
    }

    const std::vector<TranscriptTurn>& turns = ledger.turns();
    if (turns.empty()) return unavailable_report(NO_TURNS, projects_text);

    ordered_json report;
    report["available"] = true;
    report["message"] = MEASURED;
    report["source"] = SOURCE;
    report["transcriptDir"] = projects_text;
    report["filesScanned"] = files_scanned;
    report["turnsDeduped"] = ledger.repeats();
    report["buckets"] = ordered_json::array({build_bucket("Today", turns, local_day_start(0)),
                                             build_bucket("Last 7 days", turns, local_day_start(6)),
                                             build_bucket("Last 30 days", turns, window_start)});
    report["models"] = top_rows(turns, [](const TranscriptTurn& t) { return t.model; });
    report["projects"] = top_rows(turns, [](const TranscriptTurn& t) { return project_name(t.working_dir); });
    auto latest = std::ranges::max_element(turns, {}, &TranscriptTurn::time);
    report["lastActivity"] = utc::rfc3339(latest->time);
    return report;
}

ordered_json scan_transcripts() { return scan_transcripts_in(util::home_dir()); }

Result<ordered_json> claude_usage_report(shell::App&, const shell::Args&) {
    auto report = rt::on_blocking_pool([] { return scan_transcripts(); });
    if (!report) return fail(fmt::format("usage scan failed: {}", report.error()));
    return *report;
}

}  // namespace qir::claude_usage
