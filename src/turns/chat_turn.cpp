#include "turns/chat_turn.hpp"

#include "core/log.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace qir::chat_turn {
namespace {


struct ActiveTurn {
    std::uint64_t registration = 0;
    TurnKey key;
    TurnKind kind = TurnKind::Hosted;
    std::shared_ptr<std::stop_source> stop;
};

struct WorkEntry {
    std::uint64_t seq = 0;
    std::optional<TurnKey> turn;
    std::string name;
    std::function<void()> stop;
};

struct GatewayEntry {
    std::uint64_t id = 0;
    std::optional<std::string> conversation_id;
};

struct Registry {
    std::mutex lock;  // guards every member below; never held while calling out
    std::vector<ActiveTurn> turns;
    std::vector<WorkEntry> in_flight;
    std::map<TurnKey, rt::SteadyTime> activity;  // latest registration of work per turn
    std::vector<GatewayEntry> gateway_turns;
    std::map<std::string, std::optional<std::string>> gateway_requests;  // action id -> conversation
    std::map<TurnKey, rt::SteadyTime> stopped;  // when the user stopped each turn
    std::uint64_t next_registration = 1;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: tasks may still run at exit
    return *instance;
}

// Work and command-line runs share one counter, so their entries order by start.
std::atomic<std::uint64_t> SEQUENCE{1};

// Old stops go first by age, then, while the set is full, the oldest ones, so that a client
// stopping made-up turn ids cannot grow it without end.
void prune_stopped(Registry& r, rt::SteadyTime now) {
    std::erase_if(r.stopped, [&](const auto& entry) { return now - entry.second >= STOPPED_KEPT; });
    while (r.stopped.size() >= STOPPED_MAX) {
        auto oldest = std::ranges::min_element(r.stopped, {}, [](const auto& entry) { return entry.second; });
        r.stopped.erase(oldest);
    }
}

}  // namespace

std::stop_token current_stop_token() {
    const CurrentTurn* turn = current_turn();
    return turn ? turn->stop : std::stop_token{};
}

Result<TurnScope> TurnScope::enter(std::string conversation_id, std::optional<std::string> turn_id, TurnKind kind) {
    Registry& r = registry();
    auto stop = std::make_shared<std::stop_source>();
    CurrentTurn turn{.key = {std::move(conversation_id), turn_id && !turn_id->empty() ? *turn_id : "unnamed-" + util::uuid_v4()},
                     .kind = kind,
                     .stop = stop->get_token(),
                     .started = rt::clock().steady_now()};
    std::lock_guard guard(r.lock);
    if (r.stopped.contains(turn.key)) return fail(std::string(STOPPED_BEFORE_START));
    std::uint64_t registration = r.next_registration++;
    r.turns.push_back(ActiveTurn{registration, turn.key, kind, std::move(stop)});
    return TurnScope(std::move(turn), registration);
}

TurnScope::TurnScope(TurnScope&& other) noexcept : m_turn(std::move(other.m_turn)), m_registration(std::exchange(other.m_registration, 0)) {}

TurnScope::~TurnScope() {
    if (!m_registration) return;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::erase_if(r.turns, [&](const ActiveTurn& t) { return t.registration == m_registration; });
}

LiveReplyScope::LiveReplyScope(shell::EventHub& events, std::string conversation_id)
    : m_events(events), m_conversation_id(std::move(conversation_id)) {
    m_events.begin_live_reply(m_conversation_id);
}

LiveReplyScope::~LiveReplyScope() {
    m_events.end_live_reply(m_conversation_id);
}

bool is_turn_running(std::string_view conversation_id) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return std::ranges::any_of(r.turns, [&](const ActiveTurn& t) { return t.key.conversation_id == conversation_id; });
}

bool current_turn_stopped(std::string_view origin, rt::SteadyTime since) {
    const CurrentTurn* turn = current_turn();
    if (!turn || turn->key.conversation_id != origin) return false;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.stopped.find(turn->key);
    return it != r.stopped.end() && it->second >= since;
}

