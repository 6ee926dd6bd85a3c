// The snapshot record, its two stored forms and the loop that takes one a minute.
#include "desktop/rewind.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/phone_crypto.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "desktop/platform.hpp"
#include "desktop/screen_awareness.hpp"
#include "packs/skills.hpp"
#include "packs/skills_author.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "tools/approval_gate.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

namespace qir::rewind {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* RW_LOG = "qir_desktop_lib::rewind";
constexpr const char* RW_STARTING = "[rewind] starting workspace rewind engine";
constexpr const char* RW_CREATED_EVENT = "rewind-snapshot-created";
constexpr std::size_t RW_CLIPBOARD_HASH_DIGITS = 16;
// A reading at or below this is not worth remembering as the user's state.
constexpr double RW_COGNITIVE_ABOVE = 0.4;

std::atomic<decltype(Sources::background_tasks)> RW_TASKS{nullptr};
std::atomic<decltype(Sources::cognitive_reading)> RW_COGNITIVE{nullptr};

ordered rw_optional(const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); }

// Every field but id and timestamp, in declared order.
ordered rw_content(const WorkspaceSnapshot& s) {
    ordered out;
    out["active_conversation_id"] = rw_optional(s.active_conversation_id);
    out["active_conversation_title"] = rw_optional(s.active_conversation_title);
    out["last_message_preview"] = rw_optional(s.last_message_preview);
    out["pending_approvals"] = ordered::array();
    for (const ApprovalSummary& a : s.pending_approvals) out["pending_approvals"].push_back(ordered{{"id", a.id}, {"tool_name", a.tool_name}});
    out["active_skill_packs"] = s.active_skill_packs;
    out["background_tasks"] = ordered::array();
    for (const TaskSummary& t : s.background_tasks)
        out["background_tasks"].push_back(ordered{{"id", t.id}, {"title", t.title}, {"status", t.status}, {"progress", t.progress}});
    out["clipboard_hash"] = s.clipboard_hash;
    out["active_app"] = s.active_app;
    out["window_title"] = s.window_title;
    out["cognitive_state"] = rw_optional(s.cognitive_state);
    return out;
}

