// The account data sync of 200 clients with 20 leads each against the fake platform: the
// longest time any other user of the database waits for the lock during a whole run,
// against the time the same rows take inserted in one plain transaction (one lock hold).
// Reported as counters: max_wait_us (sync), plain_hold_us and their ratio.
#include "account/auth.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace {

using nlohmann::json;
using namespace qir;

constexpr int CLIENTS = 200;
constexpr int LEADS = 20;

void script(test::FakePlatform& platform) {
    json clients = json::array();
    for (int c = 0; c < CLIENTS; ++c) {
        const std::string id = "c" + std::to_string(c);
        clients.push_back({{"client", {{"id", id}, {"name", "Client " + id}, {"products", {"torvan"}}}}});
        platform.reply("GET", "/api/qir/clients/" + id + "/summary/",
                       test::PlatformReply::json(200, {{"client", {{"id", id}, {"name", "Client " + id}, {"products", {"torvan"}}}},
                                                       {"metrics", {{{"label", "v"}, {"value", "1"}, {"period", "d"}, {"product", "torvan"}}}},
                                                       {"alerts", json::array()}}));
        json leads = json::array();
        for (int l = 0; l < LEADS; ++l)
            leads.push_back({{"id", id + "-" + std::to_string(l)}, {"name", "Lead"}, {"status", "won"}, {"created_at", "2026-01-01"}});
        platform.reply("GET", "/api/qir/leads/?client_id=" + id, test::PlatformReply::json(200, {{"leads", leads}}));
        platform.reply("GET", "/api/qir/insights/?client_id=" + id, test::PlatformReply::json(200, json::array()));
    }
    platform.reply("GET", "/api/qir/clients/?scope=personal", test::PlatformReply::json(200, clients));
    platform.reply("GET", "/api/qir/sync/", test::PlatformReply::json(200, {{"activity", json::array()}}));
    platform.reply("GET", "/api/qir/insights/", test::PlatformReply::json(200, json::array()));
    platform.reply("GET", "/api/qir/query/torvan/report/",
                   test::PlatformReply::json(200, {{"product", "torvan"}, {"product_label", "T"}, {"report_type", "r"},
                                                   {"generated_at", "g"}, {"sections", json::array()}}));
}

// Takes the lock over and over while `work` runs; answers the longest single wait.
template <class F>
std::chrono::microseconds longest_wait(db::DbState& state, F work) {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration longest{};
    std::thread probe([&] {
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            { auto guard = state.lock(); }
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            std::this_thread::yield();
        }
    });
    work();
    done = true;
    probe.join();
    return std::chrono::duration_cast<std::chrono::microseconds>(longest);
}

void BM_FullSyncLockHold(benchmark::State& bench) {
    test::install_memory_vault();
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    test::FakePlatform platform;
    (void)settings::write_string(app, "api_base_url", platform.base_url());
    auto [access, refresh] = platform.issue_tokens();
    (void)keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}});
    auto conn = db::open_encrypted(dir.path() / "qir_cache.db", "");
    auto state = db::manage(app, std::move(*conn));
    script(platform);
    double sync_us = 0, plain_us = 0;
    for (auto _ : bench) {
        sync_us = double(longest_wait(*state, [&] { (void)sync::full_sync(app); }).count());
        // The same rows in one plain transaction, timed as one lock hold.
        const auto start = std::chrono::steady_clock::now();
        {
            auto guard = state->lock();
            (void)db::exec(guard, "BEGIN; DELETE FROM leads; DELETE FROM metrics;");
            auto lead = db::Statement::prepare(guard, "INSERT INTO leads (id, client_id, name, status, created_at) VALUES (?1, ?2, 'Lead', 'won', '2026-01-01')");
            auto metric = db::Statement::prepare(guard, "INSERT INTO metrics (client_id, label, value, period, product) VALUES (?1, 'v', '1', 'd', 'torvan')");
            for (int c = 0; c < CLIENTS; ++c) {
                const std::string id = "c" + std::to_string(c);
                metric->reset();
                (void)metric->bind_text(1, id);
                (void)metric->step();
                for (int l = 0; l < LEADS; ++l) {
                    lead->reset();
                    (void)lead->bind_text(1, id + "-" + std::to_string(l));
                    (void)lead->bind_text(2, id);
                    (void)lead->step();
                }
            }
            (void)db::exec(guard, "COMMIT");
        }
        plain_us = double(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
    bench.counters["max_wait_us"] = sync_us;
    bench.counters["plain_hold_us"] = plain_us;
    bench.counters["ratio"] = plain_us > 0 ? sync_us / plain_us : 0;
}
BENCHMARK(BM_FullSyncLockHold)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
