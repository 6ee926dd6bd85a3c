#pragma once
// The end-to-end envelope: one sealed message between this computer and a paired phone,
// as a compact JSON text whose readable header is bound to the AES-256-GCM ciphertext as
// associated data. Sealing, the strict parser (a text is accepted only in the one form the
// writer produces), the replay windows, and opening an inbound envelope against the stored
// sessions with every acceptance check.
#include "core/phone_crypto.hpp"
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}
namespace qir::e2e {

enum class Direction : std::uint8_t { D2P, P2D };
enum class Channel : std::uint8_t { Relay, Job };
std::string_view direction_word(Direction dir);  // "d2p", "p2d"
std::string_view channel_word(Channel ch);       // "relay", "job"

// Counters run from 1 to 2^53 - 1, so a phone reading them as doubles never loses one.
inline constexpr std::uint64_t MAX_COUNTER = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 262144;
inline constexpr std::size_t WINDOW_WORDS = 16;
inline constexpr std::uint64_t WINDOW_BITS = WINDOW_WORDS * 64;

inline constexpr std::string_view NOT_PLAIN = "Not sealed: the envelope header is not plain.";
inline constexpr std::string_view ENCRYPTION_FAILED = "Not sealed: encryption failed.";
inline constexpr std::string_view TOO_LARGE = "Not sealed: the message is too large to send.";

struct EnvelopeHeader {
    std::string sid;  // 32 lowercase hex digits
    std::uint32_t ep = 0;
    Direction dir = Direction::D2P;
    Channel ch = Channel::Relay;
    std::string ty;   // 1 to 64 of [0-9a-z._]
    std::string ref;  // 1 to 128 of [A-Za-z0-9-.:_]
    std::uint64_t ctr = 0;
};

struct Envelope {
    EnvelopeHeader header;
    std::array<std::uint8_t, 12> n{};
    phone_crypto::Bytes ct;  // ciphertext followed by the 16-byte tag
};

// Every header rule holds, so the header can be written into the wire text unescaped.
bool header_is_plain(const EnvelopeHeader& header);

// Seals `plaintext` under the 32-byte message key with a fresh nonce; fails with one of
// NOT_PLAIN, ENCRYPTION_FAILED or TOO_LARGE.
Result<Envelope> seal_envelope(phone_crypto::ByteView key, const EnvelopeHeader& header, phone_crypto::ByteView plaintext);

// The wire text: {"v":2,"sid":..,"ep":..,"dir":..,"ch":..,"ty":..,"ref":..,"ctr":..,"n":..,"ct":..}.
void write_envelope(const Envelope& envelope, std::string& out);
std::string envelope_to_text(const Envelope& envelope);

// Accepts exactly what write_envelope writes for a plain header, a 12-byte nonce and at
// least 16 bytes of ciphertext, within 262,144 bytes; nothing otherwise.
std::optional<Envelope> parse_envelope(std::string_view bytes);

// The protocol label followed by the seven header lines.
std::string envelope_aad(const EnvelopeHeader& header);

// Nothing when the tag does not authenticate.
std::optional<phone_crypto::Bytes> decrypt_envelope(const Envelope& envelope, phone_crypto::ByteView key);

// ---- replay windows ----

// "<epoch>.<channel>", the key of a send counter and of a receive window.
std::string window_key(std::uint32_t epoch, Channel ch);


}  // namespace qir::e2e
