#include "engines/cli/cli_manager_models.hpp"

#include "core/fd.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/limited_run.hpp"
#include "core/program_paths.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_llm_claude_args.hpp"
#include "engines/cli/cli_manager.hpp"
#include "engines/hosted/claude_models.hpp"
#include "engines/hosted/stream_readers.hpp"
#include "mcp/shim_launch.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace qir::cli_manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view PINNED_DESCRIPTION =
    "Pinned Anthropic model ID. It never changes to a newer model; access is checked when the request runs.";
constexpr std::string_view CLAUDE_MESSAGE =
    "Claude Code aliases follow the newest model in each family, so new models arrive without an QIR update. Pinned IDs are under "
    "Advanced. Account access is checked when a request runs.";
constexpr std::string_view GEMINI_MESSAGE =
    "Gemini CLI does not expose an account catalog in headless mode. Automatic is recommended; explicit models are verified when a "
    "request runs.";
constexpr std::string_view ALIASES_SOURCE = "cli-compatible aliases";
constexpr std::string_view CODEX_SOURCE = "signed-in Codex CLI";
constexpr std::string_view LIVE_UNAVAILABLE = "Live discovery unavailable: {}. Automatic routing remains available.";
constexpr std::string_view PROVIDER_SOURCE = "provider CLI";

// The app server reads one compact JSON request per line and answers by id.
constexpr std::size_t READ_CHUNK = 8 * 1024;

const ExchangeTexts MODEL_LIST_TEXTS{
    .start_failed = "couldn't start Codex model discovery: {}",
    .no_output = "Codex model discovery has no output",
    .no_input = "Codex model discovery has no input",
    .input_closed = "Codex model discovery input closed",
    .late = "Codex did not return its model catalog in time",
    .too_long = "Codex model discovery sent more than 16 MiB at once, so it was stopped",
};
const ExchangeTexts USAGE_TEXTS{
    .start_failed = "couldn't start Codex usage discovery: {}",
    .no_output = "Codex usage discovery has no output",
    .no_input = "Codex usage discovery has no input",
    .input_closed = "Codex usage discovery input closed",
    .late = "Codex did not return account usage in time",
    .too_long = "Codex usage discovery sent more than 16 MiB at once, so it was stopped",
};

// The app server's output lines as the reader thread hands them over. The waiting side sleeps
// on the process clock; a new line (or the end of the output) wakes it. What waits to be taken
// is held up to the hosted streams' line limit: past it the feed ends as overflowed.
class LineFeed {
public:
    // False once the feed has overflowed: the reader stops.
    bool push(std::string line) {
        std::lock_guard guard(m_lock);
        if (m_overflowed) return false;
        m_queued += line.size();
        if (m_queued > stream_readers::MAX_LINE_BYTES) {
            overflow_locked();
            return false;
        }
        m_lines.push_back(std::move(line));
        m_wake.request_stop();
        return true;
    }
    void end() {
        std::lock_guard guard(m_lock);
        m_ended = true;
        m_wake.request_stop();
    }
    // A line grew past the limit.
    void overflow() {
        std::lock_guard guard(m_lock);
        overflow_locked();
    }
    bool overflowed() {
        std::lock_guard guard(m_lock);
        return m_overflowed;
    }
    // The next line, or none when nothing came before `until` or the output has ended.
    std::optional<std::string> next(rt::SteadyTime until, bool& ended) {
        std::stop_token woken;
        {
            std::lock_guard guard(m_lock);
            if (auto line = pop_locked()) return line;
            ended = m_ended;
            if (m_ended) return std::nullopt;
            m_wake = std::stop_source();
            woken = m_wake.get_token();
        }
        (void)rt::sleep_until(until, woken);  // woken or due, the state is read again below
        std::lock_guard guard(m_lock);
        return pop_locked();
    }

private:
    std::optional<std::string> pop_locked() {
        if (m_lines.empty()) return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        m_queued -= line.size();
        return line;
    }
    void overflow_locked() {
        m_overflowed = m_ended = true;
        m_lines.clear();
        m_queued = 0;
        m_wake.request_stop();
    }
    std::mutex m_lock;  // guards every member
    std::deque<std::string> m_lines;
    std::size_t m_queued = 0;  // the bytes of m_lines
    bool m_ended = false;
    bool m_overflowed = false;
    std::stop_source m_wake;
};

