// The jobs view over a 1,000-job reply of which 500 jobs are sealed end to end (the prompt
// by the phone, the reply and the error text by this desktop): get_pending_jobs, from the
// loopback platform's answer to the listed jobs, against the phone simulator (Python with
// python3-cryptography) reading the same reply with json.loads and opening the same 1,500
// fields. The two run interleaved, one after the other in each repetition.
//
// Counters: "ours_ms" and "python_ms" (medians) and "x_python" (python_ms / ours_ms: above 1
// means the desktop is faster).
#include "phone/e2e.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/protocol_labels.hpp"
#include "shell/app.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/phone_peers.hpp"
#include "support/temp_dir.hpp"
#include "work/jobs.hpp"
#include "work/jobs_view.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace qir;

constexpr const char* JOBS_SID = "00112233445566778899aabbccddeeff";
constexpr std::uint32_t JOBS_EPOCH = 1;
constexpr int LISTED_JOBS = 1000;

e2e_sessions::Key32 jobs_root() {
    e2e_sessions::Key32 rk{};
    rk.fill(9);
    return rk;
}

std::string sealed_field(e2e::Direction dir, std::string_view label, const std::string& job_id, std::uint64_t ctr,
                         const std::string& plaintext) {
    auto key = e2e_sessions::message_key(jobs_root(), JOBS_SID, JOBS_EPOCH, dir);
    auto envelope = e2e::seal_envelope(key, {JOBS_SID, JOBS_EPOCH, dir, e2e::Channel::Job, std::string(label), job_id, ctr},
                                       phone_crypto::bytes_of(plaintext));
    return envelope ? e2e::envelope_to_text(*envelope) : std::string();
}

// Every other job sealed, the rest plain; texts of a few hundred characters.
std::string jobs_reply() {
    nlohmann::json list = nlohmann::json::array();
    const std::string text(300, 'w');
    for (int i = 0; i < LISTED_JOBS; ++i) {
        const std::string id = fmt::format("job-{}", i);
        const bool sealed = i % 2 == 0;
        auto field = [&](e2e::Direction dir, std::string_view label, const char* key, std::uint64_t ctr) {
            return sealed ? sealed_field(dir, label, id, ctr, nlohmann::json{{key, text}}.dump()) : text;
        };
        list.push_back({{"id", id},
                        {"prompt", field(e2e::Direction::P2D, protocol_labels::JOB_PROMPT, "prompt", i + 1)},
                        {"job_type", "prompt"},
                        {"client_slug", "acme"},
                        {"status", "completed"},
                        {"priority", 0},
                        {"requires_approval", true},
                        {"plan_json", nullptr},
                        {"result_json", nullptr},
                        {"response_text", field(e2e::Direction::D2P, protocol_labels::JOB_RESPONSE_TEXT, "text", 2 * i + 1)},
                        {"error_message", field(e2e::Direction::D2P, protocol_labels::JOB_ERROR_MESSAGE, "text", 2 * i + 2)},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"e2e", sealed ? 2 : 0},
                        {"workspace_id", "w1"},
                        {"workspace_name", "Site"},
                        {"site_domain", "example.com"}});
    }
    return list.dump();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void PendingJobsBesidePython(benchmark::State& state) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    test::install_memory_vault();
    auto e2e_state = app.state().manage(
        std::make_shared<e2e_sessions::E2eReplayState>(std::nullopt, std::nullopt, e2e_sessions::vault_adapter()));
    {
        auto held = e2e_state->lock();
        held->sessions.emplace();
        e2e_sessions::StoredSession session;
        session.phone_fp = "FP";
        session.phone_device_id = "phone";
        session.epoch = JOBS_EPOCH;
        session.rk = jobs_root();
        held->sessions->insert_or_assign(JOBS_SID, session);
    }
    test::FakePlatform platform;
    const std::string reply = jobs_reply();
    platform.reply("GET", "/api/qir/jobs/", {200, reply, "application/json"});
    if (!settings::write_string(app, "api_base_url", platform.base_url())) return state.SkipWithError("settings");
    auto [access, refresh] = platform.issue_tokens();
    if (!keystore::write_entries({{"auth.access_token", access}, {"auth.refresh_token", refresh}})) return state.SkipWithError("vault");

    test::PhoneSim phone;
    std::string root_hex;
    for (auto byte : jobs_root()) root_hex += fmt::format("{:02x}", byte);
    phone.call({{"op", "adopt"}, {"sid", JOBS_SID}, {"epoch", JOBS_EPOCH}, {"roots", {{std::to_string(JOBS_EPOCH), root_hex}}}});
    const nlohmann::json open_request{{"op", "open_list"}, {"text", reply}};

    std::vector<double> ours, python;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto jobs = jobs::get_pending_jobs(app);
        ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!jobs || jobs->size() != LISTED_JOBS || (*jobs)[0]["prompt"] != std::string(300, 'w'))
            return state.SkipWithError("the list did not open");
        state.PauseTiming();
        auto theirs = phone.call(open_request);
        if (theirs.value("opened", 0) != LISTED_JOBS / 2 * 3) return state.SkipWithError("the simulator did not open every field");
        python.push_back(theirs["seconds"].get<double>() * 1000.0);
        state.ResumeTiming();
    }
    state.counters["ours_ms"] = median(ours);
    state.counters["python_ms"] = median(python);
    state.counters["x_python"] = median(python) / median(ours);
    test::install_memory_vault();
}
BENCHMARK(PendingJobsBesidePython)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
