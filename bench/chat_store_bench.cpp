// The chat history at rest: one save and one load of 10, 1,000 and 10,000 conversations
// (about 3.7 KB of text each) through the chat store, beside their floor measured in the same
// run, interleaved: AES-256-GCM of the same bytes, written and synced (save), or read back
// and decrypted (load).
//
// Counters: "x_floor" (the store's median time over the floor's), "peak_x_text" (the most
// resident memory the operation added, over the size of the text: the kernel's high-water
// mark is reset before each operation), "text_mb".
#include "storage/chat_store.hpp"
#include "storage/memory_vault.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

using namespace qir;
using Clock = std::chrono::steady_clock;

constexpr int CHAT_RUNS = 5;

// The interface's conversation list: one object per conversation with its messages.
std::string chats_text(int conversations) {
    std::string text = "{";
    const std::string words = "The reply explains the plan step by step, with a list and a short example. ";
    for (int i = 0; i < conversations; ++i) {
        if (i) text += ',';
        text += fmt::format(R"("conv-{}":{{"id":"conv-{}","title":"Conversation {}","messages":[)", i, i, i);
        for (int m = 0; m < 8; ++m) {
            if (m) text += ',';
            std::string body;
            while (body.size() < 420) body += words;
            text += fmt::format(R"({{"role":"{}","content":"{}"}})", m % 2 ? "assistant" : "user", body);
        }
        text += "]}";
    }
    return text + "}";
}

// Kibibytes of the process's resident high-water mark, or its current size.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
    return 0;
}
// Resets the high-water mark to the current size (Linux: "5" into clear_refs).
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// AES-256-GCM of `text` into `out` (nonce, ciphertext, tag), or back.
bool floor_gcm(bool seal, const unsigned char* key, const std::string& in, std::string& out) {
    unsigned char nonce[12] = {3};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok;
    if (seal) {
        out.resize(12 + in.size() + 16);
        std::copy(nonce, nonce + 12, out.begin());
        auto* o = reinterpret_cast<unsigned char*>(out.data()) + 12;
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
             EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx, o + in.size(), &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + in.size()) == 1;
    } else {
        const std::size_t size = in.size() - 28;
        out.resize(size);
        auto* i = reinterpret_cast<const unsigned char*>(in.data());
        std::string tag = in.substr(12 + size);
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, i) == 1 &&
             EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, i + 12, static_cast<int>(size)) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + size, &len) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool write_synced(const std::filesystem::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One save or load of `conversations` through the store beside its floor, CHAT_RUNS times.
void chat_store_beside_floor(benchmark::State& state, bool saving) {
    const int conversations = static_cast<int>(state.range(0));
    test::TempDir dir;
    test::install_memory_vault();
    chat_store::ChatStore store(dir.path() / "chats.json");
    if (chat_store::load(store).kind != chat_store::ChatLoadOutcome::Kind::Missing) return state.SkipWithError("a fresh store");
    const std::string text = chats_text(conversations);
    if (auto saved = chat_store::save_if_loaded(store, text); !saved) return state.SkipWithError(saved.error().c_str());
    const unsigned char key[32] = {5};
    std::string sealed;
    floor_gcm(true, key, text, sealed);
    const auto floor_path = dir.path() / "floor.bin";

    std::vector<double> ours, floors, peaks;
    for (auto _ : state) {
        for (int run = 0; run < CHAT_RUNS; ++run) {
            if (saving) {
                std::string copy = text;  // what the command hands over
                reset_peak();
                const long before = status_kib("VmRSS:");
                auto start = Clock::now();
                auto saved = chat_store::save_if_loaded(store, std::move(copy));
                ours.push_back(ms_since(start));
                peaks.push_back((status_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(text.size()));
                if (!saved) return state.SkipWithError(saved.error().c_str());
                start = Clock::now();
                std::string out;
                bool ok = floor_gcm(true, key, text, out) && write_synced(floor_path, out);
                floors.push_back(ms_since(start));
                if (!ok) return state.SkipWithError("the floor's write failed");
            } else {
                reset_peak();
                const long before = status_kib("VmRSS:");
                auto start = Clock::now();
                {
                    auto outcome = chat_store::load(store);
                    ours.push_back(ms_since(start));
                    peaks.push_back((status_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(text.size()));
                    if (outcome.kind != chat_store::ChatLoadOutcome::Kind::Loaded || outcome.data.size() != text.size())
                        return state.SkipWithError("the chats did not load");
                }
                write_synced(floor_path, sealed);
                start = Clock::now();
                std::string out;
                bool ok = floor_gcm(false, key, read_whole(floor_path), out);
                floors.push_back(ms_since(start));
                if (!ok || out.size() != text.size()) return state.SkipWithError("the floor's read failed");
            }
        }
    }
    state.counters["ours_ms"] = median(ours);
    state.counters["floor_ms"] = median(floors);
    state.counters["x_floor"] = median(ours) / median(floors);
    state.counters["peak_x_text"] = *std::ranges::max_element(peaks);
    state.counters["text_mb"] = static_cast<double>(text.size()) / 1e6;
    test::install_memory_vault();
}

void ChatSaveBesideFloor(benchmark::State& state) { chat_store_beside_floor(state, true); }
void ChatLoadBesideFloor(benchmark::State& state) { chat_store_beside_floor(state, false); }
BENCHMARK(ChatSaveBesideFloor)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ChatLoadBesideFloor)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
