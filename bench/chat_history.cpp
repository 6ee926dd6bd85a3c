// The chat history at rest, as the interface meets it: save_chats and load_chats of the real
// program (--headless, its vault in a private gnome-keyring) at 10, 1,000 and 10,000
// conversations (about 3.9 KB of text each), beside their floor measured in this process in
// the same run, interleaved: AES-256-GCM of the same text, written and synced (save), or read
// back and decrypted (load). Every load runs in a freshly started program, once its set-up
// has ended. Several programs
// may be given (an earlier build beside this one): their runs take turns with each other and
// with the floor.
//
// Prints per size and program the medians of the command's time (from the request's first
// byte to the answer's last) and of the floor's, their ratio, and the most resident memory
// the command added over the size of the text (the program's high-water mark is reset before
// each call). Beside them, for reference only (the ratios stay against the floor): the floor
// done in the saved file's own form (the sealed text in base64, written to a temporary
// file, synced, renamed over the file, the folder synced; read back, decoded, decrypted),
// and the program's answer to is_admin_build, a command that does no work.
//
// usage: qir_chat_history_bench [--runs N] [--size CONVERSATIONS]... [program ...]
//        (default: this build's program, 5 runs, the three sizes)
#include "support/app_process.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace qir;
using Clock = std::chrono::steady_clock;

constexpr int SIZES[] = {10, 1000, 10000};  // conversations

// The interface's conversation list: one object per conversation with its messages.
std::string chats_text(int conversations) {
    std::string text = "{";
    const std::string words = "The reply explains the plan step by step, with a list and a short example. ";
    std::string body;
    while (body.size() < 420) body += words;
    for (int i = 0; i < conversations; ++i) {
        if (i) text += ',';
        text += fmt::format(R"("conv-{}":{{"id":"conv-{}","title":"Conversation {}","messages":[)", i, i, i);
        for (int m = 0; m < 8; ++m) {
            if (m) text += ',';
            text += fmt::format(R"({{"role":"{}","content":"{}"}})", m % 2 ? "assistant" : "user", body);
        }
        text += "]}";
    }
    return text + "}";
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// ---- the program's memory -------------------------------------------------------------------

long status_kib(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return 0;
}

// Resets the high-water mark to the current size (Linux: "5" into clear_refs).
void reset_peak(pid_t pid) {
    std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
    clear << "5";
}

// ---- one call to the bridge -------------------------------------------------------------------

struct Answer {
    int status = 0;
    std::string body;
};

bool send_all(int fd, std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    std::size_t left = head.size() + body.size();
    int first = 0;
    while (left > 0) {
        ssize_t n = ::writev(fd, parts + first, 2 - first);
        if (n <= 0) return false;
        left -= static_cast<std::size_t>(n);
        for (auto written = static_cast<std::size_t>(n); written > 0 && first < 2;) {
            std::size_t step = std::min(written, parts[first].iov_len);
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            written -= step;
            if (parts[first].iov_len == 0) ++first;
        }
    }
    return true;
}

// POSTs `body` to /ipc/<command> on a fresh connection and reads the whole answer with large
// reads into a buffer of the announced length, so the client costs no more than the bytes.
std::optional<Answer> call(const test::AppProcess& app, std::string_view command, std::string_view body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(app.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    const std::string head = fmt::format(
        "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-QIR-Key: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        command, app.port(), app.key(), body.size());
    if (!send_all(fd, head, body)) return std::nullopt;
    std::string got(64 * 1024, '\0');
    std::size_t have = 0, header_end = std::string::npos;
    while (header_end == std::string::npos) {
        ssize_t n = ::read(fd, got.data() + have, got.size() - have);
        if (n <= 0) return std::nullopt;
        have += static_cast<std::size_t>(n);
        header_end = std::string_view(got.data(), have).find("\r\n\r\n");
    }
    std::string_view headers(got.data(), header_end);
    Answer answer;
    answer.status = std::atoi(std::string(headers.substr(9, 3)).c_str());
    auto length_at = headers.find("Content-Length: ");
    if (length_at == std::string_view::npos) return std::nullopt;
    const std::size_t length = std::stoul(std::string(headers.substr(length_at + 16)));
    const std::size_t body_start = header_end + 4;
    answer.body.resize(length);
    std::size_t done = std::min(length, have - body_start);
    std::copy_n(got.data() + body_start, done, answer.body.data());
    while (done < length) {
        ssize_t n = ::read(fd, answer.body.data() + done, std::min<std::size_t>(length - done, 1 << 20));
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return answer;
}

// ---- the floor ------------------------------------------------------------------------------

const unsigned char FLOOR_KEY[32] = {5};

// AES-256-GCM of `in` into `out` (nonce, ciphertext, tag), or back.
bool floor_gcm(bool seal, std::string_view in, std::string& out) {
    unsigned char nonce[12] = {3};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    if (seal) {
        out.resize(12 + in.size() + 16);
        std::copy(nonce, nonce + 12, out.begin());
        auto* o = reinterpret_cast<unsigned char*>(out.data()) + 12;
        return EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, FLOOR_KEY, nonce) == 1 &&
               EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
               EVP_EncryptFinal_ex(ctx.get(), o + in.size(), &len) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + in.size()) == 1;
    }
    if (in.size() < 28) return false;
    const std::size_t size = in.size() - 28;
    out.resize(size);
    auto* i = reinterpret_cast<const unsigned char*>(in.data());
    unsigned char tag[16];
    std::copy_n(i + 12 + size, 16, tag);
    return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, FLOOR_KEY, i) == 1 &&
           EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, i + 12, static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + size, &len) == 1;
}

