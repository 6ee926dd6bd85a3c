#pragma once
// The relay's keys kept current: the legacy relay's key fetched from the account service while
// that relay may still be used (and forgotten once it may not), and the re-keys of the
// end-to-end sessions that are due.
#include <chrono>
#include <cstddef>
#include <string>

namespace qir::shell {
class App;
}

namespace qir::relay {

// Fetches the legacy relay key (15 s at most) while that relay may be used; empties both key
// slots once it may not, or after the server retired the key (HTTP 410, for the process).
void fetch_legacy_key(shell::App& app, const std::string& token);
inline constexpr std::chrono::seconds KEY_FETCH_TIME_LIMIT{15};
// The key endpoint answers one small JSON object; a longer reply is not read.
inline constexpr std::size_t KEY_REPLY_MAX_BYTES = 64 * 1024;
// Records that the legacy relay is over once a session exists, and starts (and sends) a
// re-key of every session that is due.
void maintain_sessions(shell::App& app);

}  // namespace qir::relay
