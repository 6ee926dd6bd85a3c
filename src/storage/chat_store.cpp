#include "storage/chat_store.hpp"

#include "core/encoding.hpp"
#include "core/file_read.hpp"
#include "core/json_escape.hpp"
#include "core/json_depth.hpp"
#include "core/fd.hpp"
#include "core/fs_atomic.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/keystore.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <limits>
#include <span>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qir::chat_store {
namespace {

constexpr std::string_view LOG_APP = log::APP;
constexpr std::string_view LOG = "qir_desktop_lib::chat_store";

// Replies of the commands.
constexpr std::string_view NOT_READY = "Chat store is not ready yet";
constexpr std::string_view REFUSED_NOT_LOADED = "Chats are not being saved: the saved chats have not been loaded yet.";
constexpr std::string_view REFUSED_UNREADABLE = "Chats are not being saved: the saved chats could not be read ({}).";
constexpr std::string_view SAVE_FAILED = "Chat save failed: {}";
constexpr std::string_view SAVE_KEY_FAILED =
    "Chat save failed: the encryption key could not be read or stored in the credential store ({})";
constexpr std::string_view LOAD_FAILED = "Chat load failed: {}";
constexpr std::string_view FLUSH_FAILED = "Chat flush failed: {}";
constexpr std::string_view ENCRYPTION_FAILED = "encryption failed";

// Reasons a load gives.
constexpr std::string_view REASON_OPEN = "it could not be opened ({})";
constexpr std::string_view REASON_EMPTY = "the file is empty (an interrupted save)";
constexpr std::string_view REASON_PARSE = "the file is damaged ({})";
constexpr std::string_view REASON_NOT_OBJECT = "the file is damaged (not a JSON object)";
constexpr std::string_view REASON_NOT_TEXT = "the file is damaged (the chats entry is not text)";
constexpr std::string_view REASON_KEY_UNREADABLE = "the key that unlocks them could not be read from the credential store ({})";
constexpr std::string_view REASON_KEY_GONE = "the key that encrypted them is no longer in the credential store";
constexpr std::string_view REASON_UNDECRYPTABLE = "they could not be decrypted (damaged, or encrypted with another key)";
constexpr std::string_view REASON_NOT_MOVED = "{}, and it could not be moved aside ({})";

// Key failures.
constexpr std::string_view KEY_DAMAGED = "the saved chat key is damaged";
constexpr std::string_view KEY_NOT_STORED = "the chat key could not be stored";
constexpr std::string_view NO_PARENT = "no parent folder";

// Log lines.
constexpr std::string_view LOG_NO_FOLDER = "[chats] no app data folder, chats will not be saved: {}";
constexpr std::string_view LOG_RECOVERED = "[chats] saved chats were damaged ({}); kept at {}, starting fresh";
constexpr std::string_view LOG_UNREADABLE = "[chats] saved chats could not be read ({}); saving is off until a load succeeds";
constexpr std::string_view LOG_REENCRYPT = "[chats] could not encrypt the saved chats yet: {}";
constexpr std::string_view LOG_COPY_FAILED = "[chats] could not keep a copy of the unreadable chats file: {}";
constexpr std::string_view LOG_FLUSH_FAILED = "[chats] flush on exit failed: {}";

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Fills `out` from the kernel's random source (the same source /dev/urandom serves).
bool os_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
        auto n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- AES-256-GCM ------------------------------------------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// EVP lengths are ints; long texts pass in pieces.
constexpr std::size_t CHUNK = 1 << 30;

template <class Update>
bool run_chunks(Update update, const unsigned char* in, std::size_t size, unsigned char* out) {
    for (std::size_t done = 0; done < size;) {
        int piece = static_cast<int>(std::min(CHUNK, size - done));
        int written = 0;
        if (update(out + done, &written, in + done, piece) != 1 || written != piece) return false;
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

// Standard base64 of bytes handed over in pieces, appended to `out`: three-byte groups are
// encoded as they complete, the rest waits for the next piece.
class Base64Appender {
public:
    explicit Base64Appender(std::string& out) : m_out(out) {}
    void put(const unsigned char* data, std::size_t size) {
        while (m_held > 0 && m_held < 3 && size > 0) {
            m_carry[m_held++] = *data++;
            --size;
        }
        if (m_held == 3) {
            encoding::base64_append(m_out, std::span(m_carry, 3));
            m_held = 0;
        }
        const std::size_t whole = size / 3 * 3;
        if (whole > 0) encoding::base64_append(m_out, std::span(data, whole));
        for (std::size_t i = whole; i < size; ++i) m_carry[m_held++] = data[i];
    }
    void finish() {
        if (m_held > 0) encoding::base64_append(m_out, std::span(m_carry, m_held));
        m_held = 0;
    }

private:
    std::string& m_out;
    unsigned char m_carry[3] = {};
    std::size_t m_held = 0;
};

// The sealed form of `text` ("qir-enc-v1:" + base64 of nonce, ciphertext and tag), handed to
// `put` a piece at a time, sealed and encoded as it goes, so that neither the ciphertext nor
// its encoding is ever held whole beside the text. `sealed` turns false when the encryption
// (not `put`) failed.
bool put_sealed(const ChatKey& key, std::string_view text, const fs_atomic::Put& put, bool& sealed) {
    sealed = false;
    unsigned char nonce[NONCE_BYTES];
    if (!os_random(nonce, NONCE_BYTES)) return false;
    auto ctx = new_ctx();
    if (!ctx) return false;
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(AAD_LABEL.data()),
                          static_cast<int>(AAD_LABEL.size())) != 1)
        return false;
    constexpr std::size_t PIECE = 3 << 16;  // a multiple of 3: the pieces encode without a carry
    std::string out;                        // the encoded piece on its way to `put`
    out.reserve(ENC_PREFIX.size() + (NONCE_BYTES + std::min(PIECE, text.size()) + TAG_BYTES + 2) / 3 * 4);
    out += ENC_PREFIX;
    Base64Appender encoded(out);
    encoded.put(nonce, NONCE_BYTES);
    std::vector<unsigned char> piece(std::min(PIECE, std::max<std::size_t>(text.size(), 1)));
    auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t done = 0; done < text.size();) {
        const std::size_t size = std::min(piece.size(), text.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), piece.data(), &written, in + done, static_cast<int>(size)) != 1 ||
            written != static_cast<int>(size))
            return false;
        encoded.put(piece.data(), size);
        done += size;
        if (done < text.size()) {
            sealed = true;
            if (!put(out)) return false;
            sealed = false;
            out.clear();
        }
    }
    unsigned char tag[TAG_BYTES];
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag) != 1)
        return false;
    encoded.put(tag, TAG_BYTES);
    encoded.finish();
    sealed = true;
    return put(out);
}

