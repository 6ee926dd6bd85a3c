#pragma once
// Opening an inbound envelope against the stored sessions, with every acceptance check: the
// session, the direction, channel and type, the epoch's key, and the replay window of the
// channel (kept per session and epoch in the replay file).
#include "core/phone_crypto.hpp"
#include "phone/e2e.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::e2e_sessions {
struct ReplayWindow;
struct SessionReplay;
struct E2eSessions;
struct E2eReplayState;
}  // namespace qir::e2e_sessions

namespace qir::e2e {

// ---- replay windows ----

// Sixteen words and a high below 2^53.
bool window_usable(const e2e_sessions::ReplayWindow& window);
// The usable window stored under that key, or nothing.
const e2e_sessions::ReplayWindow* replay_window_for(const e2e_sessions::SessionReplay& replay, std::uint32_t epoch, Channel ch);
// True when counter `c` may be accepted.
bool replay_window_check(const e2e_sessions::ReplayWindow& window, std::uint64_t c);
// Records an accepted counter; an unusable window is first reset to a fresh one.
void replay_window_mark(e2e_sessions::ReplayWindow& window, std::uint64_t c);

// ---- opening ----

// Why an inbound envelope was not accepted; the numbers are part of what callers log.
enum class OpenError : std::uint8_t { NoSession = 0, NotAccepted = 1, Malformed = 2, Replay = 3 };

// An accepted message; the plaintext is wiped when the record goes.
struct Opened {
    std::string sid;
    phone_crypto::Bytes plaintext;
    Opened() = default;
    Opened(Opened&&) = default;
    Opened& operator=(Opened&&) = default;
    ~Opened() { phone_crypto::wipe(plaintext); }
};

// Opens a phone's envelope with every check: the caller holds the state's lock. A job id
// (channel "job") ties a prompt to its job: the same prompt opens again for that job only.
std::expected<Opened, OpenError> open_envelope(e2e_sessions::E2eSessions& state, std::string_view wire, Channel expected_channel,
                                               std::string_view expected_type, std::optional<std::string_view> job_id);

// Opens a sealed job field for display (no replay window is read or changed); takes the
// state's lock itself. Invalid UTF-8 in the plaintext becomes U+FFFD.
std::optional<std::string> open_job_field(shell::App& app, std::string_view wire, Direction dir, std::string_view expected_type,
                                          std::optional<std::string_view> expected_ref);

}  // namespace qir::e2e
