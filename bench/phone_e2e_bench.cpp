// Sealing for a phone and opening what it sent, 1 KiB messages, against raw OpenSSL
// AES-256-GCM of the same bytes: first without a replay file (the cost of the protocol
// itself: key derivation, counters, windows, the envelope text), then with the replay file
// written on every message, as on a computer whose data folder is known.
//
// Each benchmark reports "x_raw_gcm": its time per message divided by the time of one raw
// AES-256-GCM seal (or open) of the same 1 KiB, measured in the same run ("raw_gcm_ns").
#include "phone/e2e.hpp"
#include "phone/e2e_open.hpp"
#include "phone/e2e_sessions.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>

namespace {

using namespace qir;

constexpr std::size_t MESSAGE = 1024;
constexpr const char* SID = "0123456789abcdef0123456789abcdef";
constexpr int OPEN_ITERATIONS = 20000;

const std::string& plaintext() {
    static const std::string text(MESSAGE, 'm');
    return text;
}

// One raw seal or open of 1 KiB with OpenSSL's EVP interface, nothing else.
bool raw_gcm(bool seal, const unsigned char* key, const unsigned char* nonce, const unsigned char* in, unsigned char* out,
             unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = seal ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
                         EVP_EncryptUpdate(ctx, out, &len, in, MESSAGE) == 1 && EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
                         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1
                   : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
                         EVP_DecryptUpdate(ctx, out, &len, in, MESSAGE) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                         EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Nanoseconds of one raw operation, measured once per process.
double raw_nanos(bool seal) {
    static std::map<bool, double> measured;
    if (auto it = measured.find(seal); it != measured.end()) return it->second;
    unsigned char key[32] = {1}, nonce[12] = {2}, tag[16] = {}, in[MESSAGE] = {}, out[MESSAGE] = {};
    raw_gcm(true, key, nonce, in, out, tag);  // a valid tag for the opens
    std::copy(out, out + MESSAGE, in);
    constexpr int RUNS = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < RUNS; ++i) {
        bool ok = seal ? raw_gcm(true, key, nonce, in, out, tag) : raw_gcm(false, key, nonce, in, out, tag);
        benchmark::DoNotOptimize(ok);
    }
    const double nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / RUNS;
    measured[seal] = nanos;
    return nanos;
}

// The time per message since `start`, as a multiple of one raw operation.
double ratio_to_raw(std::chrono::steady_clock::time_point start, benchmark::IterationCount iterations, bool seal) {
    const double nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return nanos / static_cast<double>(iterations) / raw_nanos(seal);
}

void RawGcmSeal1K(benchmark::State& state) {
    unsigned char key[32] = {1}, nonce[12] = {2}, tag[16] = {}, in[MESSAGE] = {}, out[MESSAGE] = {};
    for (auto _ : state) benchmark::DoNotOptimize(raw_gcm(true, key, nonce, in, out, tag));
    state.SetBytesProcessed(state.iterations() * MESSAGE);
}
BENCHMARK(RawGcmSeal1K)->UseRealTime();

// A session as an activation leaves it, with or without a replay file.
struct Session {
    explicit Session(bool with_file) {
        std::optional<std::filesystem::path> path;
        if (with_file) path = dir.path() / "e2e_replay.json";
        state = std::make_unique<e2e_sessions::E2eReplayState>(path, std::nullopt, vault.adapter());
        auto held = state->lock();
        held->sessions.emplace();
        e2e_sessions::StoredSession s;
        s.phone_fp = "FP";
        s.phone_device_id = "phone";
        s.epoch = 1;
        s.rk.fill(7);
        held->sessions->insert_or_assign(SID, s);
        auto& replay = held->replay.sessions[SID];
        for (auto ch : {e2e::Channel::Relay, e2e::Channel::Job}) {
            replay.send[e2e::window_key(1, ch)] = 1;
            replay.recv[e2e::window_key(1, ch)] = e2e_sessions::fresh_window();
        }
    }
    struct MapVault {
        std::map<std::string, std::string> items;
        e2e_sessions::VaultAdapter adapter() {
            return {[this](const std::string& n) -> Result<std::optional<std::string>> {
                        auto it = items.find(n);
                        return it == items.end() ? std::optional<std::string>{} : std::optional<std::string>(it->second);
                    },
                    [this](const std::string& n, const std::string& v) -> Result<void> {
                        items[n] = v;
                        return {};
                    },
                    [this](const std::string& n) -> Result<void> {
                        items.erase(n);
                        return {};
                    }};
        }
    };
    test::TempDir dir;
    MapVault vault;
    std::unique_ptr<e2e_sessions::E2eReplayState> state;
};

void SealForPhone1K(benchmark::State& state) {
    Session session(state.range(0) != 0);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto held = session.state->lock();
        auto sealed = e2e_sessions::seal_for_phone(*held, SID, e2e::Channel::Relay, "approval.request", "ref-1", plaintext());
        if (!sealed) state.SkipWithError(sealed.error().c_str());
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(state.iterations() * MESSAGE);
    state.counters["x_raw_gcm"] = ratio_to_raw(start, state.iterations(), true);
    state.counters["raw_gcm_ns"] = raw_nanos(true);
}
BENCHMARK(SealForPhone1K)->Arg(0)->Arg(1)->ArgName("replay_file")->UseRealTime();

void OpenEnvelope1K(benchmark::State& state) {
    Session session(state.range(0) != 0);
    // The phone's messages, each with its own counter, made before the clock runs.
    const auto rk = session.state->lock()->sessions->at(SID).rk;
    const auto key = e2e_sessions::message_key(rk, SID, 1, e2e::Direction::P2D);
    std::vector<std::string> envelopes;
    for (int i = 0; i < OPEN_ITERATIONS; ++i) {
        auto e = e2e::seal_envelope(key, {SID, 1, e2e::Direction::P2D, e2e::Channel::Relay, "command", "p", std::uint64_t(i + 1)},
                                    phone_crypto::bytes_of(plaintext()));
        envelopes.push_back(e2e::envelope_to_text(*e));
    }
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto held = session.state->lock();
        auto opened = e2e::open_envelope(*held, envelopes[next++], e2e::Channel::Relay, "command", std::nullopt);
        if (!opened) state.SkipWithError("an envelope was refused");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * MESSAGE);
    state.counters["x_raw_gcm"] = ratio_to_raw(start, state.iterations(), false);
    state.counters["raw_gcm_ns"] = raw_nanos(false);
}
BENCHMARK(OpenEnvelope1K)->Arg(0)->Arg(1)->ArgName("replay_file")->Iterations(OPEN_ITERATIONS)->UseRealTime();

}  // namespace