std::optional<std::string> gcm_open(const ChatKey& key, std::span<const unsigned char> blob) {
    if (blob.size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
    std::size_t text_size = blob.size() - NONCE_BYTES - TAG_BYTES;
    const unsigned char* nonce = blob.data();
    const unsigned char* cipher = blob.data() + NONCE_BYTES;
    std::vector<unsigned char> tag(blob.end() - TAG_BYTES, blob.end());
    auto ctx = new_ctx();
    if (!ctx) return std::nullopt;
    std::string text(text_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(text.data());
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(AAD_LABEL.data()),
                                static_cast<int>(AAD_LABEL.size())) == 1 &&
              run_chunks([&](unsigned char* o, int* w, const unsigned char* i, int n) { return EVP_DecryptUpdate(ctx.get(), o, w, i, n); },
                         cipher, text_size, out) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + text_size, &len) == 1;
    if (!ok) {
        // Unauthenticated plaintext never leaves this function.
        wipe(text);
        return std::nullopt;
    }
    return text;
}

// ---- files ------------------------------------------------------------------------------

// The parser's message without the text it quotes after "last read:": that is the token it
// stopped in, which for a plain conversation cut short is the user's own words, and the
// reason goes to the reply, the log and (as an error) telemetry.
std::string parse_message(std::string_view message) {
    constexpr std::string_view QUOTED = "; last read: '";
    auto at = message.find(QUOTED);
    if (at == std::string_view::npos) return std::string(message);
    std::string kept(message.substr(0, at));
    if (auto expected = message.rfind("'; expected "); expected != std::string_view::npos && expected >= at + QUOTED.size() - 1)
        kept += message.substr(expected + 1);
    return kept;
}

bool blank(std::string_view bytes) { return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos; }