// Forwards standard output line by line (without the line end) and throws standard error
// away; stops at the end of the output, a read error, a line that is not UTF-8 or one past the
// line limit, or a feed that overflowed.
void read_app_server(int out, int err, const std::shared_ptr<LineFeed>& feed) {
    std::string pending;
    char chunk[READ_CHUNK];
    bool reading = true;
    while (reading) {
        pollfd watched[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int ready = ::poll(watched, err >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (err >= 0 && watched[1].revents) {
            ssize_t n = ::read(err, chunk, sizeof chunk);
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                ::close(err);
                err = -1;
            }
        }
        if (!watched[0].revents) continue;
        ssize_t n = ::read(out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.ends_with('\r')) line.pop_back();
            if (!unicode::valid_utf8(line) || !feed->push(std::move(line))) {
                reading = false;
                break;
            }
        }
        if (reading && pending.size() > stream_readers::MAX_LINE_BYTES) {
            feed->overflow();
            reading = false;
        }
    }
    if (reading && !pending.empty() && unicode::valid_utf8(pending)) feed->push(std::move(pending));
    ::close(out);
    if (err >= 0) ::close(err);
    feed->end();
}

std::string request_line(int id, std::string_view method, const json& params) {
    json request;
    request["id"] = id;
    request["method"] = method;
    request["params"] = params;
    return request.dump() + "\n";
}

bool has_integer_id(const json& message, int id) {
    if (!message.is_object()) return false;
    auto it = message.find("id");
    return it != message.end() && it->is_number_integer() && it->get<std::int64_t>() == id;
}

ordered_json automatic_choice() {
    ordered_json choice;
    choice["id"] = "auto";
    choice["label"] = "Automatic — CLI-managed";
    choice["description"] = "Uses the installed CLI's current recommended model and routing.";
    choice["isDefault"] = true;
    choice["supportedEfforts"] = ordered_json::array();
    choice["defaultEffort"] = nullptr;
    choice["availability"] = "runtime";
    choice["advanced"] = false;
    choice["minCliVersion"] = nullptr;
    choice["updateHint"] = nullptr;
    return choice;
}

ordered_json optional_text(const std::optional<std::string>& value) { return value ? ordered_json(*value) : ordered_json(nullptr); }

ordered_json model_list(std::string_view engine, ordered_json models, std::string_view source, std::string_view message,
                        const std::optional<std::string>& cli_version) {
    ordered_json list;
    list["engine"] = engine;
    list["models"] = std::move(models);
    list["source"] = source;
    list["message"] = message;
    list["cliVersion"] = optional_text(cli_version);
    return list;
}

ordered_json automatic_only() {
    ordered_json models = ordered_json::array();
    models.push_back(automatic_choice());
    return models;
}

ordered_json claude_models_list(const fs::path& executable) {
    const std::optional<std::string> version = cli_version(executable);
    ordered_json models = automatic_only();
    for (const claude_models::CliChoice& choice : claude_models::cli_choices()) {
        const claude_models::CatalogEntry& entry = *choice.entry;
        ordered_json option =
            model_option(entry.id, entry.label, choice.advanced ? std::string(PINNED_DESCRIPTION) : entry.description, false);
        option["advanced"] = choice.advanced;
        option["minCliVersion"] = optional_text(entry.min_cli_version);
        option["updateHint"] = optional_text(cli_llm::claude_update_hint(entry.min_cli_version, version));
        models.push_back(std::move(option));
    }
    return model_list("claude", std::move(models), ALIASES_SOURCE, CLAUDE_MESSAGE, version);
}

