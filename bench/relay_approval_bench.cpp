// One approval round trip through the loopback relay and the simulated phone: the request
// pushed (challenge, canonical arguments, sealed for the phone), opened and signed on the
// phone, sent back, opened, its proof verified, and the waiting request released, beside
// the same two frames echoed plain through the same relay and the same phone process.
//
// "x_echo" is the round trip's time divided by the plain echo's, measured in the same run.
#include "phone/e2e_sessions.hpp"
#include "phone/phone_push.hpp"
#include "phone/relay.hpp"
#include "phone/relay_connection.hpp"
#include "phone/relay_socket.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_phones.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/phone_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace qir;
using nlohmann::json;

const json& arguments() {
    static const json args{{"path", "reports/week.md"}, {"text", std::string(600, 'r')}, {"overwrite", true}};
    return args;
}

// The desktop with its relay loop, and a paired phone; made once for the run.
struct Rig {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    test::LoopbackRelay relay;
    test::PhoneSim phone;
    std::string desktop;
    rt::Timer loop;
    std::shared_ptr<relay::WsConnection> echo;  // the plain side of the baseline
    bool ready = false;

    Rig() {
        test::install_memory_vault(json{{"auth.access_token", "bench"}}.dump());
        app.state().manage(queue);
        app.state().manage(std::make_shared<e2e_sessions::E2eReplayState>(std::nullopt, std::nullopt, e2e_sessions::vault_adapter()));
        auto state = app.state().manage(std::make_shared<relay::RelayState>());
        (void)settings::write_string(app, "api_base_url", relay.base_url());
        desktop = relay::device_id(app);
        auto keys = phone.call({{"op", "keys"}});
        (void)settings::write_string(app, "phone_approval_keys",
                                     security_settings::phones_json({{keys["public_key"], "Anna", "2026-01-01T00:00:00+00:00"}}));
        loop = relay::run_relay_loop(app, relay::connect_once);
        for (int i = 0; i < 200 && !relay::is_connected(*state); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        phone.call({{"op", "join"}, {"url", "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/qir/relay/"}, {"device_id", "phone-anna"}});
        if (!test::pair_through_relay(phone, desktop, "phone-anna")) return;
        auto connected = relay::WsConnection::connect({"127.0.0.1", std::to_string(relay.port()), "/ws/qir/relay/?device_id=bench-echo", {}});
        if (!connected) return;
        echo = *connected;
        ready = true;
    }
};

Rig& rig() {
    static Rig* made = new Rig;  // kept for the process: its threads outlive the benchmarks
    return *made;
}

// Push to release: the request goes to the phone, its signed approval comes back, and the
// waiting entry leaves the queue approved.
void approval_round_trip(Rig& r) {
    static std::uint64_t n = 0;
    approval_gate::PendingApproval entry;
    entry.id = "bench-" + std::to_string(++n);
    entry.conversation_id = "remote-job-bench-" + std::to_string(n);
    entry.tool_name = "qir_write_file";
    entry.input_json = arguments().dump();
    (void)approval_gate::enqueue(*r.queue, entry);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    phone_push::send_first(r.app, {entry.id, entry.tool_name, "", std::nullopt, entry.input_json, entry.conversation_id, std::nullopt, now + 300});
    auto request = json::parse(r.phone.call({{"op", "recv"}})["plaintext"].get<std::string>());
    r.phone.call({{"op", "approve"}, {"request", request}, {"desktop_id", r.desktop}});
    while (approval_gate::with_pending(*r.queue, [&](const auto& p) { return approval_gate::is_pending(p, entry.id); }))
        std::this_thread::yield();
}

// The same two trips in the clear: a frame of the same size to the phone and straight back.
void echo_round_trip(Rig& r) {
    static const std::string frame = json{{"type", "bench.echo"}, {"target_device_id", "phone-anna"}, {"payload", arguments().dump()}}.dump();
    (void)r.echo->writer()->write_text(frame);
    auto got = r.phone.call({{"op", "recv"}});
    got["frame"]["target_device_id"] = "bench-echo";
    r.phone.call({{"op", "send"}, {"frame", got["frame"]}});
    auto back = r.echo->read();
    benchmark::DoNotOptimize(back);
}

double micros(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_ApprovalRoundTrip(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) return state.SkipWithError("the phone could not be paired");
    double approval = 0, echo = 0;
    for (auto _ : state) {
        approval += micros([&] { approval_round_trip(r); });
        echo += micros([&] { echo_round_trip(r); });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["approval_us"] = approval / n;
    state.counters["echo_us"] = echo / n;
    state.counters["x_echo"] = echo > 0 ? approval / echo : 0;
}

BENCHMARK(BM_ApprovalRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