std::string local_stamp() {
    auto now = std::chrono::system_clock::to_time_t(rt::clock().now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Moves the file to the first free backup name. The rename refuses to replace an existing
// file, so a backup that appeared since the name was chosen is never overwritten.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto target = TRY(backup_path(path));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return fail(errno_text(errno));
        // A file system without no-replace renames: the name was free a moment ago.
        if (::rename(path.c_str(), target.c_str()) == 0) return target;
        return fail(errno_text(errno));
    }
    return fail(errno_text(EEXIST));
}

Result<void> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    fd::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(errno_text(errno));
    fd::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail(errno_text(errno));
    auto abandon = [&](int err) {
        ::unlink(to.c_str());
        return fail(errno_text(err));
    };
    char buffer[1 << 16];
    for (;;) {
        auto n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        if (n == 0) break;
        if (!fd::write_all(out.fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return abandon(errno);
    }
    if (::fsync(out.fd) != 0) return abandon(errno);
    return {};
}

// ---- the store ----------------------------------------------------------------------------

// The file's bytes as this store writes them; any other form is read as JSON.
constexpr std::string_view FILE_HEAD = "{\n  \"chats\": \"";
constexpr std::string_view FILE_TAIL = "\"\n}";

// Tens of megabytes go back to the system a page at a time, which takes milliseconds: a
// large text written to disk is dropped on the blocking pool, after the save has answered.
constexpr std::size_t RELEASED_LATER_BYTES = 1 << 20;

void release(std::string text) {
    if (text.capacity() < RELEASED_LATER_BYTES) return;
    rt::spawn_blocking([text = std::move(text)]() mutable { std::string().swap(text); });
}

// Writes the pending text (the caller holds the store's lock); the text stays pending on failure.
Result<void> save_pending(const std::filesystem::path& path, std::optional<std::string>& pending) {
    if (!pending) return {};
    auto key = chat_key_or_create();
    if (!key) return fail(fmt::format(SAVE_KEY_FAILED, key.error()));
    // The bytes JSON's two-space form gives {"chats": sealed}: base64 needs no escaping, so
    // they are laid out directly, the text sealed into the file a piece at a time.
    bool sealed = true;
    auto written = write_atomic(path, [&](const fs_atomic::Put& put) {
        return put(FILE_HEAD) && put_sealed(*key, *pending, put, sealed) && put(FILE_TAIL);
    });
    if (!written) return fail(fmt::format(SAVE_FAILED, sealed ? written.error() : std::string(ENCRYPTION_FAILED)));
    release(std::move(*pending));
    pending.reset();
    return {};
}

ChatLoadOutcome damaged(const std::filesystem::path& path, std::string reason);

// The file stays where it is; a safety copy is attempted.
ChatLoadOutcome unreadable(const std::filesystem::path& path, std::string reason) {
    return ChatLoadOutcome{ChatLoadOutcome::Kind::Unreadable, {}, std::move(reason), keep_copy(path)};
}

ChatLoadOutcome damaged(const std::filesystem::path& path, std::string reason) {
    auto moved = move_aside(path);
    if (!moved) return unreadable(path, fmt::format(REASON_NOT_MOVED, reason, moved.error()));
    sync_parent_dir(path);
    return ChatLoadOutcome{ChatLoadOutcome::Kind::Recovered, {}, std::move(reason), *moved};
}

// The sealed text of a file in exactly the form this store writes, found without parsing it
// as JSON; empty for any other form (an older file, another layout, a damaged one).
std::string_view own_form_seal(std::string_view bytes) {
    if (bytes.size() < FILE_HEAD.size() + ENC_PREFIX.size() + FILE_TAIL.size() || !bytes.starts_with(FILE_HEAD) ||
        !bytes.ends_with(FILE_TAIL))
        return {};
    auto sealed = bytes.substr(FILE_HEAD.size(), bytes.size() - FILE_HEAD.size() - FILE_TAIL.size());
    if (!sealed.starts_with(ENC_PREFIX)) return {};
    auto is_base64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    };
    if (!std::ranges::all_of(sealed.substr(ENC_PREFIX.size()), is_base64)) return {};
    return sealed;
}