bool write_synced(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The whole file in one read into a buffer of its size.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        for (std::size_t done = 0; ok && done < bytes.size();) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok ? std::optional(std::move(bytes)) : std::nullopt;
}

// The floor in the saved file's own form: base64 of the sealed bytes, replaced atomically.
bool write_replaced(const std::filesystem::path& path, std::string_view sealed) {
    std::string file(4 * ((sealed.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(file.data()), reinterpret_cast<const unsigned char*>(sealed.data()),
                    static_cast<int>(sealed.size()));
    const auto temporary = path.string() + ".tmp";
    if (!write_synced(temporary, file) || ::rename(temporary.c_str(), path.c_str()) != 0) return false;
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0) ::close(folder);
    return synced;
}

std::optional<std::string> read_decoded(const std::filesystem::path& path) {
    auto file = read_whole(path);
    if (!file || file->size() % 4 != 0) return std::nullopt;
    std::string sealed(file->size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sealed.data()), reinterpret_cast<const unsigned char*>(file->data()),
                                     static_cast<int>(file->size()));
    if (size < 0) return std::nullopt;
    const std::size_t padding = file->ends_with("==") ? 2 : file->ends_with("=") ? 1 : 0;
    sealed.resize(static_cast<std::size_t>(size) - padding);
    return sealed;
}

// ---- the runs -------------------------------------------------------------------------------

// One program under test: its own home, keyring and figures.
struct Subject {
    std::filesystem::path program;
    std::filesystem::path home;
    std::unique_ptr<test::KeyringSession> keyring;
    std::vector<double> save_ms, load_ms, save_peak, load_peak;
};

std::unique_ptr<test::AppProcess> start(Subject& subject) {
    auto app = std::make_unique<test::AppProcess>(
        subject.home, std::vector<std::string>{}, std::string{},
        test::Launch{.binary = subject.program, .env = {"DBUS_SESSION_BUS_ADDRESS=" + subject.keyring->bus_address()}});
    // Commands wait for the program's set-up; the first answer marks its end, so the
    // figures are the commands' own.
    if (!app->wait_ready() || !call(*app, "is_admin_build", "{}")) {
        std::fprintf(stderr, "%s did not start:\n%s\n", subject.program.c_str(), app->output().c_str());
        return nullptr;
    }
    return app;
}

// The call timed, with the memory it added over `text_bytes`.
std::optional<Answer> measured(const test::AppProcess& app, std::string_view command, std::string_view body, double text_bytes,
                               std::vector<double>& times, std::vector<double>& peaks) {
    const long before = status_kib(app.pid(), "VmRSS:");
    reset_peak(app.pid());
    const auto start = Clock::now();
    auto answer = call(app, command, body);
    times.push_back(ms_since(start));
    peaks.push_back(static_cast<double>(status_kib(app.pid(), "VmHWM:") - before) * 1024.0 / text_bytes);
    if (!answer || answer->status != 200) {
        std::fprintf(stderr, "%.*s answered %d: %.300s\n", static_cast<int>(command.size()), command.data(), answer ? answer->status : 0,
                     answer ? answer->body.c_str() : "(no answer)");
        return std::nullopt;
    }
    return answer;
}

void stop(std::unique_ptr<test::AppProcess>& app) {
    app->terminate();
    app->wait_exit();
    app.reset();
}

