#include "phone/e2e.hpp"

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/protocol_labels.hpp"
#include "shell/app.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

namespace qir::e2e {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool plain_sid(std::string_view sid) { return sid.size() == 32 && std::all_of(sid.begin(), sid.end(), is_lower_hex); }

bool plain_type(std::string_view ty) {
    return !ty.empty() && ty.size() <= 64 && std::all_of(ty.begin(), ty.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '_';
    });
}

bool plain_ref(std::string_view ref) {
    return !ref.empty() && ref.size() <= 128 && std::all_of(ref.begin(), ref.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == ':' ||
               c == '_';
    });
}

std::optional<Direction> read_direction(std::string_view word) {
    if (word == "d2p") return Direction::D2P;
    if (word == "p2d") return Direction::P2D;
    return std::nullopt;
}

std::optional<Channel> read_channel(std::string_view word) {
    if (word == "relay") return Channel::Relay;
    if (word == "job") return Channel::Job;
    return std::nullopt;
}

// "<epoch>.<counter>", the key under which an opened job prompt records its job.
std::string prompt_key(std::uint32_t epoch, std::uint64_t counter) { return fmt::format("{}.{}", epoch, counter); }

}  // namespace

std::string_view direction_word(Direction dir) { return dir == Direction::D2P ? "d2p" : "p2d"; }
std::string_view channel_word(Channel ch) { return ch == Channel::Relay ? "relay" : "job"; }

bool header_is_plain(const EnvelopeHeader& header) {
    return plain_sid(header.sid) && plain_type(header.ty) && plain_ref(header.ref) && header.ctr >= 1 && header.ctr <= MAX_COUNTER;
}

std::string envelope_aad(const EnvelopeHeader& h) {
    return fmt::format("{}\nsid={}\nep={}\ndir={}\nch={}\nty={}\nref={}\nctr={}", protocol_labels::E2E, h.sid, h.ep,
                       direction_word(h.dir), channel_word(h.ch), h.ty, h.ref, h.ctr);
}

Result<Envelope> seal_envelope(phone_crypto::ByteView key, const EnvelopeHeader& header, phone_crypto::ByteView plaintext) {
    Envelope envelope;
    if (!phone_crypto::random_bytes(envelope.n)) return fail(std::string(ENCRYPTION_FAILED));
    if (!header_is_plain(header)) return fail(std::string(NOT_PLAIN));
    const std::string aad = envelope_aad(header);
    auto sealed = phone_crypto::gcm_seal(key, envelope.n, phone_crypto::bytes_of(aad), plaintext);
    if (!sealed) return fail(std::string(ENCRYPTION_FAILED));
    envelope.header = header;
    envelope.ct = std::move(*sealed);
    // The base64 of the ciphertext alone tells whether the text fits, before it is written.
    const std::size_t fixed = envelope_to_text(Envelope{header, envelope.n, {}}).size();
    const std::size_t ct_chars = (envelope.ct.size() + 2) / 3 * 4;
    if (fixed + ct_chars > MAX_ENVELOPE_BYTES) return fail(std::string(TOO_LARGE));
    return envelope;
}

void write_envelope(const Envelope& e, std::string& out) {
    const auto& h = e.header;
    out += fmt::format(R"({{"v":2,"sid":"{}","ep":{},"dir":"{}","ch":"{}","ty":"{}","ref":"{}","ctr":{},"n":")", h.sid, h.ep,
                       direction_word(h.dir), channel_word(h.ch), h.ty, h.ref, h.ctr);
    out += encoding::base64_encode(e.n);
    out += R"(","ct":")";
    out += encoding::base64_encode(e.ct);
    out += "\"}";
}

std::string envelope_to_text(const Envelope& envelope) {
    std::string out;
    out.reserve(160 + (envelope.ct.size() + 2) / 3 * 4);
    write_envelope(envelope, out);
    return out;
}