// The plaintext of nonce, ciphertext and tag, which must be UTF-8.
std::optional<std::string> open_blob(const ChatKey& key, std::string_view blob) {
    auto text = gcm_open(key, std::span(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()));
    if (!text) return std::nullopt;
    if (!unicode::valid_utf8(*text)) {
        wipe(*text);
        return std::nullopt;
    }
    return text;
}

ChatLoadOutcome loaded(std::string text) { return ChatLoadOutcome{ChatLoadOutcome::Kind::Loaded, std::move(text), {}, {}}; }

// What load_chats writes around the text it loaded, and the room the text's buffer keeps for
// that and for its escapes, so that the reply is written where the text lies.
constexpr std::string_view REPLY_HEAD = R"({"status":"loaded","data":)";
constexpr std::string_view REPLY_TAIL = R"(,"reason":null,"backup":null})";
std::size_t reply_room(std::size_t text_size) { return text_size / 4 + REPLY_HEAD.size() + REPLY_TAIL.size() + 2; }

bool read_at(int fd, char* out, std::size_t size, off_t offset) {
    while (size > 0) {
        auto n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Decrypts the blob that the file's `symbols` base64 symbols from `offset` on spell (nonce,
// ciphertext, tag) into `out` (`size` bytes, the ciphertext's length), reading, decoding and
// decrypting a piece at a time. False for anything base64_decode or the tag refuses.
bool open_file_blob(int fd, off_t offset, std::size_t symbols, const ChatKey& key, char* out, std::size_t size) {
    constexpr std::size_t PIECE_SYMBOLS = 1 << 18;  // a multiple of 4: the pieces decode on their own
    std::vector<char> piece(std::min(PIECE_SYMBOLS, symbols));
    std::vector<unsigned char> bytes(piece.size() / 4 * 3);
    unsigned char nonce[NONCE_BYTES];
    unsigned char tag[TAG_BYTES];
    auto ctx = new_ctx();
    if (!ctx) return false;
    const std::size_t tag_at = NONCE_BYTES + size;  // in the blob
    std::size_t at = 0;
    for (std::size_t done = 0; done < symbols;) {
        const std::size_t take = std::min(piece.size(), symbols - done);
        if (!read_at(fd, piece.data(), take, offset + static_cast<off_t>(done))) return false;
        // Padding may only end the whole text, never a piece of it.
        if (done + take < symbols && (piece[take - 1] == '=' || piece[take - 2] == '=')) return false;
        auto decoded = encoding::base64_decode_into(std::string_view(piece.data(), take), bytes.data());
        if (!decoded) return false;
        const unsigned char* p = bytes.data();
        std::size_t left = *decoded;
        if (at < NONCE_BYTES) {
            // The first piece holds the whole nonce: the blob is at least a nonce and a tag long.
            std::copy_n(p, NONCE_BYTES, nonce);
            int len = 0;
            if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
                EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) != 1 ||
                EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(AAD_LABEL.data()),
                                  static_cast<int>(AAD_LABEL.size())) != 1)
                return false;
            p += NONCE_BYTES;
            left -= NONCE_BYTES;
            at = NONCE_BYTES;
        }
        const std::size_t cipher = std::min(left, tag_at - std::min(at, tag_at));
        int written = 0;
        if (cipher > 0 && (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out) + (at - NONCE_BYTES), &written, p,
                                             static_cast<int>(cipher)) != 1 ||
                           written != static_cast<int>(cipher)))
            return false;
        for (std::size_t i = cipher; i < left; ++i) tag[at + i - tag_at] = p[i];
        at += left;
        done += take;
    }
    int len = 0;
    return at == tag_at + TAG_BYTES && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out) + size, &len) == 1;
}