ordered_json gemini_models_list() {
    struct Alias {
        const char* id;
        const char* label;
        const char* description;
    };
    static constexpr Alias ALIASES[] = {
        {"pro", "Gemini Pro - CLI alias",
         "Official Gemini CLI alias for complex reasoning. The installed CLI resolves it to an account-available Pro model."},
        {"flash", "Gemini Flash - CLI alias", "Official Gemini CLI alias for fast, balanced work."},
        {"flash-lite", "Gemini Flash-Lite - CLI alias", "Official Gemini CLI alias for the fastest simple tasks."},
    };
    ordered_json models = automatic_only();
    for (const Alias& alias : ALIASES) models.push_back(model_option(alias.id, alias.label, alias.description, false));
    return model_list("gemini", std::move(models), ALIASES_SOURCE, GEMINI_MESSAGE, std::nullopt);
}

ordered_json codex_models_list(const fs::path& executable) {
    auto listed = [&]() -> Result<ordered_json> {
        json answer = TRY(codex_app_server_exchange(executable, "model/list", json{{"includeHidden", false}, {"limit", 100}}, MODEL_LIST_TEXTS));
        const json* data = answer.contains(json::json_pointer("/result/data")) ? &answer.at(json::json_pointer("/result/data")) : nullptr;
        if (!data || !data->is_array()) return fail(std::string("Codex returned an invalid model catalog"));
        ordered_json models = automatic_only();
        for (const json& element : *data)
            if (auto option = codex_model_option(element)) models.push_back(std::move(*option));
        if (models.size() == 1) return fail(std::string("Codex returned an empty model catalog"));
        return models;
    }();
    if (!listed)
        return model_list("codex", automatic_only(), ALIASES_SOURCE, fmt::format(fmt::runtime(LIVE_UNAVAILABLE), listed.error()), std::nullopt);
    return model_list("codex", std::move(*listed), CODEX_SOURCE, "Live models available to this Codex account.", std::nullopt);
}

ordered_json copilot_models_list(const fs::path& executable) {
    limited_run::Command help{.program = executable.string(), .args = {"help"}};
    help.set_env("PATH", program_paths::spawn_path(executable));
    auto ran = limited_run::run_with_limit(help, limited_run::PROBE_LIMIT);
    const std::string searched = ran ? ran->stdout_text + ran->stderr_text : std::string();
    ordered_json models = automatic_only();
    std::vector<std::string> taken;
    for (const std::string& line : text::trimmed_lines(searched)) {
        std::string word = line.substr(0, line.find_first_of(" \t\v\f\r"));
        if (word.find('-') == std::string::npos) continue;
        bool family = false;
        for (std::string_view prefix : {"claude-", "gpt-", "gemini-", "o", "mai-"}) family = family || word.starts_with(prefix);
        if (!family || std::ranges::find(taken, word) != taken.end()) continue;
        taken.push_back(word);
        ordered_json option = model_option(word, word, "Advertised by the installed GitHub Copilot CLI.", false);
        option["availability"] = "account";
        option["supportedEfforts"] = ordered_json::array();
        option["defaultEffort"] = nullptr;
        models.push_back(std::move(option));
    }
    if (taken.empty())
        return model_list("copilot", std::move(models), "CLI-managed routing",
                          "The installed Copilot CLI did not advertise explicit models; Automatic remains available.", std::nullopt);
    return model_list("copilot", std::move(models), "installed Copilot CLI",
                      fmt::format("{} models advertised by the installed Copilot CLI.", taken.size()), std::nullopt);
}

std::optional<ordered_json> usage_window(const json& limits, const char* member, std::string_view label) {
    if (!limits.is_object()) return std::nullopt;
    auto it = limits.find(member);
    if (it == limits.end() || !it->is_object()) return std::nullopt;
    const json& window = *it;
    auto used = window.find("usedPercent");
    if (used == window.end() || !used->is_number()) return std::nullopt;
    ordered_json out;
    out["label"] = label;
    out["usedPercent"] = used->get<double>();
    auto minutes = window.find("windowDurationMins");
    out["windowDurationMins"] = minutes != window.end() && minutes->is_number_unsigned() ? ordered_json(minutes->get<std::uint64_t>())
                                                                                         : ordered_json(nullptr);
    auto resets = window.find("resetsAt");
    ordered_json resets_at = nullptr;
    if (resets != window.end() && resets->is_number_integer()) {
        if (resets->is_number_unsigned()) {
            if (resets->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) resets_at = resets->get<std::int64_t>();
        } else {
            resets_at = resets->get<std::int64_t>();
        }
    }
    out["resetsAt"] = std::move(resets_at);
    return out;
}

