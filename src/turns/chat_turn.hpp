#pragma once
// The chat turn registry: the turns running now, the work in flight under each (tool calls,
// command-line runs), the turns the user stopped, and the command-line gateway's view of
// which conversation it serves. One process-wide record behind one blocking mutex that is
// never held while waiting for anything else.
//
// A chat command runs its turn inside a turn scope (run_turn): the scope refuses a turn the
// user already stopped, registers it, makes it the task's current turn (a task-local value
// that tasks spawned from it inherit) and hands the body a stop token. Stopping the turn
// requests that token; the body and every hosted request made under it end promptly.
#include "core/result.hpp"
#include "rt/runtime.hpp"
#include "rt/task_local.hpp"

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qir::shell {
class App;
class Args;
class EventHub;
}  // namespace qir::shell

namespace qir::chat_turn {

// The answer to a turn whose id was stopped before the turn began.
inline constexpr std::string_view STOPPED_BEFORE_START = "This turn was stopped before it started.";
// Stopped turns are remembered this long, so that a late start of one is still refused.
inline constexpr std::chrono::hours STOPPED_KEPT{6};
// At most this many stopped turns are remembered; the oldest stops are forgotten first.
inline constexpr std::size_t STOPPED_MAX = 1024;
// Activity older than this is forgotten when new work registers.
inline constexpr std::chrono::seconds ACTIVITY_KEPT{21600};
// The gateway request map is emptied completely when it reaches this size.
inline constexpr std::size_t GATEWAY_REQUESTS_MAX = 256;

enum class TurnKind { Hosted, Local, Cli, Council, DraftReview };

// A turn is named by its conversation and its turn id; a turn started without an id gets
// a fresh one, so that it can still be told apart.
struct TurnKey {
    std::string conversation_id;
    std::string turn_id;
    auto operator<=>(const TurnKey&) const = default;
};

// What the task of a running turn sees.
struct CurrentTurn {
    TurnKey key;
    TurnKind kind = TurnKind::Hosted;
    std::stop_token stop;
    rt::SteadyTime started{};
};

struct CurrentTurnTag;
inline constexpr rt::TaskLocal<CurrentTurnTag, CurrentTurn> CURRENT_TURN;

// The current task's turn, or null outside a turn.
inline const CurrentTurn* current_turn() { return CURRENT_TURN.get(); }
// The current turn's stop token; a token that is never stopped outside a turn.
std::stop_token current_stop_token();

// A registered turn; leaving the scope (destroying it) unregisters the turn.
class TurnScope {
public:
    // Fails with STOPPED_BEFORE_START when the turn was stopped before it began.
    static Result<TurnScope> enter(std::string conversation_id, std::optional<std::string> turn_id, TurnKind kind);

    TurnScope(TurnScope&& other) noexcept;
    TurnScope& operator=(TurnScope&&) = delete;
    TurnScope(const TurnScope&) = delete;
    ~TurnScope();

