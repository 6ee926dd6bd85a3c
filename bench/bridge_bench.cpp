// Command round trips: straight through the router, and through the bridge of a running
// --headless process over one kept-alive connection and over many at once.
#include "app/router.hpp"
#include "shell/app.hpp"
#include "support/app_process.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <future>

namespace {

qir::test::AppProcess& running_app() {
    static qir::test::TempDir home;
    static qir::test::AppProcess app(home.path());
    static bool ready = app.wait_ready();
    if (!ready) std::abort();
    return app;
}

void RouterDispatchInline(benchmark::State& state) {
    qir::test::TempDir dir;
    qir::shell::App app(qir::shell::Paths{dir.path(), dir.path() / "logs"});
    for (auto _ : state) {
        std::string answer;
        auto reply = std::make_shared<qir::shell::Reply>([&](bool, std::string json) { answer = std::move(json); });
        qir::app::dispatch_command(qir::shell::CommandCall{"is_admin_build", nlohmann::json::object(), &app, reply});
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RouterDispatchInline);

void RouterDispatchTask(benchmark::State& state) {
    qir::test::TempDir dir;
    qir::shell::App app(qir::shell::Paths{dir.path(), dir.path() / "logs"});
    for (auto _ : state) {
        std::promise<std::string> answered;
        auto reply = std::make_shared<qir::shell::Reply>([&](bool, std::string json) { answered.set_value(std::move(json)); });
        qir::app::dispatch_command(qir::shell::CommandCall{"load_workspaces", nlohmann::json::object(), &app, reply});
        benchmark::DoNotOptimize(answered.get_future().get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RouterDispatchTask)->UseRealTime();

// Each benchmark thread keeps one connection open, as the interface's page does.
void BridgeRoundTrip(benchmark::State& state) {
    auto& app = running_app();
    httplib::Client client("127.0.0.1", app.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    httplib::Headers headers{{"X-QIR-Key", app.key()}};
    const char* command = state.range(0) == 0 ? "/ipc/is_admin_build" : "/ipc/load_workspaces";
    for (auto _ : state) {
        auto res = client.Post(command, headers, "{}", "application/json");
        if (!res || res->status != 200) {
            state.SkipWithError(res ? ("status " + std::to_string(res->status)).c_str() : httplib::to_string(res.error()).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BridgeRoundTrip)->Arg(0)->Arg(1)->ArgNames({"task"})->UseRealTime()->Threads(1)->Threads(8)->Threads(16)->Threads(32);

}  // namespace