ordered_json fixed_usage(std::string_view id, std::string_view message) {
    ordered_json usage;
    usage["engine"] = id;
    usage["available"] = false;
    usage["source"] = PROVIDER_SOURCE;
    usage["message"] = message;
    usage["windows"] = ordered_json::array();
    return usage;
}

}  // namespace

Result<json> codex_app_server_exchange(const fs::path& executable, std::string_view method, const json& params, const ExchangeTexts& texts) {
    shim_launch::LaunchCommand launch = cli_command(executable, {"app-server", "--stdio"});
    launch.kill_on_drop(true);  // killed and reaped on every path, early failures included
    if (auto finished = shim_launch::finalize_cmd_shim(launch); !finished) return fail(fmt::format(fmt::runtime(texts.start_failed), finished.error()));
    auto spawned = shim_launch::spawn(launch);
    if (!spawned) return fail(fmt::format(fmt::runtime(texts.start_failed), spawned.error()));
    shim_launch::Child child = std::move(*spawned);

    const int out = child.take_stdout();
    if (out < 0) return fail(std::string(texts.no_output));
    auto feed = std::make_shared<LineFeed>();
    rt::spawn_thread([out, err = child.take_stderr(), feed] { read_app_server(out, err, feed); });
    fd::Fd in(child.take_stdin());
    if (in.fd < 0) return fail(std::string(texts.no_input));
    if (!fd::write_all_to_pipe(in.fd, request_line(1, "initialize", json{{"clientInfo", {{"name", "qir-desktop"}, {"version", "1"}}},
                                                                         {"capabilities", {{"experimentalApi", true}}}})))
        return fail(util::os_error_text(errno));

    const rt::SteadyTime deadline = rt::clock().steady_now() + APP_SERVER_LIMIT;
    bool asked = false;
    std::optional<json> answer;
    while (!answer) {
        const rt::SteadyTime now = rt::clock().steady_now();
        if (now >= deadline) break;
        bool ended = false;
        auto line = feed->next(std::min(deadline, now + APP_SERVER_SLICE), ended);
        if (!line) {
            if (ended) break;
            continue;
        }
        json message = json_depth::parse(*line);
        if (has_integer_id(message, 1) && !asked) {
            asked = true;
            if (in.fd < 0) return fail(std::string(texts.input_closed));
            if (!fd::write_all_to_pipe(in.fd, request_line(2, method, params))) return fail(util::os_error_text(errno));
        } else if (has_integer_id(message, 2)) {
            answer = std::move(message);
        }
    }
    (void)child.stop();  // the answer, or its absence, is what the exchange reports
    if (!answer && feed->overflowed()) return fail(std::string(texts.too_long));
    if (!answer) return fail(std::string(texts.late));
    return *answer;
}

ordered_json model_option(std::string_view id, std::string_view label, std::string_view description, bool is_default) {
    ordered_json option;
    option["id"] = id;
    option["label"] = label;
    option["description"] = description;
    option["isDefault"] = is_default;
    option["supportedEfforts"] = ordered_json::array();
    option["defaultEffort"] = nullptr;
    if (const claude_models::CatalogEntry* entry = claude_models::find_entry(id)) {
        for (std::string_view effort : claude_models::effort_levels(*entry)) option["supportedEfforts"].push_back(effort);
        option["defaultEffort"] = optional_text(entry->default_effort);
    }
    option["availability"] = "official";
    option["advanced"] = false;
    option["minCliVersion"] = nullptr;
    option["updateHint"] = nullptr;
    return option;
}

std::vector<std::string> codex_effort(const json& model) {
    std::vector<std::string> efforts;
    auto it = model.find("supportedReasoningEfforts");
    if (it == model.end() || !it->is_array()) return efforts;
    for (const json& element : *it)
        if (element.is_object())
            if (auto effort = json_member::text(element, "reasoningEffort")) efforts.push_back(*effort);
    return efforts;
}