// A file in exactly the layout this store writes, opened a piece at a time: read, decoded and
// decrypted straight into a text of its size, with room behind it for the reply (reply_room).
// None for anything else (another layout, a stray character, a key that cannot be read, a seal
// that does not open), which the whole-file reading then reports as it always has.
std::optional<std::string> load_own_form(const std::filesystem::path& path) {
    fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto file_size = static_cast<std::size_t>(st.st_size);
    const std::size_t head_size = FILE_HEAD.size() + ENC_PREFIX.size();
    if (file_size < head_size + 4 + FILE_TAIL.size()) return std::nullopt;
    const std::size_t symbols = file_size - head_size - FILE_TAIL.size();
    if (symbols % 4 != 0) return std::nullopt;
    std::string head(head_size, '\0');
    std::string end(4 + FILE_TAIL.size(), '\0');
    if (!read_at(file.fd, head.data(), head.size(), 0) || !read_at(file.fd, end.data(), end.size(), static_cast<off_t>(file_size - end.size())))
        return std::nullopt;
    if (!head.starts_with(FILE_HEAD) || !head.ends_with(ENC_PREFIX) || !end.ends_with(FILE_TAIL)) return std::nullopt;
    const std::size_t padding = end[3] == '=' ? (end[2] == '=' ? 2 : 1) : 0;
    const std::size_t blob_size = symbols / 4 * 3 - padding;
    if (blob_size < NONCE_BYTES + TAG_BYTES) return std::nullopt;
    auto key = read_chat_key();
    if (!key || !*key) return std::nullopt;
    const std::size_t size = blob_size - NONCE_BYTES - TAG_BYTES;
    std::string text;
    text.reserve(size + reply_room(size));
    bool opened = false;
    // (The size is the one asked for: GCC 12 hands the operation the buffer's capacity.)
    text.resize_and_overwrite(size, [&](char* out, std::size_t) {
        opened = open_file_blob(file.fd, static_cast<off_t>(head_size), symbols, **key, out, size);
        return size;
    });
    if (!opened || !unicode::valid_utf8(text)) {
        // Unauthenticated plaintext never leaves this function.
        wipe(text);
        return std::nullopt;
    }
    return text;
}

// Steps of a load up to the outcome; the caller holds the lock and records the state.
ChatLoadOutcome load_locked(const std::filesystem::path& path, std::optional<std::string>& pending) {
    if (auto text = load_own_form(path)) return loaded(std::move(*text));
    // The user's chats are read whatever their size: refusing them would set them aside.
    auto read = file_read::read_all_detailed(path, std::numeric_limits<std::size_t>::max(), {.final_link = file_read::FinalLink::Followed});
    if (!read && read.error().error == ENOENT) return ChatLoadOutcome{};
    if (!read) return unreadable(path, fmt::format(REASON_OPEN, read.error().error != 0 ? errno_text(read.error().error) : read.error().reason));
    std::string bytes = std::move(*read);
    if (blank(bytes)) return damaged(path, std::string(REASON_EMPTY));

    std::string text = "{}";
    std::string_view sealed = own_form_seal(bytes);
    if (sealed.empty()) {
        if (!json_depth::within_limit(bytes)) return damaged(path, std::string(json_depth::TOO_DEEP));
        nlohmann::json document;
        try {
            document = nlohmann::json::parse(bytes);
        } catch (const nlohmann::json::exception& e) {
            return damaged(path, fmt::format(REASON_PARSE, parse_message(e.what())));
        }
        if (!document.is_object()) return damaged(path, std::string(REASON_NOT_OBJECT));
        if (auto member = document.find("chats"); member != document.end()) {
            if (!member->is_string()) return damaged(path, std::string(REASON_NOT_TEXT));
            text = std::move(member->get_ref<std::string&>());
        }
        std::string().swap(bytes);
        sealed = text;
    }

    if (!sealed.starts_with(ENC_PREFIX)) {
        // An older, plain form: rewrite it sealed right away, and keep it pending if that fails.
        pending = text;
        if (auto saved = save_pending(path, pending); !saved) log::warn(LOG, LOG_REENCRYPT, saved.error());
        return loaded(std::move(text));
    }

    auto key = read_chat_key();
    if (!key) return ChatLoadOutcome{ChatLoadOutcome::Kind::Unreadable, {}, fmt::format(REASON_KEY_UNREADABLE, key.error()), {}};
    if (!*key) return damaged(path, std::string(REASON_KEY_GONE));
    auto blob = encoding::base64_decode(sealed.substr(ENC_PREFIX.size()));
    // The file's copy goes before the plaintext is made.
    std::string().swap(bytes);
    std::string().swap(text);
    if (!blob) return damaged(path, std::string(REASON_UNDECRYPTABLE));
    auto opened = open_blob(**key, *blob);
    if (!opened) return damaged(path, std::string(REASON_UNDECRYPTABLE));
    return loaded(std::move(*opened));
}

}  // namespace

ChatKey::~ChatKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