int run_size(std::vector<Subject>& subjects, int conversations, int runs, const std::filesystem::path& scratch) {
    const std::string text = chats_text(conversations);
    const std::string body = nlohmann::json{{"dataJson", text}}.dump();
    const double bytes = static_cast<double>(text.size());
    std::vector<double> save_floor, load_floor, save_own_form, load_own_form, no_work;
    std::string sealed;
    if (!floor_gcm(true, text, sealed)) return 1;
    for (auto& subject : subjects) subject.save_ms.clear(), subject.load_ms.clear(), subject.save_peak.clear(), subject.load_peak.clear();

    // Saves: each program keeps running; a first load lets it save.
    std::vector<std::unique_ptr<test::AppProcess>> apps;
    for (auto& subject : subjects) {
        apps.push_back(start(subject));
        if (!apps.back() || !call(*apps.back(), "load_chats", "{}")) return 1;
    }
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < subjects.size(); ++i)
            if (!measured(*apps[i], "save_chats", body, bytes, subjects[i].save_ms, subjects[i].save_peak)) return 1;
        const auto start = Clock::now();
        std::string out;
        if (!floor_gcm(true, text, out) || !write_synced(scratch / "floor.bin", out)) return 1;
        save_floor.push_back(ms_since(start));
        const auto own_start = Clock::now();
        if (!floor_gcm(true, text, out) || !write_replaced(scratch / "own-form.json", out)) return 1;
        save_own_form.push_back(ms_since(own_start));
        const auto call_start = Clock::now();
        if (!call(*apps.front(), "is_admin_build", "{}")) return 1;
        no_work.push_back(ms_since(call_start));
    }
    for (auto& app : apps) stop(app);

    // Loads: a fresh program each time, reading what its last save wrote.
    if (!write_synced(scratch / "floor.bin", sealed)) return 1;
    for (int run = 0; run < runs; ++run) {
        for (auto& subject : subjects) {
            auto app = start(subject);
            if (!app) return 1;
            auto answer = measured(*app, "load_chats", "{}", bytes, subject.load_ms, subject.load_peak);
            if (!answer) return 1;
            auto reply = nlohmann::json::parse(answer->body, nullptr, false);
            if (!reply.is_object() || reply.value("status", "") != "loaded" || reply.value("data", "") != text) {
                std::fprintf(stderr, "%s did not load the saved chats whole\n", subject.program.c_str());
                return 1;
            }
            stop(app);
        }
        const auto start = Clock::now();
        auto read = read_whole(scratch / "floor.bin");
        std::string out;
        if (!read || !floor_gcm(false, *read, out) || out.size() != text.size()) return 1;
        load_floor.push_back(ms_since(start));
        const auto own_start = Clock::now();
        auto decoded = read_decoded(scratch / "own-form.json");
        if (!decoded || !floor_gcm(false, *decoded, out) || out.size() != text.size()) return 1;
        load_own_form.push_back(ms_since(own_start));
    }

    std::printf("%d conversations (%.2f MB of text): floor save %.2f ms, load %.2f ms\n", conversations, bytes / 1e6, median(save_floor),
                median(load_floor));
    std::printf("  for reference: the floor in the file's own form: save %.2f ms, load %.2f ms; is_admin_build answered in %.2f ms\n",
                median(save_own_form), median(load_own_form), median(no_work));
    for (const auto& subject : subjects)
        std::printf("  %-40s save %8.2f ms = %5.2fx the floor, peak %4.2fx the text | load %8.2f ms = %5.2fx the floor, peak %4.2fx the text\n",
                    subject.program.c_str(), median(subject.save_ms), median(subject.save_ms) / median(save_floor),
                    *std::ranges::max_element(subject.save_peak), median(subject.load_ms), median(subject.load_ms) / median(load_floor),
                    *std::ranges::max_element(subject.load_peak));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::vector<int> sizes;
    std::vector<std::filesystem::path> programs;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--size" && i + 1 < argc) sizes.push_back(std::max(1, std::atoi(argv[++i])));
        else programs.emplace_back(arg);
    }
    if (sizes.empty()) sizes.assign(std::begin(SIZES), std::end(SIZES));
    if (programs.empty()) programs.push_back(test::desktop_binary());

    test::TempDir dir;
    std::vector<Subject> subjects;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        Subject subject{programs[i], dir.path() / fmt::format("home-{}", i), nullptr, {}, {}, {}, {}};
        std::filesystem::create_directories(subject.home / "data" / "com.torvan.qirdesktop");
        subject.keyring = std::make_unique<test::KeyringSession>(subject.home);
        if (!subject.keyring->failure().empty()) {
            std::fprintf(stderr, "no keyring: %s\n", subject.keyring->failure().c_str());
            return 1;
        }
        subjects.push_back(std::move(subject));
    }
    std::printf("runs of each: %d, interleaved; load average at the start: ", runs);
    std::ifstream load("/proc/loadavg");
    std::string average;
    std::getline(load, average);
    std::printf("%s\n", average.c_str());
    for (int conversations : sizes)
        if (run_size(subjects, conversations, runs, dir.path()) != 0) return 1;
    return 0;
}
