#include "workflows/automations.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "engines/mcp_host.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace qir::automations {
namespace {

constexpr const char* DEFAULT_ENGINE = "ollama";
constexpr const char* ENGINE_NOT_AVAILABLE = "Running a prompt on the {} engine is not available yet.";

// One run in a counter for as long as it lives.
class RunCounted {
public:
    explicit RunCounted(std::atomic<std::uint64_t>* counter) : m_counter(counter) {
        if (m_counter) ++*m_counter;
    }
    ~RunCounted() {
        if (m_counter) --*m_counter;
    }
    RunCounted(const RunCounted&) = delete;
    RunCounted& operator=(const RunCounted&) = delete;

private:
    std::atomic<std::uint64_t>* m_counter;
};

}  // namespace

std::shared_ptr<AutomationEngineState> automation_engine_state(shell::App& app) {
    return app.state().try_get<AutomationEngineState>();
}

void queue_events(AutomationEngineState& state, std::vector<AutomationEvent> events) {
    auto queue = state.queue.lock();
    for (auto& event : events) queue->push_back(std::move(event));
}

void run_scheduler_pass(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::automations", "[automations] the automation scheduler is not available yet");
}

std::string engine_name(shell::App& app, const std::optional<std::string>& engine) {
    if (engine && !unicode::trim_white_space(*engine).empty()) return *engine;
    auto settings = settings::read_qir_settings(app);
    return json_member::text(settings, "activeEngine").value_or(DEFAULT_ENGINE);
}

Result<std::string> run_with_active_engine(shell::App& app, const EngineRequest& request, std::stop_token stop) {
    auto seam = app.state().try_get<EngineSeam>();
    if (!seam || !seam->call) return fail(fmt::format(ENGINE_NOT_AVAILABLE, engine_name(app, request.engine)));
    // Counted while they run: the approval rules treat the gateway's calls as part of them.
    RunCounted remote(request.origin.starts_with("remote-job-") ? &run_scope::remote_job_runs : nullptr);
    RunCounted unattended(run_scope::is_unattended_run(request.origin) ? &run_scope::unattended_runs : nullptr);
    return seam->call(app, request, std::move(stop));
}

rt::Timer spawn_scheduler(shell::App& app) { return spawn_scheduler(app, run_scheduler_pass); }

rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, SCHEDULER_FIRST_DELAY, SCHEDULER_PERIOD, std::move(pass));
}

}  // namespace qir::automations