std::optional<Envelope> parse_envelope(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > MAX_ENVELOPE_BYTES || bytes.front() != '{') return std::nullopt;
    // The accepted texts are exactly what write_envelope produces, so the parser walks that
    // one layout: any other spacing, key order, escape, number spelling or extra member
    // fails at the first byte that differs. Header texts and base64 hold no '"' or '\',
    // so each string runs to the next quote.
    std::string_view rest = bytes;
    auto literal = [&](std::string_view expected) {
        if (!rest.starts_with(expected)) return false;
        rest.remove_prefix(expected.size());
        return true;
    };
    auto text = [&](std::string& out) {
        auto end = rest.find('"');
        if (end == std::string_view::npos) return false;
        out.assign(rest.substr(0, end));
        rest.remove_prefix(end);
        return true;
    };
    auto number = [&](std::uint64_t& out) {
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == 0 || (digits > 1 && rest[0] == '0')) return false;  // no leading zeros
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, out);
        if (ec != std::errc() || end != rest.data() + digits) return false;
        rest.remove_prefix(digits);
        return true;
    };
    Envelope envelope;
    auto& h = envelope.header;
    std::string dir, ch, n, ct;
    std::uint64_t ep = 0;
    if (!literal(R"({"v":2,"sid":")") || !text(h.sid) || !literal(R"(","ep":)") || !number(ep) || ep > UINT32_MAX ||
        !literal(R"(,"dir":")") || !text(dir) || !literal(R"(","ch":")") || !text(ch) || !literal(R"(","ty":")") || !text(h.ty) ||
        !literal(R"(","ref":")") || !text(h.ref) || !literal(R"(","ctr":)") || !number(h.ctr) || !literal(R"(,"n":")") || !text(n) ||
        !literal(R"(","ct":")") || !text(ct) || !literal("\"}") || !rest.empty())
        return std::nullopt;
    h.ep = static_cast<std::uint32_t>(ep);
    auto direction = read_direction(dir);
    auto channel = read_channel(ch);
    if (!direction || !channel) return std::nullopt;
    h.dir = *direction;
    h.ch = *channel;
    if (!header_is_plain(h)) return std::nullopt;
    auto nonce = encoding::base64_decode(n);
    if (!nonce || nonce->size() != envelope.n.size()) return std::nullopt;
    std::copy(nonce->begin(), nonce->end(), envelope.n.begin());
    auto sealed = encoding::base64_decode(ct);
    if (!sealed || sealed->size() < 16) return std::nullopt;
    envelope.ct.assign(sealed->begin(), sealed->end());
    return envelope;
}

std::optional<phone_crypto::Bytes> decrypt_envelope(const Envelope& envelope, phone_crypto::ByteView key) {
    const std::string aad = envelope_aad(envelope.header);
    return phone_crypto::gcm_open(key, envelope.n, phone_crypto::bytes_of(aad), envelope.ct);
}

// ---- replay windows ----

std::string window_key(std::uint32_t epoch, Channel ch) { return fmt::format("{}.{}", epoch, channel_word(ch)); }

bool window_usable(const e2e_sessions::ReplayWindow& window) {
    return window.seen.size() == WINDOW_WORDS && window.high <= MAX_COUNTER;
}

const e2e_sessions::ReplayWindow* replay_window_for(const e2e_sessions::SessionReplay& replay, std::uint32_t epoch, Channel ch) {
    auto it = replay.recv.find(window_key(epoch, ch));
    if (it == replay.recv.end() || !window_usable(it->second)) return nullptr;
    return &it->second;
}

bool replay_window_check(const e2e_sessions::ReplayWindow& window, std::uint64_t c) {
    if (!window_usable(window) || c == 0 || c > MAX_COUNTER) return false;
    if (c > window.high) return true;
    const std::uint64_t d = window.high - c;
    if (d >= WINDOW_BITS) return false;
    return (window.seen[d / 64] >> (d % 64) & 1) == 0;
}

void replay_window_mark(e2e_sessions::ReplayWindow& window, std::uint64_t c) {
    if (!window_usable(window)) window = e2e_sessions::fresh_window();
    if (c <= window.high) {
        const std::uint64_t d = window.high - c;
        if (d < WINDOW_BITS) window.seen[d / 64] |= std::uint64_t{1} << (d % 64);
        return;
    }
    const std::uint64_t s = c - window.high;
    std::vector<std::uint64_t> moved(WINDOW_WORDS, 0);
    if (s < WINDOW_BITS) {
        // Bit i moves to bit i + s: a shift of whole words, then of the bits within them.
        const std::size_t words = s / 64, bits = s % 64;
        for (std::size_t j = words; j < WINDOW_WORDS; ++j) {
            moved[j] = window.seen[j - words] << bits;
            if (bits != 0 && j > words) moved[j] |= window.seen[j - words - 1] >> (64 - bits);
        }
    }
    window.seen = std::move(moved);
    window.high = c;
    window.seen[0] |= 1;
}

