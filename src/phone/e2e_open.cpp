#include "phone/e2e_open.hpp"

#include "core/unicode.hpp"
#include "phone/e2e_sessions.hpp"
#include "shell/app.hpp"

#include <fmt/core.h>

#include <vector>

namespace qir::e2e {
namespace {

// "<epoch>.<counter>", the key under which an opened job prompt records its job.
std::string prompt_key(std::uint32_t epoch, std::uint64_t counter) { return fmt::format("{}.{}", epoch, counter); }

}  // namespace

bool window_usable(const e2e_sessions::ReplayWindow& window) {
    return window.seen.size() == WINDOW_WORDS && window.high <= MAX_COUNTER;
}

const e2e_sessions::ReplayWindow* replay_window_for(const e2e_sessions::SessionReplay& replay, std::uint32_t epoch, Channel ch) {
    auto it = replay.recv.find(window_key(epoch, ch));
    if (it == replay.recv.end() || !window_usable(it->second)) return nullptr;
    return &it->second;
}

bool replay_window_check(const e2e_sessions::ReplayWindow& window, std::uint64_t c) {
    if (!window_usable(window) || c == 0 || c > MAX_COUNTER) return false;
    if (c > window.high) return true;
    const std::uint64_t d = window.high - c;
    if (d >= WINDOW_BITS) return false;
    return (window.seen[d / 64] >> (d % 64) & 1) == 0;
}

void replay_window_mark(e2e_sessions::ReplayWindow& window, std::uint64_t c) {
    if (!window_usable(window)) window = e2e_sessions::fresh_window();
    if (c <= window.high) {
        const std::uint64_t d = window.high - c;
        if (d < WINDOW_BITS) window.seen[d / 64] |= std::uint64_t{1} << (d % 64);
        return;
    }
    const std::uint64_t s = c - window.high;
    std::vector<std::uint64_t> moved(WINDOW_WORDS, 0);
    if (s < WINDOW_BITS) {
        // Bit i moves to bit i + s: a shift of whole words, then of the bits within them.
        const std::size_t words = s / 64, bits = s % 64;
        for (std::size_t j = words; j < WINDOW_WORDS; ++j) {
            moved[j] = window.seen[j - words] << bits;
            if (bits != 0 && j > words) moved[j] |= window.seen[j - words - 1] >> (64 - bits);
        }
    }
    window.seen = std::move(moved);
    window.high = c;
    window.seen[0] |= 1;
}

// ---- opening ----

std::expected<Opened, OpenError> open_envelope(e2e_sessions::E2eSessions& state, std::string_view wire, Channel expected_channel,
                                               std::string_view expected_type, std::optional<std::string_view> job_id) {
    auto envelope = parse_envelope(wire);
    if (!envelope) return std::unexpected(OpenError::Malformed);
    const std::string sid = envelope->header.sid;
    const std::uint32_t epoch = envelope->header.ep;
    const std::uint64_t counter = envelope->header.ctr;

    auto sessions = e2e_sessions::load_sessions(state);
    if (!sessions) return std::unexpected(OpenError::NoSession);
    auto found = (*sessions)->find(sid);
    if (found == (*sessions)->end()) return std::unexpected(OpenError::NoSession);

    if (envelope->header.dir != Direction::P2D || envelope->header.ch != expected_channel || envelope->header.ty != expected_type)
        return std::unexpected(OpenError::NotAccepted);
    auto key = e2e_sessions::message_key_for_epoch(found->second, sid, epoch, Direction::P2D);
    if (!key) return std::unexpected(OpenError::NotAccepted);

    // An awaited acknowledgement is the one message that may arrive without a window: it
    // is what brings windows back after the replay state was lost.
    const bool awaited_ack =
        expected_type == "e2e.rekey.ack" && expected_channel == Channel::Relay && state.pending_rekeys.contains(sid);

    const bool with_job = job_id && expected_channel == Channel::Job;
    bool reopened = false;
    if (with_job) {
        if (auto replay = state.replay.sessions.find(sid); replay != state.replay.sessions.end()) {
            if (auto prompt = replay->second.prompts.find(prompt_key(epoch, counter)); prompt != replay->second.prompts.end()) {
                if (prompt->second != *job_id) return std::unexpected(OpenError::Replay);
                reopened = true;
            }
        }
    }

    bool windowed = false;
    if (!reopened) {
        const e2e_sessions::ReplayWindow* window = nullptr;
        if (auto replay = state.replay.sessions.find(sid); replay != state.replay.sessions.end())
            window = replay_window_for(replay->second, epoch, expected_channel);
        if (window) {
            if (!replay_window_check(*window, counter)) return std::unexpected(OpenError::Replay);
            windowed = true;
        } else if (!awaited_ack) {
            return std::unexpected(OpenError::Replay);
        }
    }

    auto plaintext = decrypt_envelope(*envelope, *key);
    if (!plaintext) return std::unexpected(OpenError::NotAccepted);
    Opened opened;
    opened.sid = sid;
    opened.plaintext = std::move(*plaintext);

    if (windowed) {
        auto& replay = state.replay.sessions[sid];
        auto& window = replay.recv[window_key(epoch, expected_channel)];
        replay_window_mark(window, counter);
        if (with_job) replay.prompts[prompt_key(epoch, counter)] = std::string(*job_id);
        // The counter stays marked in memory either way; an unrecorded acceptance is not
        // delivered, so a restart can never accept the same message twice.
        if (!e2e_sessions::save_replay_state(state.replay, state.path)) return std::unexpected(OpenError::Replay);
    }
    return opened;
}

std::optional<std::string> open_job_field(shell::App& app, std::string_view wire, Direction dir, std::string_view expected_type,
                                          std::optional<std::string_view> expected_ref) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return std::nullopt;
    auto held = state->lock();
    auto envelope = parse_envelope(wire);
    if (!envelope) return std::nullopt;
    const auto& h = envelope->header;
    if (h.dir != dir || h.ch != Channel::Job || h.ty != expected_type) return std::nullopt;
    if (expected_ref && h.ref != *expected_ref) return std::nullopt;
    auto sessions = e2e_sessions::load_sessions(*held);
    if (!sessions) return std::nullopt;
    auto found = (*sessions)->find(h.sid);
    if (found == (*sessions)->end()) return std::nullopt;
    auto key = e2e_sessions::message_key_for_epoch(found->second, h.sid, h.ep, dir);
    if (!key) return std::nullopt;
    auto plaintext = decrypt_envelope(*envelope, *key);
    if (!plaintext) return std::nullopt;
    std::string text = unicode::lossy_utf8(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    phone_crypto::wipe(*plaintext);
    return text;
}

}  // namespace qir::e2e
