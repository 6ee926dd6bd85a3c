#pragma once
// The update policy: the two version facts that outlive a run (the highest release that
// ever passed signature verification, and the minimum version the maker requires), the
// process-wide hold that pauses approvals and connector tools while the running version
// is below that minimum, the semantic versions every update rule compares, and the
// updater's managed state that carries a pending update from check to install.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::app_update {

inline constexpr const char* POLICY_FILE = "update_policy.json";

// A semantic version (Semantic Versioning 2.0.0). `pre` and `build` hold the
// dot-separated identifiers without their "-" / "+", empty when absent.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    // The canonical text: no leading "v", no surrounding white space.
    std::string to_string() const;

    // Precedence of Semantic Versioning 2.0.0, then build metadata as a last resort, so
    // that two versions are equal only when all five parts are identical.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Trims Unicode white space, drops every leading "v", then parses strictly. Fails with
// "\"<text as given>\" is not a version: <what is wrong>".
Result<Version> parse_version(std::string_view text);

// What "update_policy.json" holds; each text as stored (it need not parse).
struct PolicyState {
    std::optional<std::string> highest_seen;
    std::optional<std::string> min_version;
    friend bool operator==(const PolicyState&, const PolicyState&) = default;
};

// The running version: the package version this program was built as.
Version current_version(const shell::App& app);

// "update_policy.json" in the application data folder; none without that folder.
std::optional<std::filesystem::path> policy_path(const shell::App& app);

// A missing, unreadable or malformed file reads as the empty state; never fails.
PolicyState read_policy(const std::filesystem::path& path);

// Writes through "update_policy.json.tmp" beside the target and renames it over the
// target, so readers never see half a file. Fails with the system's description.
Result<void> save_policy(const PolicyState& state, const std::filesystem::path& path);

// The stored minimum when the running version is below it; none when it is absent,
// does not parse, or the running version is not below it.
std::optional<Version> required_minimum(const PolicyState& state, const Version& running);

// {"current_version", "min_version" (as stored, or null), "security_required"}.
nlohmann::json policy_view(const PolicyState& state, const Version& running);

// A process-wide text behind its own lock: writers replace it whole, readers copy it.
class LockedText {
public:
    std::optional<std::string> get() const {
        std::lock_guard guard(m_lock);
        return m_text;
    }
    void set(std::optional<std::string> text) {
        std::lock_guard guard(m_lock);
        m_text = std::move(text);
    }

private:
    mutable std::mutex m_lock;  // guards m_text
    std::optional<std::string> m_text;
};

// Set while a required security update is pending; the services that must pause read it.
// Not persisted: recomputed at start-up and by every update check that ends without error.
extern LockedText UPDATE_HOLD;

// The hold text naming `minimum`.
std::string hold_text(const Version& minimum);

// With a minimum, sets the hold text naming it; with none, clears the hold.
void set_update_hold(const std::optional<Version>& minimum);

// The start-up rule: when the data folder is known, read the policy and set or clear
// the hold for the running version (warning when it is set).
void apply_hold_at_startup(const shell::App& app);

// Command `app_update_policy` (inline, no arguments): the policy view for the running
// version; never fails and never touches the hold.
Result<nlohmann::json> app_update_policy(shell::App& app, const shell::Args& args);

// What the shell's updater reports for the update found by a check.
struct UpdateHandle {
    std::string version;       // as the manifest gives it
    std::string download_url;
    std::string signature;     // the bundle signature text
    std::optional<std::string> notes;
    std::string raw_manifest;  // the manifest's JSON text as fetched
};

struct PendingUpdate {
    UpdateHandle update;
    std::optional<std::string> bundle;  // the verified package bytes, once downloaded
};

// The updater's managed state, registered by the run function and starting empty.
// A download or an install holds the lock for its whole run; a check takes it only to
// store its result. Tasks run on pool threads of their own, so a task that waits here
// holds up no other task.
class UpdaterState {
public:
    class Guard {
    public:
        std::optional<PendingUpdate>& pending() { return m_state->m_pending; }

        // Replaces the pending update, keeping downloaded bytes only for the same release
        // (same version text and bundle signature text).
        void replace(UpdateHandle update);
        // Clearing the pending update drops its bytes with it.
        void clear() { m_state->m_pending.reset(); }

    private:
        friend class UpdaterState;
        explicit Guard(UpdaterState* state) : m_state(state), m_hold(state->m_lock) {}
        UpdaterState* m_state;
        std::unique_lock<std::mutex> m_hold;
    };

    Guard lock() { return Guard(this); }

private:
    std::mutex m_lock;  // guards m_pending
    std::optional<PendingUpdate> m_pending;
};

}  // namespace qir::app_update