std::string_view status_text(ChatLoadOutcome::Kind kind) {
    switch (kind) {
        case ChatLoadOutcome::Kind::Missing: return "missing";
        case ChatLoadOutcome::Kind::Loaded: return "loaded";
        case ChatLoadOutcome::Kind::Recovered: return "recovered";
        case ChatLoadOutcome::Kind::Unreadable: return "unreadable";
    }
    return "unreadable";
}

void setup(shell::App& app) {
    const auto& folder = app.paths().data_dir;
    if (folder.empty()) {
        log::error(LOG_APP, LOG_NO_FOLDER, "the data folder could not be resolved");
        return;
    }
    app.state().manage(std::make_shared<ChatStore>(folder / FILE_NAME));
}

std::shared_ptr<ChatStore> store(shell::App& app) { return app.state().try_get<ChatStore>(); }

ChatLoadOutcome load(ChatStore& store) {
    auto progress = store.m_progress.lock();
    auto outcome = load_locked(store.m_path, progress->pending);
    if (outcome.kind == ChatLoadOutcome::Kind::Unreadable) {
        progress->load_error = outcome.reason;
        progress->load_succeeded = false;
    } else {
        progress->load_error.reset();
        progress->load_succeeded = true;
    }
    return outcome;
}

Result<void> save_if_loaded(ChatStore& store, std::string text) {
    auto progress = store.m_progress.lock();
    if (progress->load_error) return fail(fmt::format(REFUSED_UNREADABLE, *progress->load_error));
    if (!progress->load_succeeded) return fail(std::string(REFUSED_NOT_LOADED));
    progress->pending = std::move(text);
    return save_pending(store.m_path, progress->pending);
}

void flush(ChatStore& store) {
    auto progress = store.m_progress.lock();
    if (progress->load_error || !progress->load_succeeded) return;
    if (auto saved = save_pending(store.m_path, progress->pending); !saved) log::warn(LOG, LOG_FLUSH_FAILED, saved.error());
}

void flush_on_exit(shell::App& app) {
    if (auto chats = store(app)) flush(*chats);
}

Result<std::optional<ChatKey>> read_chat_key() {
    auto value = TRY(keystore::read_secret(std::string(KEY_ENTRY)));
    if (!value) return std::optional<ChatKey>{};
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() { wipe(text); }
    } wipe_value{*value};
    auto hex = util::trim_ascii(*value);
    if (hex.empty()) return std::optional<ChatKey>{};
    if (hex.size() != KEY_BYTES * 2) return fail(std::string(KEY_DAMAGED));
    ChatKey key;
    if (!encoding::hex_decode_into(hex, key.bytes())) return fail(std::string(KEY_DAMAGED));
    return std::optional<ChatKey>(std::move(key));
}

Result<ChatKey> chat_key_or_create() {
    if (auto existing = TRY(read_chat_key())) return std::move(*existing);
    ChatKey fresh;
    if (!os_random(fresh.bytes().data(), fresh.bytes().size())) return fail(fmt::format("no random bytes: {}", errno_text(errno)));
    std::string hex = encoding::hex_encode(fresh.bytes());
    auto inserted = keystore::insert_if_absent(std::string(KEY_ENTRY), hex);
    wipe(hex);
    if (!inserted) return fail(inserted.error().message);
    // Read back rather than use `fresh`: when another writer stored its key first, that key wins.
    auto stored = TRY(read_chat_key());
    if (!stored) return fail(std::string(KEY_NOT_STORED));
    return std::move(*stored);
}

Result<std::string> seal(const ChatKey& key, std::string_view text) {
    std::string out;
    bool sealed = true;
    const fs_atomic::Put append = [&out](std::string_view piece) {
        out += piece;
        return true;
    };
    if (!put_sealed(key, text, append, sealed)) return fail(std::string(ENCRYPTION_FAILED));
    return out;
}

Result<std::string> unseal(const ChatKey& key, std::string_view sealed) {
    if (!sealed.starts_with(ENC_PREFIX)) return fail(std::string(REASON_UNDECRYPTABLE));
    auto blob = encoding::base64_decode(sealed.substr(ENC_PREFIX.size()));
    if (!blob) return fail(std::string(REASON_UNDECRYPTABLE));
    auto text = open_blob(key, *blob);
    if (!text) return fail(std::string(REASON_UNDECRYPTABLE));
    return std::move(*text);
}

