#pragma once
// The cryptography of the phone link, on OpenSSL: HKDF-SHA-256, AES-256-GCM with 12-byte
// nonces and 16-byte tags, and P-256 (key agreement, ECDSA over SHA-256, key checks).
// Secrets live in `Secret32`, which wipes itself; everything else here is public bytes.
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qir::phone_crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An uncompressed P-256 point: 0x04, X, Y.
using Point = std::array<std::uint8_t, 65>;

// 32 secret bytes (a key or a scalar), wiped when they go.
struct Secret32 : std::array<std::uint8_t, 32> {
    ~Secret32();
};

// Overwrites memory that held a secret so the compiler cannot drop the write.
void wipe(void* data, std::size_t size);
inline void wipe(Bytes& bytes) { wipe(bytes.data(), bytes.size()); }
inline void wipe(std::string& text) { wipe(text.data(), text.size()); }

inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `out` from the system's secure generator; false when it could not.
bool random_bytes(std::span<std::uint8_t> out);

// RFC 5869 with SHA-256; `length` at most 255 * 32. An empty salt is HashLen zeros.
Result<Bytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// AES-256-GCM: ciphertext followed by the 16-byte tag; nothing when the cipher fails.
std::optional<Bytes> gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Nothing when the tag does not authenticate (or the input is shorter than a tag).
std::optional<Bytes> gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// ---- P-256 ----

// 65 bytes starting with 0x04 that name a point of the curve (not the point at infinity).
bool is_point(ByteView bytes);
// A public key as the phone protocol writes it: standard padded base64 of the uncompressed
// point, surrounding Unicode white space ignored, canonical padding and no stray bits.
std::optional<Point> read_public_key(std::string_view text);
std::string public_key_text(const Point& point);

// A uniformly drawn scalar in [1, n-1].
std::optional<Secret32> generate_scalar();
// The scalar is in [1, n-1] (big-endian).
bool scalar_in_range(ByteView scalar);
// scalar * G.
std::optional<Point> public_point(const Secret32& scalar);
// The X coordinate of scalar * peer (cofactor 1); nothing for a bad point or scalar.
std::optional<Secret32> ecdh(const Secret32& scalar, const Point& peer);
// A DER-encoded ECDSA signature in its one strict encoding (what ecdsa_verify accepts).
bool is_der_signature(ByteView der_signature);
// ECDSA P-256 over SHA-256 of `message`, with a DER signature (strictly encoded).
bool ecdsa_verify(const Point& key, ByteView message, ByteView der_signature);

}  // namespace qir::phone_crypto