// ---- opening ----

std::expected<Opened, OpenError> open_envelope(e2e_sessions::E2eReplayState& state, std::string_view wire, Channel expected_channel,
                                               std::string_view expected_type, std::optional<std::string_view> job_id) {
    auto envelope = parse_envelope(wire);
    if (!envelope) return std::unexpected(OpenError::Malformed);
    const std::string sid = envelope->header.sid;
    const std::uint32_t epoch = envelope->header.ep;
    const std::uint64_t counter = envelope->header.ctr;

    auto sessions = e2e_sessions::load_sessions(state);
    if (!sessions) return std::unexpected(OpenError::NoSession);
    auto found = (*sessions)->find(sid);
    if (found == (*sessions)->end()) return std::unexpected(OpenError::NoSession);

    if (envelope->header.dir != Direction::P2D || envelope->header.ch != expected_channel || envelope->header.ty != expected_type)
        return std::unexpected(OpenError::NotAccepted);
    auto key = e2e_sessions::message_key_for_epoch(found->second, sid, epoch, Direction::P2D);
    if (!key) return std::unexpected(OpenError::NotAccepted);

    // An awaited acknowledgement is the one message that may arrive without a window: it
    // is what brings windows back after the replay state was lost.
    const bool awaited_ack =
        expected_type == "e2e.rekey.ack" && expected_channel == Channel::Relay && state.pending_rekeys.contains(sid);

    const bool with_job = job_id && expected_channel == Channel::Job;
    bool reopened = false;
    if (with_job) {
        if (auto replay = state.replay.sessions.find(sid); replay != state.replay.sessions.end()) {
            if (auto prompt = replay->second.prompts.find(prompt_key(epoch, counter)); prompt != replay->second.prompts.end()) {
                if (prompt->second != *job_id) return std::unexpected(OpenError::Replay);
                reopened = true;
            }
        }
    }

    bool windowed = false;
    if (!reopened) {
        const e2e_sessions::ReplayWindow* window = nullptr;
        if (auto replay = state.replay.sessions.find(sid); replay != state.replay.sessions.end())
            window = replay_window_for(replay->second, epoch, expected_channel);
        if (window) {
            if (!replay_window_check(*window, counter)) return std::unexpected(OpenError::Replay);
            windowed = true;
        } else if (!awaited_ack) {
            return std::unexpected(OpenError::Replay);
        }
    }

    auto plaintext = decrypt_envelope(*envelope, *key);
    if (!plaintext) return std::unexpected(OpenError::NotAccepted);
    Opened opened;
    opened.sid = sid;
    opened.plaintext = std::move(*plaintext);

    if (windowed) {
        auto& replay = state.replay.sessions[sid];
        auto& window = replay.recv[window_key(epoch, expected_channel)];
        replay_window_mark(window, counter);
        if (with_job) replay.prompts[prompt_key(epoch, counter)] = std::string(*job_id);
        // The counter stays marked in memory either way; an unrecorded acceptance is not
        // delivered, so a restart can never accept the same message twice.
        if (!e2e_sessions::save_replay_state(state.replay, state.path)) return std::unexpected(OpenError::Replay);
    }
    return opened;
}

std::optional<std::string> open_job_field(shell::App& app, std::string_view wire, Direction dir, std::string_view expected_type,
                                          std::optional<std::string_view> expected_ref) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return std::nullopt;
    std::lock_guard guard(state->lock);
    auto envelope = parse_envelope(wire);
    if (!envelope) return std::nullopt;
    const auto& h = envelope->header;
    if (h.dir != dir || h.ch != Channel::Job || h.ty != expected_type) return std::nullopt;
    if (expected_ref && h.ref != *expected_ref) return std::nullopt;
    auto sessions = e2e_sessions::load_sessions(*state);
    if (!sessions) return std::nullopt;
    auto found = (*sessions)->find(h.sid);
    if (found == (*sessions)->end()) return std::nullopt;
    auto key = e2e_sessions::message_key_for_epoch(found->second, h.sid, h.ep, dir);
    if (!key) return std::nullopt;
    auto plaintext = decrypt_envelope(*envelope, *key);
    if (!plaintext) return std::nullopt;
    std::string text = unicode::lossy_utf8(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    phone_crypto::wipe(*plaintext);
    return text;
}

}  // namespace qir::e2e