Result<void> write_atomic(const std::filesystem::path& path, const std::function<bool(const fs_atomic::Put& put)>& produce) {
    if (!path.has_parent_path()) return fail(std::string(NO_PARENT));
    return fs_atomic::write_file_from(path, produce);
}

Result<std::filesystem::path> backup_path(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return fail(std::string(NO_PARENT));
    auto folder = path.parent_path();
    auto stem = path.stem().string();
    auto stamp = local_stamp();
    auto candidate = folder / fmt::format("{}.corrupt-{}.json", stem, stamp);
    for (unsigned counter = 1; util::exists_no_follow(candidate); ++counter) candidate = folder / fmt::format("{}.corrupt-{}-{}.json", stem, stamp, counter);
    return candidate;
}

std::optional<std::filesystem::path> keep_copy(const std::filesystem::path& path) {
    auto target = backup_path(path);
    if (!target) return std::nullopt;
    if (auto copied = copy_file_exclusive(path, *target); !copied) {
        log::warn(LOG, LOG_COPY_FAILED, copied.error());
        return std::nullopt;
    }
    sync_parent_dir(path);
    return *target;
}

void sync_parent_dir(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    fd::Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// ---- commands ------------------------------------------------------------------------------

namespace {

// The commands' work, already on the blocking pool where the router runs these bodies: a
// failure of the work itself (an exception) becomes its text, as a failed hand-over to that
// pool would have been.
template <class Work>
auto failure_as_text(Work work) -> Result<decltype(work())> {
    try {
        return work();
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    } catch (...) {
        return fail(std::string("unknown error"));
    }
}

}  // namespace

Result<nlohmann::json> save_chats(shell::App& app, const shell::Args& args) {
    // Moved out of the call's arguments: the text is never copied on its way to the file.
    auto text = TRY(args.take_text("dataJson"));
    auto chats = store(app);
    if (!chats) return fail(std::string(NOT_READY));
    auto saved = failure_as_text([&] { return save_if_loaded(*chats, std::move(text)); });
    if (!saved) return fail(fmt::format(SAVE_FAILED, saved.error()));
    TRY_VOID(*saved);
    return nullptr;
}

Result<shell::WrittenJson> load_chats(shell::App& app, const shell::Args&) {
    auto chats = store(app);
    if (!chats) return fail(std::string(NOT_READY));
    auto done = failure_as_text([&] { return load(*chats); });
    if (!done) return fail(fmt::format(LOAD_FAILED, done.error()));
    ChatLoadOutcome outcome = std::move(*done);
    if (outcome.kind == ChatLoadOutcome::Kind::Loaded) {
        // {"status":"loaded","data":<text>,"reason":null,"backup":null}, written where the text
        // lies: the conversations are never copied into a reply beside them.
        json_escape::quote_in_place(outcome.data, REPLY_HEAD, REPLY_TAIL);
        return shell::WrittenJson{std::move(outcome.data)};
    }
    // A record with fixed fields: its members keep this order.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = status_text(outcome.kind);
    reply["data"] = "{}";
    reply["reason"] = nullptr;
    reply["backup"] = nullptr;
    if (outcome.kind == ChatLoadOutcome::Kind::Recovered || outcome.kind == ChatLoadOutcome::Kind::Unreadable) {
        reply["reason"] = outcome.reason;
        if (outcome.backup) reply["backup"] = outcome.backup->string();
    }
    if (outcome.kind == ChatLoadOutcome::Kind::Recovered)
        log::warn(LOG_APP, LOG_RECOVERED, outcome.reason, outcome.backup ? outcome.backup->string() : std::string());
    if (outcome.kind == ChatLoadOutcome::Kind::Unreadable) log::error(LOG_APP, LOG_UNREADABLE, outcome.reason);
    return shell::written(reply);
}

Result<nlohmann::json> flush_chats(shell::App& app, const shell::Args&) {
    auto chats = store(app);
    if (!chats) return nullptr;
    auto flushed = failure_as_text([&] {
        flush(*chats);
        return true;
    });
    if (!flushed) return fail(fmt::format(FLUSH_FAILED, flushed.error()));
    return nullptr;
}

}  // namespace qir::chat_store
