#pragma once
// Device-owner authentication: the owner proves who they are at the native prompt (the
// shim library beside the executable shows it), and sensitive commands then carry a
// one-time token bound to a scope instead of prompting themselves.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::local_auth {

inline constexpr std::string_view LOG = "qir_desktop_lib::local_auth";
// The shim's file name; the application loads it from its own folder and nowhere else.
inline constexpr const char* SHIM_FILE = "libqir_local_auth.so";
// How long the prompt waits for the owner.
inline constexpr std::int32_t PROMPT_TIMEOUT_SECONDS = 60;
// A token is refused once this many whole seconds have passed since it was issued.
inline constexpr std::chrono::seconds TOKEN_LIFETIME{120};

inline constexpr const char* INVALID_REASON = "Invalid reason text";
inline constexpr const char* AUTH_FAILED = "Authentication failed";
inline constexpr const char* TASK_FAILED = "Authentication task failed: {}";
inline constexpr const char* SHIM_UNAVAILABLE = "Device-owner authentication is unavailable: {}";

// The check asks for the user's own password (the shim's dialog), whatever else the
// machine offers, so the method is always the password one.
inline constexpr const char* METHOD_PASSWORD = "password";
inline constexpr const char* METHOD_NONE = "none";
inline constexpr const char* LABEL_PASSWORD = "Confirm with your password";

// At most one owner prompt of the application is open at a time: every owner-confirmed
// change holds this from just before its prompt until its confirmed write has ended.
// Waiters are served in the order they arrived. Lockable, so std::unique_lock serves;
// it may be released from another thread than the one that took it.
class OwnerPromptLock {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex m_lock;  // guards m_next and m_serving
    std::condition_variable m_turn;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
};
extern OwnerPromptLock OWNER_PROMPT_LOCK;

// Tests only: makes the library at `path` the shim for every later call, in place of the
// one beside the executable. The application never calls it.
Result<void> load_shim(const std::filesystem::path& path);

// Shows the native prompt with `reason` and blocks the calling thread until the owner
// answers, cancels or the prompt times out (PROMPT_TIMEOUT_SECONDS).
Result<void> verify_native(std::string_view reason);
// The owner prompt for callers on the task pool: runs verify_native on the pool for
// blocking work and waits for it. Callers that must not overlap their prompts take
// OWNER_PROMPT_LOCK around it.
Result<void> authenticate(std::string_view reason);
// True when the pair was issued and is still alive; it is then spent, so it succeeds once.
bool consume_auth_token(std::string_view scope, std::string_view token);

// Inline, no arguments: {available, method, label}.
Result<nlohmann::ordered_json> local_auth_available(shell::App& app, const shell::Args& args);
// Task, `reason` and `tool`: the token (a text) once the owner authenticated.
Result<nlohmann::json> local_auth_verify(shell::App& app, const shell::Args& args);

}  // namespace qir::local_auth