    const CurrentTurn& turn() const { return m_turn; }

private:
    TurnScope(CurrentTurn turn, std::uint64_t registration) : m_turn(std::move(turn)), m_registration(registration) {}
    CurrentTurn m_turn;
    std::uint64_t m_registration = 0;  // 0 once moved from
};

// Runs `body(stop_token)` as the given turn. `body` answers a Result; a turn stopped before
// it began never runs it.
template <class F>
auto run_turn(std::string conversation_id, std::optional<std::string> turn_id, TurnKind kind, F&& body)
    -> std::invoke_result_t<F, std::stop_token> {
    auto scope = TurnScope::enter(std::move(conversation_id), std::move(turn_id), kind);
    if (!scope) return fail(scope.error());
    const CurrentTurn& turn = scope->turn();
    return CURRENT_TURN.scope(turn, [&] { return std::forward<F>(body)(turn.stop); });
}

// The event hub keeps a chat turn's reply text for a page that reconnects while the turn
// runs: from no text when it begins, dropped when it ends, however it ends.
class LiveReplyScope {
public:
    LiveReplyScope(shell::EventHub& events, std::string conversation_id);
    LiveReplyScope(const LiveReplyScope&) = delete;
    LiveReplyScope& operator=(const LiveReplyScope&) = delete;
    ~LiveReplyScope();

private:
    shell::EventHub& m_events;
    std::string m_conversation_id;
};

// run_turn for a turn whose reply streams to the page.
template <class F>
auto run_streaming_turn(shell::EventHub& events, std::string conversation_id, std::optional<std::string> turn_id, TurnKind kind, F&& body)
    -> std::invoke_result_t<F, std::stop_token> {
    LiveReplyScope reply(events, conversation_id);
    return run_turn(std::move(conversation_id), std::move(turn_id), kind, std::forward<F>(body));
}

// True while a turn of the conversation is registered.
bool is_turn_running(std::string_view conversation_id);

// True when the current task's turn belongs to `origin` and the user stopped it at or after
// `since`; false outside a turn.
bool current_turn_stopped(std::string_view origin, rt::SteadyTime since);

// ---- work in flight under a turn ----

// One piece of work registered under the current turn; destroying it unregisters it.
class InFlight {
public:
    InFlight() = default;
    InFlight(InFlight&& other) noexcept : m_seq(std::exchange(other.m_seq, 0)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight();
    std::uint64_t seq() const { return m_seq; }

private:
    friend InFlight register_work(std::string name, std::function<void()> stop);
    explicit InFlight(std::uint64_t seq) : m_seq(seq) {}
    std::uint64_t m_seq = 0;
};

// Registers work (a tool call, a command-line run) under the current turn, numbered from
// the process-wide sequence. `stop` ends the work when the turn is stopped; work without
// one (an MCP call that cannot be interrupted cleanly) is reported as "may still finish".
InFlight register_work(std::string name, std::function<void()> stop = {});
// The name a command-line engine's run registers under: a stopped turn with one counts as a
// command-line turn (a council's members are), whatever its kind.
inline constexpr std::string_view CLI_RUN_WORK = "command-line engine";

// ---- the command-line gateway ----

// A command-line engine turn that the local gateway serves; destroying it unregisters it.
class GatewayTurn {
public:
    GatewayTurn(GatewayTurn&& other) noexcept : m_id(std::exchange(other.m_id, 0)) {}
    GatewayTurn& operator=(GatewayTurn&&) = delete;
    ~GatewayTurn();

private:
    friend GatewayTurn register_gateway_turn(std::optional<std::string> conversation_id);
    explicit GatewayTurn(std::uint64_t id) : m_id(id) {}
    std::uint64_t m_id = 0;
};
GatewayTurn register_gateway_turn(std::optional<std::string> conversation_id);

// The command-line engine turns the gateway serves now.
std::size_t gateway_turn_count();
// The conversation a gateway request belongs to: the one every active gateway turn names,
// or none (no turn, a turn without a conversation, or two conversations).
std::optional<std::string> gateway_conversation();
// Records a gateway request's conversation (emptying the map first when it is full).
void record_gateway_request(std::string action_id, std::optional<std::string> conversation_id);

// ---- stopping ----

struct StopOutcome {
    bool ended_run = false;  // a running turn was ended
    bool cli = false;        // one of them was a command-line engine turn
    std::vector<std::string> stopped_tools;
    std::vector<std::string> may_still_finish;
};
// Stops the conversation's turn `turn_id` (every running turn of it without an id) and the
// work under it, and remembers the turn as stopped, also when it has not started yet.
StopOutcome stop_turn(std::string_view conversation_id, const std::optional<std::string>& turn_id);

// Which pending gateway requests a stopped command-line turn withdraws: those that the gateway
// request map does not give to another conversation. `unplaced` marks one that could not be
// told to belong to this conversation (absent from the map or mapped to none).
struct GatewayRequest {
    std::string id;
    bool unplaced = false;
};
std::vector<GatewayRequest> gateway_requests_of(std::string_view conversation_id, const std::vector<std::string>& pending_gateway_ids);

}  // namespace qir::chat_turn
