#include "phone/e2e.hpp"

#include "core/encoding.hpp"
#include "phone/protocol_labels.hpp"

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

}  // namespace qir::e2e
