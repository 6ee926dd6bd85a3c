// Pipeline-job output: lines per second from a child printing 100,000 lines through the job
// runner to "bg-task-log" events, against the same output read and dropped from a plain pipe.
// The ratio of the two is the runner's cost per line.
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/notifications.hpp"
#include "support/temp_dir.hpp"
#include "work/kestrum_jobs.hpp"
#include "work/tasks.hpp"
#include "work/tasks_jobs.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

extern char** environ;

namespace {

constexpr int LINES = 100000;
const std::vector<std::string> SEQ_ARGS{"1", std::to_string(LINES)};

class QuietNotifier final : public qir::shell::Notifier {
public:
    void show(const std::string&, const std::string&) override {}
};

void JobOutputToEvents(benchmark::State& state) {
    qir::test::TempDir dir;
    qir::shell::App app(qir::shell::Paths{dir.path(), dir.path() / "logs"});
    auto manager = app.state().manage(std::make_shared<qir::tasks::TaskManagerState>());
    app.state().manage<qir::shell::Notifier>(std::make_shared<QuietNotifier>());
    std::atomic<std::size_t> lines{0};
    app.events().listen([&](const qir::shell::Event& event) {
        if (event.name == "bg-task-log") lines.fetch_add(1, std::memory_order_relaxed);
    });
    std::size_t run = 0;
    for (auto _ : state) {
        std::string id = "task-bench-" + std::to_string(run++);
        {
            auto live_tasks = manager->tasks.lock();
            (*live_tasks)[id].id = id;
            (*live_tasks)[id].status = "running";
        }
        qir::kestrum_jobs::lock_job_registry()->insert_or_assign(id, qir::kestrum_jobs::KestrumJob{.job_id = id, .status = "running"});
        qir::kestrum_jobs::KestrumJobSpec request{.tool = "bench", .program = "/usr/bin/seq", .args = SEQ_ARGS,
                                                     .cwd = dir.path(), .workspace_path = dir.path(), .label = "bench", .key = id};
        lines = 0;
        qir::tasks::run_kestrum_job(app, id, std::move(request), std::stop_source{});
        if (lines != static_cast<std::size_t>(LINES)) {
            state.SkipWithError("lines were lost");
            break;
        }
        qir::kestrum_jobs::lock_job_registry()->erase(id);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(JobOutputToEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void PlainPipeReadAndDropped(benchmark::State& state) {
    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const char* argv[] = {"/usr/bin/seq", "1", "100000", nullptr};
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::size_t bytes = 0;
        char buffer[16384];
        for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(n);
        ::close(out[0]);
        if (rc == 0) ::waitpid(pid, nullptr, 0);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(PlainPipeReadAndDropped)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
