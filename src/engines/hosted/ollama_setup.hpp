#pragma once
// Making the local engine usable from the interface: installing Ollama when it is missing (only
// an install script whose digest the build pinned), starting its server, choosing a model that
// fits the computer's memory and downloading it, with "ollama-setup-progress" events on the
// way; and the commands that answer the interface's questions about the local engine.
#include "core/result.hpp"
#include "engines/hosted/ollama.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::ollama {

inline constexpr std::string_view SMALL_MODEL = "qwen3.5:4b";  // for 1 to 15 GiB of memory
// The event that tells the interface whether the server runs and the program is installed: once
// at the application's start, and again whenever QIR started the server.
inline constexpr std::string_view STATUS_EVENT = "ollama-status";
inline constexpr std::chrono::seconds START_WAIT{1};
inline constexpr int START_CHECKS = 30;

// Texts of the set-up.
inline constexpr std::string_view INSTALL_BY_HAND =
    "Install Ollama yourself from https://ollama.com/download (on Linux: curl -fsSL https://ollama.com/install.sh | sh), then "
    "try again.";
inline constexpr std::string_view NO_CHECKED_INSTALLER =
    "Ollama isn't installed, and this copy of QIR has no checked install script to run for you. {}";
inline constexpr std::string_view INSTALLER_CHANGED =
    "Nothing was installed: the Ollama install script QIR downloaded is not the one this copy of QIR was built to trust. {}";
inline constexpr std::string_view INSTALLER_UNREACHABLE = "Failed to install Ollama: the install script could not be downloaded ({}). {}";
inline constexpr std::string_view INSTALL_FAILED = "Failed to install Ollama: {}";
inline constexpr std::string_view INSTALL_SCRIPT_FAILED = "Ollama install script failed";
inline constexpr std::string_view START_FAILED = "Failed to start Ollama: {}";
inline constexpr std::string_view NOT_STARTED = "Ollama failed to start within 30 seconds";
inline constexpr std::string_view NO_MODEL_NAME = "Choose a model to download: the model name is empty.";
inline constexpr std::string_view PULL_REQUEST_FAILED = "Pull request failed: {}";
inline constexpr std::string_view PULL_HTTP_FAILED = "Pull failed: HTTP {}";
inline constexpr std::string_view PULL_FAILED = "Pull failed: {}";
inline constexpr std::string_view PULL_STREAM_ERROR = "Stream error: {}";
inline constexpr std::string_view PULL_STOPPED = "The download of {} was stopped.";
inline constexpr std::string_view PULL_UNREADABLE = "Pull failed: Ollama sent a progress line that could not be read: {}";
inline constexpr std::string_view PULL_LINE_TOO_LONG = "Pull failed: Ollama sent a progress line longer than 16 MiB.";
inline constexpr std::string_view PULL_UNFINISHED = "Pull failed: the download ended before Ollama reported success.";
// A download of many gigabytes takes as long as it takes, but the server reports its
// progress every moment (and says what it checks before a long check): a server silent
// for this long has stopped.
inline constexpr std::chrono::seconds PULL_IDLE_LIMIT{300};
inline constexpr std::chrono::hours PULL_TOTAL_LIMIT{12};

// The install script the build trusts: its https address and its SHA-256 (empty: none pinned).
struct InstallScript {
    std::string url;
    std::string sha256;
};
InstallScript build_install_script();

// Whether a model is on the server: a listed name equals it; a name without a tag means its
// ":latest".
bool model_listed(const std::vector<OllamaModelInfo>& listed, std::string_view model);

// Installs Ollama with the pinned script: downloaded, saved to a private file, checked against
// the digest, then run with "sh". Without a digest, or when the script differs, nothing runs and
// the failure says how to install Ollama by hand.
Result<void> install(shell::App& app, const InstallScript& script);
// Sends STATUS_EVENT {"running", "installed"}, in that order; a failure to send is ignored.
void emit_status(shell::App& app, bool running, bool installed);

// Makes sure the server answers: starts "<program> serve" in a session of its own (it runs on
// after QIR exits; QIR reaps it when it ends first), then checks once a second on the process
// clock, up to 30 times. A server it started is announced with STATUS_EVENT.
Result<void> start_server(shell::App& app);
Result<void> start_server_at(shell::App& app, const std::string& base_url, const std::string& program);
// Makes sure the model is on the server, downloading it with progress events when it is not.
// The download succeeds only when the server's last word is "success"; `stop` ends it.
Result<void> pull_model(shell::App& app, const std::string& model, std::stop_token stop = {});
Result<void> pull_model_at(shell::App& app, const std::string& base_url, const std::string& model, std::stop_token stop = {});

// The memory size from the text of /proc/meminfo ("MemTotal: <n> kB"), or none.
std::optional<std::uint64_t> memory_bytes(std::string_view meminfo);
// "qwen3.5:4b" for 1 to 15 whole GiB, else DEFAULT_MODEL (also when the size is unknown).
std::string recommended_model(std::optional<std::uint64_t> bytes);

// Where the whole set-up looks; the command uses the real places.
struct SetupPlaces {
    std::string base_url = std::string(BASE_URL);
    std::string program;  // empty: find_binary()
    std::filesystem::path meminfo = "/proc/meminfo";
    InstallScript script = build_install_script();
};
// Installs when needed, starts the server, pulls the model that fits the memory, then sends
// {"complete", 100, "Ollama ready"}. The setting "ollama_model" is left as it is.
Result<void> setup(shell::App& app, const SetupPlaces& places);

// Front-end commands.
// setup_ollama: null when the whole set-up succeeded.
Result<nlohmann::json> setup_ollama(shell::App& app, const shell::Args& args);
// ollama_start: null when the server runs.
Result<nlohmann::json> ollama_start(shell::App& app, const shell::Args& args);
// ollama_pull_model {model}: null when the model is present.
Result<nlohmann::json> ollama_pull_model(shell::App& app, const shell::Args& args);
// get_ollama_status: {installed, running, models, selected_model}; never fails.
Result<nlohmann::ordered_json> get_ollama_status(shell::App& app, const shell::Args& args);
nlohmann::ordered_json status_at(shell::App& app, const std::string& base_url);
// list_ollama_models: the server's models (empty when it cannot be reached); never fails.
Result<nlohmann::ordered_json> list_ollama_models(shell::App& app, const shell::Args& args);
// set_ollama_model {model}: stores the name as given.
Result<nlohmann::json> set_ollama_model(shell::App& app, const shell::Args& args);

}  // namespace qir::ollama
