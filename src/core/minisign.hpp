#pragma once
// minisign public keys and signatures, checked with OpenSSL: Ed25519 over the message
// itself (the legacy "Ed" form) or over its BLAKE2b-512 digest (the prehashed "ED" form),
// plus the global signature that binds the trusted comment to the signature.
#include "core/result.hpp"

#include <array>
#include <string>
#include <string_view>

namespace qir::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the message
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<unsigned char, 64> global_signature{};  // over `signature` followed by `trusted_comment`
};

// A public-key file: an untrusted-comment line, then the key line (base64 of the "Ed"
// tag, the 8-byte key id and the 32-byte Ed25519 key). Lines end in "\n" or "\r\n".
Result<PublicKey> parse_public_key(std::string_view text);

// A signature file: the untrusted comment, the signature line (base64 of the algorithm
// tag, the key id and the 64-byte signature), the trusted comment, the global signature.
Result<Signature> parse_signature(std::string_view text);

// The key ids must match, the signature must cover `message` (or its digest) and the
// global signature must cover the signature and its trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace qir::minisign