InFlight::~InFlight() {
    if (!m_seq) return;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::erase_if(r.in_flight, [&](const WorkEntry& w) { return w.seq == m_seq; });
}

InFlight register_work(std::string name, std::function<void()> stop) {
    std::uint64_t seq = SEQUENCE.fetch_add(1);
    std::optional<TurnKey> turn;
    if (const CurrentTurn* current = current_turn()) turn = current->key;
    auto now = rt::clock().steady_now();
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::erase_if(r.activity, [&](const auto& entry) { return now - entry.second >= ACTIVITY_KEPT; });
    if (turn) r.activity[*turn] = now;
    r.in_flight.push_back(WorkEntry{seq, std::move(turn), std::move(name), std::move(stop)});
    return InFlight(seq);
}

GatewayTurn::~GatewayTurn() {
    if (!m_id) return;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::erase_if(r.gateway_turns, [&](const GatewayEntry& g) { return g.id == m_id; });
}

GatewayTurn register_gateway_turn(std::optional<std::string> conversation_id) {
    std::uint64_t id = SEQUENCE.fetch_add(1);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.gateway_turns.push_back(GatewayEntry{id, std::move(conversation_id)});
    return GatewayTurn(id);
}

std::size_t gateway_turn_count() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return r.gateway_turns.size();
}

std::optional<std::string> gateway_conversation() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (r.gateway_turns.empty()) return std::nullopt;
    const auto& first = r.gateway_turns.front().conversation_id;
    if (!first) return std::nullopt;
    for (const auto& g : r.gateway_turns)
        if (g.conversation_id != first) return std::nullopt;
    return first;
}

void record_gateway_request(std::string action_id, std::optional<std::string> conversation_id) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (r.gateway_requests.size() >= GATEWAY_REQUESTS_MAX) r.gateway_requests.clear();
    r.gateway_requests.insert_or_assign(std::move(action_id), std::move(conversation_id));
}

StopOutcome stop_turn(std::string_view conversation_id, const std::optional<std::string>& turn_id) {
    StopOutcome outcome;
    std::vector<std::shared_ptr<std::stop_source>> to_stop;
    std::vector<std::function<void()>> work_stops;
    auto now = rt::clock().steady_now();
    {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        prune_stopped(r, now);
        bool named = turn_id && !turn_id->empty();
        if (named) r.stopped.insert_or_assign(TurnKey{std::string(conversation_id), *turn_id}, now);
        std::vector<TurnKey> ended;
        for (const ActiveTurn& t : r.turns) {
            if (t.key.conversation_id != conversation_id || (named && t.key.turn_id != *turn_id)) continue;
            r.stopped.insert_or_assign(t.key, now);
            ended.push_back(t.key);
            to_stop.push_back(t.stop);
            outcome.ended_run = true;
            if (t.kind == TurnKind::Cli) outcome.cli = true;
        }
        for (const WorkEntry& w : r.in_flight) {
            if (!w.turn || std::ranges::find(ended, *w.turn) == ended.end()) continue;
            if (w.name == CLI_RUN_WORK) outcome.cli = true;
            if (w.stop) {
                outcome.stopped_tools.push_back(w.name);
                work_stops.push_back(w.stop);
            } else {
                outcome.may_still_finish.push_back(w.name);
            }
        }
    }
    // Outside the lock: stopping a run may kill a process group and wait for it.
    for (auto& source : to_stop) source->request_stop();
    for (auto& stop : work_stops) stop();
    return outcome;
}

std::vector<GatewayRequest> gateway_requests_of(std::string_view conversation_id, const std::vector<std::string>& pending_gateway_ids) {
    std::vector<GatewayRequest> out;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (const std::string& id : pending_gateway_ids) {
        auto it = r.gateway_requests.find(id);
        bool placed = it != r.gateway_requests.end() && it->second;
        if (placed && *it->second != conversation_id) continue;
        out.push_back(GatewayRequest{id, !placed});
    }
    return out;
}

}  // namespace qir::chat_turn
