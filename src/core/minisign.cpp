#include "core/minisign.hpp"

#include "core/encoding.hpp"
#include "core/util.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qir::minisign {
namespace {

constexpr std::string_view KEY_ALGORITHM = "Ed";
constexpr std::string_view LEGACY_ALGORITHM = "Ed";
constexpr std::string_view PREHASHED_ALGORITHM = "ED";
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::size_t KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
constexpr std::size_t GLOBAL_SIGNATURE_BYTES = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The file's lines, each without its "\n" or "\r\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view from) {
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(from[i]);
}

// Key ids read as the little-endian number minisign prints for them, in its spelling.
std::string key_id_text(const KeyId& id) {
    std::uint64_t value = 0;
    for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
    return fmt::format("{:X}", value);
}

bool ed25519_verify(const PublicKey& key, const unsigned char* signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view message) {
    std::string digest(64, '\0');
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.size() < 2) return fail("expected an untrusted comment line and a key line");
    auto bytes = encoding::base64_decode(util::trim_ascii(lines[1]));
    if (!bytes) return fail(fmt::format("the key line is not base64: {}", bytes.error()));
    if (bytes->size() != KEY_BYTES) return fail(fmt::format("the key holds {} bytes, not {}", bytes->size(), KEY_BYTES));
    if (std::string_view(*bytes).substr(0, 2) != KEY_ALGORITHM) return fail("unsupported key algorithm");
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(key.key, std::string_view(*bytes).substr(10));
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.size() < 4) return fail("expected four lines: untrusted comment, signature, trusted comment, global signature");
    if (!lines[0].starts_with(UNTRUSTED_PREFIX)) return fail(fmt::format("the first line must begin with \"{}\"", UNTRUSTED_PREFIX));

    auto bytes = encoding::base64_decode(util::trim_ascii(lines[1]));
    if (!bytes) return fail(fmt::format("the signature line is not base64: {}", bytes.error()));
    if (bytes->size() != SIGNATURE_BYTES) return fail(fmt::format("the signature holds {} bytes, not {}", bytes->size(), SIGNATURE_BYTES));
    Signature sig;
    auto algorithm = std::string_view(*bytes).substr(0, 2);
    if (algorithm == PREHASHED_ALGORITHM) sig.prehashed = true;
    else if (algorithm != LEGACY_ALGORITHM) return fail("unsupported signature algorithm");
    copy_bytes(sig.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*bytes).substr(10));

    if (!lines[2].starts_with(TRUSTED_PREFIX)) return fail(fmt::format("the third line must begin with \"{}\"", TRUSTED_PREFIX));
    sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));

    auto global = encoding::base64_decode(util::trim_ascii(lines[3]));
    if (!global) return fail(fmt::format("the global signature is not base64: {}", global.error()));
    if (global->size() != GLOBAL_SIGNATURE_BYTES)
        return fail(fmt::format("the global signature holds {} bytes, not {}", global->size(), GLOBAL_SIGNATURE_BYTES));
    copy_bytes(sig.global_signature, *global);
    return sig;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (signature.key_id != key.key_id)
        return fail(fmt::format("the signature's key id {} is not the key's {}", key_id_text(signature.key_id), key_id_text(key.key_id)));
    std::optional<std::string> digest;
    if (signature.prehashed) {
        digest = blake2b512(message);
        if (!digest) return fail("BLAKE2b-512 is not available");
        message = *digest;
    }
    if (!ed25519_verify(key, signature.signature.data(), message)) return fail("the signature does not verify");
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verify(key, signature.global_signature.data(), signed_comment)) return fail("the trusted comment's signature does not verify");
    return {};
}

}  // namespace qir::minisign