template <class Json>
std::string rw_compact(const Json& value) {
    // A window title is whatever the application set: bytes that are not UTF-8 are shown as U+FFFD.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool rw_any_object(std::span<const json_strict::Level>) { return true; }

Result<std::vector<std::string>> rw_texts(const json& list, std::string_view name) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}[{}]`", list[i].type_name(), name, i));
        out.push_back(list[i].get<std::string>());
    }
    return out;
}

Result<std::vector<ApprovalSummary>> rw_approvals(const json& list) {
    std::vector<ApprovalSummary> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = TRY(json_member::Record::of(list[i], fmt::format("pending_approvals[{}]", i)));
        out.push_back({TRY(entry.text("id")), TRY(entry.text("tool_name"))});
    }
    return out;
}

Result<std::vector<TaskSummary>> rw_tasks(const json& list) {
    std::vector<TaskSummary> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = TRY(json_member::Record::of(list[i], fmt::format("background_tasks[{}]", i)));
        TaskSummary task{TRY(entry.text("id")), TRY(entry.text("title")), TRY(entry.text("status")), 0};
        const json* progress = TRY(entry.required("progress"));
        if (!progress->is_number_unsigned() || progress->get<std::uint64_t>() > 255)
            return entry.wrong("progress", *progress, "an integer from 0 to 255");
        task.progress = static_cast<std::uint8_t>(progress->get<std::uint64_t>());
        out.push_back(std::move(task));
    }
    return out;
}

std::vector<std::string> rw_task_keys(const std::vector<TaskSummary>& tasks) {
    std::vector<std::string> keys;
    for (const TaskSummary& t : tasks) keys.push_back(t.id + ":" + t.status);
    return keys;
}

std::vector<std::string> rw_approval_ids(const std::vector<ApprovalSummary>& approvals) {
    std::vector<std::string> ids;
    for (const ApprovalSummary& a : approvals) ids.push_back(a.id);
    return ids;
}

std::optional<std::string> rw_setting_text(shell::App& app, const char* key) { return settings::get_string(app, key); }

void rw_store(shell::App& app, const WorkspaceSnapshot& s, bool full, const std::string& data) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn,
                                       "INSERT INTO rewind_snapshots (id, timestamp, snapshot_type, data_json, cognitive_state, day_date) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return;
    // A row that cannot be written (a full disk) is only missing: the snapshot is still kept
    // in memory and announced.
    if (!stmt->bind_text(1, s.id) || !stmt->bind_text(2, s.timestamp) || !stmt->bind_text(3, full ? "full" : "delta") ||
        !stmt->bind_text(4, data) || !(s.cognitive_state ? stmt->bind_text(5, *s.cognitive_state) : stmt->bind_null(5)) ||
        !stmt->bind_text(6, s.timestamp.substr(0, 10)))
        return;
    (void)stmt->step();  // a row that cannot be written is only missing, as above
}

}  // namespace

std::string complete_json(const WorkspaceSnapshot& s) {
    ordered out;
    out["id"] = s.id;
    out["timestamp"] = s.timestamp;
    const ordered content = rw_content(s);
    for (const auto& [key, value] : content.items()) out[key] = value;
    return rw_compact(out);
}

Result<WorkspaceSnapshot> read_complete(std::string_view text) {
    json value = TRY(json_member::parse_strict(text, rw_any_object));
    auto record = TRY(json_member::Record::of(value));
    WorkspaceSnapshot s;
    s.id = TRY(record.text("id"));
    s.timestamp = TRY(record.text("timestamp"));
    s.active_conversation_id = TRY(record.optional_text("active_conversation_id"));
    s.active_conversation_title = TRY(record.optional_text("active_conversation_title"));
    s.last_message_preview = TRY(record.optional_text("last_message_preview"));
    s.pending_approvals = TRY(rw_approvals(*TRY(record.array("pending_approvals"))));
    s.active_skill_packs = TRY(rw_texts(*TRY(record.array("active_skill_packs")), "active_skill_packs"));
    s.background_tasks = TRY(rw_tasks(*TRY(record.array("background_tasks"))));
    s.clipboard_hash = TRY(record.text("clipboard_hash"));
    s.active_app = TRY(record.text("active_app"));
    s.window_title = TRY(record.text("window_title"));
    s.cognitive_state = TRY(record.optional_text("cognitive_state"));
    return s;
}

std::string delta_json(const WorkspaceSnapshot& before, const WorkspaceSnapshot& now) {
    json delta = json::object();  // sorted: the keys in ascending byte order
    auto text = [&](const char* key, const std::string& a, const std::string& b) {
        if (a != b) delta[key] = b;
    };
    auto optional = [&](const char* key, const std::optional<std::string>& a, const std::optional<std::string>& b) {
        if (a != b) delta[key] = b ? json(*b) : json(nullptr);
    };
    text("active_app", before.active_app, now.active_app);
    text("window_title", before.window_title, now.window_title);
    text("clipboard_hash", before.clipboard_hash, now.clipboard_hash);
    optional("active_conversation_id", before.active_conversation_id, now.active_conversation_id);
    optional("active_conversation_title", before.active_conversation_title, now.active_conversation_title);
    optional("last_message_preview", before.last_message_preview, now.last_message_preview);
    optional("cognitive_state", before.cognitive_state, now.cognitive_state);
    if (rw_task_keys(before.background_tasks) != rw_task_keys(now.background_tasks)) {
        json tasks = json::array();
        for (const TaskSummary& t : now.background_tasks) tasks.push_back({{"id", t.id}, {"progress", t.progress}, {"status", t.status}, {"title", t.title}});
        delta["background_tasks"] = std::move(tasks);
    }
    if (rw_approval_ids(before.pending_approvals) != rw_approval_ids(now.pending_approvals)) {
        json approvals = json::array();
        for (const ApprovalSummary& a : now.pending_approvals) approvals.push_back({{"id", a.id}, {"tool_name", a.tool_name}});
        delta["pending_approvals"] = std::move(approvals);
    }
    return rw_compact(delta);
}

Result<void> apply_delta(WorkspaceSnapshot& s, std::string_view delta) {
    json value = json::parse(delta, nullptr, false);
    if (!value.is_object()) return {};
    auto text = [&](const char* key, std::string& field) {
        if (auto it = value.find(key); it != value.end() && it->is_string()) field = it->get<std::string>();
    };
    auto optional = [&](const char* key, std::optional<std::string>& field) {
        auto it = value.find(key);
        if (it == value.end()) return;
        if (it->is_string()) field = it->get<std::string>();
        else if (it->is_null()) field.reset();
    };
    text("active_app", s.active_app);
    text("window_title", s.window_title);
    text("clipboard_hash", s.clipboard_hash);
    optional("active_conversation_id", s.active_conversation_id);
    optional("active_conversation_title", s.active_conversation_title);
    optional("last_message_preview", s.last_message_preview);
    optional("cognitive_state", s.cognitive_state);
    if (auto it = value.find("background_tasks"); it != value.end() && it->is_array()) s.background_tasks = TRY(rw_tasks(*it));
    if (auto it = value.find("pending_approvals"); it != value.end() && it->is_array()) s.pending_approvals = TRY(rw_approvals(*it));
    return {};
}

std::string content_fingerprint(const WorkspaceSnapshot& s) { return util::sha256_hex(rw_compact(rw_content(s))); }

RewindState::RewindState() : clipboard_key_drawn(phone_crypto::random_bytes(clipboard_key)) {}

std::shared_ptr<RewindState> rewind_state(shell::App& app) { return app.state().try_get<RewindState>(); }

std::string clipboard_hash(const RewindState& state, std::string_view head, std::uint64_t length) {
    // Without a key of this launch no fingerprint is made: an unkeyed one could be reversed.
    if (length == 0 || !state.clipboard_key_drawn) return {};
    // The length goes first, in eight bytes, so that no head can pass for another's length.
    std::string message(8, '\0');
    for (int i = 0; i < 8; ++i) message[i] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
    message.append(head);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), state.clipboard_key.data(), static_cast<int>(state.clipboard_key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size))
        return {};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size && out.size() < RW_CLIPBOARD_HASH_DIGITS; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xf];
    }
    return out;
}

void set_sources(Sources sources) {
    RW_TASKS.store(sources.background_tasks);
    RW_COGNITIVE.store(sources.cognitive_reading);
}

WorkspaceSnapshot gather_snapshot(shell::App& app) {
    const Sources sources{RW_TASKS.load(), RW_COGNITIVE.load()};
    WorkspaceSnapshot s;
    if (auto queue = approval_gate::approval_queue_state(app))
        approval_gate::with_pending(*queue, [&](const auto& pending) {
            for (const auto& [id, approval] : pending) s.pending_approvals.push_back({approval.id, approval.tool_name});
        });
    if (sources.background_tasks) s.background_tasks = sources.background_tasks(app);
    if (auto packs = skills::loaded_pack_ids(app)) s.active_skill_packs = std::move(*packs);

    const std::vector<screen_awareness::ScreenContext> seen = screen_awareness::recent_contexts(app);
    if (!seen.empty()) {
        s.active_app = seen.back().app_name;
        s.window_title = seen.back().window_title;
    } else {
        platform::AppWindow front = platform::frontmost_app_window();
        s.active_app = front.name.empty() ? "unknown" : front.name;
        s.window_title = front.name.empty() ? "" : front.title;
    }

    if (sources.cognitive_reading)
        if (auto reading = sources.cognitive_reading(app); reading && reading->confidence > RW_COGNITIVE_ABOVE) s.cognitive_state = reading->state;
    if (auto state = rewind_state(app))
        if (auto clipboard = platform::clipboard_head(CLIPBOARD_HASHED_BYTES, CLIPBOARD_TICK_LIMIT))
            s.clipboard_hash = clipboard_hash(*state, clipboard->text, clipboard->bytes);

    s.active_conversation_id = rw_setting_text(app, "active_conversation_id");
    s.active_conversation_title = rw_setting_text(app, "active_conversation_title");
    if (auto preview = rw_setting_text(app, "last_message_preview")) s.last_message_preview = std::string(unicode::first_chars(*preview, PREVIEW_CHARS));
    s.id = util::uuid_v4();
    s.timestamp = rt::now_text();
    return s;
}

bool take_snapshot(shell::App& app) {
    if (auto flag = settings::get_string(app, "rewind_enabled"); flag && *flag != "true") return false;
    auto state = rewind_state(app);
    if (!state) return false;
    WorkspaceSnapshot snapshot = gather_snapshot(app);
    const std::string fingerprint = content_fingerprint(snapshot);
    if (*state->last_fingerprint.lock() == fingerprint) return false;

    auto counter = state->counter.lock();
    ++*counter;
    const bool full = *counter % KEYFRAME_EVERY == 0;
    std::string data;
    if (full) {
        data = complete_json(snapshot);
    } else {
        auto recent = state->recent.lock();
        // The first snapshot after a start has nothing to differ from: it is stored complete.
        data = recent->empty() ? complete_json(snapshot) : delta_json(recent->back(), snapshot);
    }
    rw_store(app, snapshot, full, data);
    {
        auto recent = state->recent.lock();
        recent->push_back(snapshot);
        while (recent->size() > RECENT_KEPT) recent->pop_front();
    }
    *state->last_fingerprint.lock() = fingerprint;
    ordered created;
    created["id"] = snapshot.id;
    created["timestamp"] = snapshot.timestamp;
    app.events().emit_ordered(RW_CREATED_EVENT, created);
    return true;
}

rt::Timer spawn_rewind_loop(shell::App& app) {
    auto announced = std::make_shared<std::atomic<bool>>(false);
    return spawn_rewind_loop(app, [announced](shell::App& app) {
        if (!announced->exchange(true)) log::info(RW_LOG, RW_STARTING);
        (void)take_snapshot(app);  // whether this tick stored one matters to the tests only
    });
}

rt::Timer spawn_rewind_loop(shell::App& app, shell::Pass<> pass) {
    auto next_tick = std::make_shared<rt::SteadyTime>(rt::clock().steady_now() + REWIND_FIRST_DELAY);
    return shell::run_loop(app, REWIND_FIRST_DELAY, [pass = std::move(pass), next_tick](shell::App& app) -> rt::Duration {
        pass(app);
        // The grid stays where it was: a tick that ran long is followed at once by the ones
        // that fell due meanwhile.
        *next_tick += REWIND_PERIOD;
        const auto now = rt::clock().steady_now();
        if (*next_tick <= now) return rt::Duration::zero();
        return std::chrono::duration_cast<rt::Duration>(*next_tick - now);
    });
}

}  // namespace qir::rewind
