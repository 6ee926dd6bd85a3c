#pragma once
// The device's Ed25519 key: its 32-byte seed lives in the secret vault as
// "device.ed25519_seed" (lowercase hex) and is made on first use. Also the strict
// signature check and the canonical JSON bytes that pack and receipt signatures cover.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace qir::shell {
class App;
class Args;
}

namespace qir::signing {

inline constexpr const char* SEED_ENTRY = "device.ed25519_seed";

class SigningKey {
public:
    // The key of a 32-byte seed (RFC 8032 secret key).
    static Result<SigningKey> from_seed(const std::array<unsigned char, 32>& seed);

    const std::array<unsigned char, 32>& public_key() const { return m_public; }
    std::string public_key_hex() const;
    // The 64-byte Ed25519 signature of `message`, as 128 lowercase hex characters.
    Result<std::string> sign_hex(std::string_view message) const;

private:
    std::shared_ptr<evp_pkey_st> m_key;
    std::array<unsigned char, 32> m_public{};
};

// The device's key; makes and stores a seed when none (or a damaged one) is stored. Fails
// with the vault's text when the seed cannot be kept, so nothing is signed with a key that
// would be lost.
Result<SigningKey> device_signing_key();

// Strict Ed25519 check over hex inputs (either case); every decoding problem answers false.
bool verify_hex(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex);

// The device key's public half (64 lowercase hex characters) when a seed is stored; never
// makes one, so checking a signature does not create a key.
std::optional<std::string> stored_device_public_key_hex();

// The canonical text of a JSON value: compact, object members in ascending byte order of
// their keys, only the quotation mark, the backslash and control characters escaped, and
// floating-point numbers in their shortest round-trip form as Python's json module writes
// them (fixed notation from 1e-4 up to 1e16, ".0" after a whole value). Empty when the
// value cannot be serialised (text that is not UTF-8).
std::string json_bytes(const nlohmann::json& value);

// Command bodies.
Result<nlohmann::json> signing_device_public_key(shell::App& app, const shell::Args& args);
Result<nlohmann::json> signing_verify(shell::App& app, const shell::Args& args);

}  // namespace qir::signing
