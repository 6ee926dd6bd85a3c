#include "engines/hosted/ollama_setup.hpp"

#include "core/file_read.hpp"
#include "core/json_member.hpp"
#include "core/json_strict.hpp"
#include "core/limited_run.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/hosted/http_stream.hpp"
#include "engines/hosted/stream_readers.hpp"
#include "protection/guarded_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/checked_script.hpp"
#include "shell/http_exchange.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"

#include <engine_settings.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::ollama {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint64_t GIB = 1ull << 30;
constexpr std::uint64_t SMALL_MODEL_MAX_GIB = 15;
// The install script downloads the whole engine: no limit of its own, as the Part's install
// command has none; this only keeps a wedged script from holding the command for ever.
constexpr auto INSTALL_LIMIT = std::chrono::hours(6);

void progress(shell::App& app, std::string_view step, std::uint64_t percent, std::string_view label) {
    ordered_json payload;
    payload["step"] = step;
    payload["progress"] = percent;
    payload["label"] = label;
    app.emit("ollama-setup-progress", payload);
}

// Reaps a server that ends while QIR still runs; one that outlives QIR is reparented.
void reap_when_it_ends(pid_t pid) {
    rt::spawn_thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    });
}

// Starts "<program> serve" in a session of its own with its output discarded.
Result<void> spawn_server(const std::string& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The server starts with no signal held back, whatever this thread holds (SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    std::string name = program;
    std::string serve = "serve";
    std::vector<char*> argv{name.data(), serve.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(fmt::format(fmt::runtime(START_FAILED), util::os_error_text(rc)));
    reap_when_it_ends(pid);
    return {};
}

// completed × 100 / total without overflow, never above 100; 0 without a total.
std::uint64_t percent_of(std::uint64_t completed, std::uint64_t total) {
    if (total == 0) return 0;
    unsigned __int128 share = static_cast<unsigned __int128>(completed) * 100 / total;
    return share > 100 ? 100 : static_cast<std::uint64_t>(share);
}

std::uint64_t unsigned_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

void emit_status(shell::App& app, bool running, bool installed) {
    // A record with fixed members: "running" comes first, so the members are not sorted.
    ordered_json payload{{"running", running}, {"installed", installed}};
    app.events().emit_raw(shell::Event{std::string(STATUS_EVENT), payload.dump()});
}

InstallScript build_install_script() {
    return InstallScript{std::string(build_settings::OLLAMA_INSTALL_URL), std::string(build_settings::OLLAMA_INSTALL_SHA256)};
}

bool model_listed(const std::vector<OllamaModelInfo>& listed, std::string_view model) {
    std::string wanted(model);
    std::size_t last_part = wanted.rfind('/');
    if (wanted.find(':', last_part == std::string::npos ? 0 : last_part) == std::string::npos) wanted += ":latest";
    return std::ranges::any_of(listed, [&](const OllamaModelInfo& m) { return m.name == model || m.name == wanted; });
}

Result<void> install(shell::App& app, const InstallScript& script) {
    using Kind = shell::checked_script::Failure::Kind;
    auto ran = shell::checked_script::download_and_run(app.paths().data_dir, {script.url, script.sha256}, "sh", "ollama-install-", INSTALL_LIMIT,
                                                       [&] { progress(app, "installing", 0, "Installing Ollama..."); });
    if (!ran) {
        switch (ran.error().kind) {
            case Kind::NotPinned:
                log::warn(LOG_TARGET, "[ollama] not installing: this build pins no install script");
                return fail(fmt::format(fmt::runtime(NO_CHECKED_INSTALLER), INSTALL_BY_HAND));
            case Kind::Unreachable: return fail(fmt::format(fmt::runtime(INSTALLER_UNREACHABLE), ran.error().detail, INSTALL_BY_HAND));
            case Kind::Changed:
                log::warn(LOG_TARGET, "[ollama] the install script from {} does not match the pinned digest; nothing was run", script.url);
                return fail(fmt::format(fmt::runtime(INSTALLER_CHANGED), INSTALL_BY_HAND));
            case Kind::Local: return fail(fmt::format(fmt::runtime(INSTALL_FAILED), ran.error().detail));
        }
    }
    if (!ran->success) return fail(std::string(INSTALL_SCRIPT_FAILED));
    progress(app, "installing", 100, "Ollama installed");
    log::info(LOG_TARGET, "[ollama] installed successfully");
    return {};
}

Result<void> start_server(shell::App& app) { return start_server_at(app, std::string(BASE_URL), find_binary()); }

Result<void> start_server_at(shell::App& app, const std::string& base_url, const std::string& program) {
    if (is_running_at(base_url)) return {};
    progress(app, "starting", 0, "Starting Ollama...");
    log::info(LOG_TARGET, "[ollama] starting with binary: {}", program);
    TRY_VOID(spawn_server(program));
    for (int attempt = 1; attempt <= START_CHECKS; ++attempt) {
        (void)rt::sleep_for(START_WAIT);  // no stop token: it always waits the whole second
        if (is_running_at(base_url)) {
            progress(app, "starting", 100, "Ollama running");
            log::info(LOG_TARGET, "[ollama] started after {}s", attempt);
            // The interface shows the engine running now, not at its next read of the status.
            emit_status(app, true, is_installed());
            return {};
        }
    }
    return fail(std::string(NOT_STARTED));
}

Result<void> pull_model(shell::App& app, const std::string& model, std::stop_token stop) {
    return pull_model_at(app, std::string(BASE_URL), model, std::move(stop));
}

Result<void> pull_model_at(shell::App& app, const std::string& base_url, const std::string& model, std::stop_token stop) {
    if (unicode::trim_white_space(model).empty()) return fail(std::string(NO_MODEL_NAME));
    const std::string ready = fmt::format("{} ready", model);
    if (model_listed(list_models_at(base_url), model)) {
        log::info(LOG_TARGET, "[ollama] model {} already pulled", model);
        progress(app, "pulling", 100, ready);
        return {};
    }
    progress(app, "pulling", 0, fmt::format("Downloading {}...", model));

    http_stream::Request request;
    request.url = base_url + "/api/pull";
    request.headers = {"Content-Type: application/json"};
    request.body = ordered_json{{"name", model}, {"stream", true}}.dump(-1, ' ', false, json::error_handler_t::replace);
    request.idle_limit = PULL_IDLE_LIMIT;
    request.total_limit = PULL_TOTAL_LIMIT;

    std::uint64_t last_percent = 0;
    bool succeeded = false;
    // Why the download failed although the body went on: the server's error line, a line that is not JSON.
    std::optional<std::string> broken;
    stream_readers::JsonLinesReader reader;
    auto on_line = [&](std::string_view line) {
        auto value = json_member::parse_strict(unicode::lossy_utf8(line), [](std::span<const json_strict::Level>) { return false; });
        if (!value) {
            broken = fmt::format(fmt::runtime(PULL_UNREADABLE), value.error());
            return false;
        }
        std::string status;
        std::uint64_t percent = 0;
        if (value->is_object()) {
            // The server reports a failed download as a line of its own; it is not a success.
            if (auto error = value->find("error"); error != value->end() && !error->is_null()) {
                std::string said = error->is_string() ? error->get<std::string>() : error->dump(-1, ' ', false, json::error_handler_t::replace);
                broken = fmt::format(fmt::runtime(PULL_FAILED), unicode::lossy_utf8(unicode::first_chars(said, 500)));
                return false;
            }
            if (auto said = value->find("status"); said != value->end() && said->is_string()) status = said->get<std::string>();
            percent = percent_of(unsigned_member(*value, "completed"), unsigned_member(*value, "total"));
        }
        succeeded = status == "success";
        if (percent != last_percent || status.find("success") != std::string::npos) {
            std::string label = status.find("pulling") != std::string::npos ? fmt::format("Downloading {}... {}%", model, percent) : status;
            progress(app, "pulling", percent, label);
        }
        last_percent = percent;
        return true;
    };
    auto sent = http_stream::post(request, stop, [&](std::string_view piece) { return reader.feed(piece, on_line); });
    if (!sent) {
        if (sent.error().stopped) return fail(fmt::format(fmt::runtime(PULL_STOPPED), model));
        if (sent.error().replied) return fail(fmt::format(fmt::runtime(PULL_STREAM_ERROR), sent.error().message));
        return fail(fmt::format(fmt::runtime(PULL_REQUEST_FAILED), sent.error().message));
    }
    if (sent->status < 200 || sent->status > 299)
        return fail(fmt::format(fmt::runtime(PULL_HTTP_FAILED), shell::http_exchange::status_text(sent->status)));
    (void)reader.finish(on_line);  // what it met is in `broken` and `succeeded`
    if (reader.overflowed()) return fail(std::string(PULL_LINE_TOO_LONG));
    if (broken) return fail(*broken);
    if (!succeeded) return fail(std::string(PULL_UNFINISHED));
    progress(app, "pulling", 100, ready);
    log::info(LOG_TARGET, "[ollama] pulled model {}", model);
    return {};
}

std::optional<std::uint64_t> memory_bytes(std::string_view meminfo) {
    constexpr std::string_view KEY = "MemTotal:";
    for (std::size_t start = 0; start < meminfo.size();) {
        std::size_t end = meminfo.find('\n', start);
        if (end == std::string_view::npos) end = meminfo.size();
        std::string_view line = meminfo.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(KEY)) continue;
        std::string_view rest = util::trim_ascii(line.substr(KEY.size()));
        if (!rest.ends_with("kB")) return std::nullopt;
        auto kib = text::parse_unsigned(util::trim_ascii(rest.substr(0, rest.size() - 2)));
        if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
        return *kib * 1024;
    }
    return std::nullopt;
}

std::string recommended_model(std::optional<std::uint64_t> bytes) {
    std::uint64_t gib = bytes ? *bytes / GIB : 0;
    return gib >= 1 && gib <= SMALL_MODEL_MAX_GIB ? std::string(SMALL_MODEL) : std::string(DEFAULT_MODEL);
}

Result<void> setup(shell::App& app, const SetupPlaces& places) {
    if (is_installed()) {
        log::info(LOG_TARGET, "[ollama] already installed, skipping");
    } else {
        TRY_VOID(install(app, places.script));
    }
    TRY_VOID(start_server_at(app, places.base_url, places.program.empty() ? find_binary() : places.program));
    std::optional<std::uint64_t> memory;
    if (auto text = file_read::read_own(places.meminfo)) memory = memory_bytes(*text);
    TRY_VOID(pull_model_at(app, places.base_url, recommended_model(memory)));
    progress(app, "complete", 100, "Ollama ready");
    return {};
}

// ---- commands ----

Result<json> setup_ollama(shell::App& app, const shell::Args&) {
    TRY_VOID(setup(app, SetupPlaces{}));
    return nullptr;
}

Result<json> ollama_start(shell::App& app, const shell::Args&) {
    TRY_VOID(start_server(app));
    return nullptr;
}

Result<json> ollama_pull_model(shell::App& app, const shell::Args& args) {
    auto model = TRY(args.text("model"));
    TRY_VOID(pull_model(app, model));
    return nullptr;
}

ordered_json status_at(shell::App& app, const std::string& base_url) {
    bool running = is_running_at(base_url);
    ordered_json out;
    out["installed"] = is_installed();
    out["running"] = running;
    out["models"] = running ? models_json(list_models_at(base_url)) : ordered_json::array();
    out["selected_model"] = settings::get_string(app, "ollama_model").value_or(std::string(DEFAULT_MODEL));
    return out;
}

Result<ordered_json> get_ollama_status(shell::App& app, const shell::Args&) { return status_at(app, std::string(BASE_URL)); }

Result<ordered_json> list_ollama_models(shell::App&, const shell::Args&) { return models_json(list_models()); }

Result<json> set_ollama_model(shell::App& app, const shell::Args& args) {
    auto model = TRY(args.text("model"));
    TRY_VOID(settings::set_string(app, "ollama_model", model));
    return nullptr;
}

}  // namespace qir::ollama