std::optional<ordered_json> codex_model_option(const json& model) {
    if (!model.is_object()) return std::nullopt;
    const json& id_member = model.contains("model") ? model["model"] : model.contains("id") ? model["id"] : json();
    if (!id_member.is_string()) return std::nullopt;
    const std::string id = id_member.get<std::string>();
    auto is_default = model.find("isDefault");
    ordered_json option = model_option(id, json_member::text(model, "displayName").value_or(id),
                                       json_member::text(model, "description").value_or("Available to the signed-in Codex CLI account."),
                                       is_default != model.end() && is_default->is_boolean() && is_default->get<bool>());
    option["availability"] = "account";
    option["supportedEfforts"] = codex_effort(model);
    option["defaultEffort"] = optional_text(json_member::text(model, "defaultReasoningEffort"));
    return option;
}

Result<ordered_json> discover_models(std::string_view id, const fs::path& executable) {
    if (id == "claude") return claude_models_list(executable);
    if (id == "gemini") return gemini_models_list();
    if (id == "codex") return codex_models_list(executable);
    if (id == "copilot") return copilot_models_list(executable);
    return fail(fmt::format("unknown CLI: {}", id));
}

Result<ordered_json> codex_usage(const fs::path& executable) {
    json answer = TRY(codex_app_server_exchange(executable, "account/rateLimits/read", json::object(), USAGE_TEXTS));
    const json* limits = nullptr;
    if (answer.contains(json::json_pointer("/result/rateLimits"))) limits = &answer.at(json::json_pointer("/result/rateLimits"));
    else if (answer.is_object() && answer.contains("result")) limits = &answer["result"];
    if (!limits) return fail(std::string("Codex returned an invalid usage response"));
    ordered_json windows = ordered_json::array();
    if (auto primary = usage_window(*limits, "primary", "Primary window")) windows.push_back(std::move(*primary));
    if (auto secondary = usage_window(*limits, "secondary", "Secondary window")) windows.push_back(std::move(*secondary));
    ordered_json usage;
    usage["engine"] = "codex";
    usage["available"] = !windows.empty();
    usage["source"] = CODEX_SOURCE;
    usage["message"] = windows.empty() ? "The signed-in CLI did not report account rate limits."
                                       : "Provider-reported account windows. Conversation context is separate.";
    usage["windows"] = std::move(windows);
    return usage;
}

Result<ordered_json> cli_models(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto entry = catalog_entry(id);
    if (!entry) return fail(fmt::format("unknown CLI: {}", id));
    auto path = program_paths::find_program(entry->bin);
    if (!path) return fail(fmt::format("{} is not installed.", entry->display));
    auto discovered = rt::on_blocking_pool([id, executable = fs::path(*path)] { return discover_models(id, executable); });
    if (!discovered) return fail(fmt::format("model discovery task failed: {}", discovered.error()));
    return *discovered;
}

Result<ordered_json> cli_usage(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto entry = catalog_entry(id);
    if (!entry) return fail(fmt::format("unknown CLI: {}", id));
    auto path = program_paths::find_program(entry->bin);
    if (!path) return fail(fmt::format("{} is not installed.", entry->display));
    if (id == "claude")
        return fixed_usage(id, "Claude Code does not expose account quota through a stable structured headless API. Use /usage in Claude Code; "
                               "QIR will not guess or scrape it.");
    if (id == "gemini")
        return fixed_usage(id, "Gemini reports token and quota details inside /stats model. Structured desktop access is not available yet.");
    if (id == "copilot")
        return fixed_usage(id, "Copilot reports session credits and tokens inside /usage. Structured desktop access is not available yet.");
    auto measured = rt::on_blocking_pool([executable = fs::path(*path)] { return codex_usage(executable); });
    if (!measured) return fail(fmt::format("usage discovery task failed: {}", measured.error()));
    return *measured;
}

}  // namespace qir::cli_manager
