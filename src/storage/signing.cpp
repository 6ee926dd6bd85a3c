#include "storage/signing.hpp"

#include "core/encoding.hpp"
#include "shell/ipc.hpp"
#include "storage/keystore.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace qir::signing {
namespace {

// The order of the Ed25519 group, little-endian: a signature's scalar must be below it.
constexpr std::array<unsigned char, 32> GROUP_ORDER{
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Two first calls at the same moment must not each make a seed: the one that stores second
// would sign with a key that the vault no longer holds.
std::mutex SEED_CREATION_LOCK;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Hex of either case to bytes; nothing for an odd length or a character that is not a digit.
std::optional<std::vector<unsigned char>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes(text.size() / 2);
    if (!encoding::hex_decode_into(text, bytes)) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::nullopt;
    }
    return bytes;
}

// Little-endian comparison from the most significant byte down.
bool scalar_is_canonical(const unsigned char* s) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] < GROUP_ORDER[i]) return true;
        if (s[i] > GROUP_ORDER[i]) return false;
    }
    return false;  // equal to the order
}

// The key of a stored seed text, or nothing when the text is not 32 bytes of hex.
std::optional<SigningKey> key_from_hex(std::string_view hex) {
    auto bytes = decode_hex(hex);
    if (!bytes) return std::nullopt;
    std::optional<SigningKey> key;
    if (bytes->size() == 32) {
        std::array<unsigned char, 32> seed{};
        std::copy(bytes->begin(), bytes->end(), seed.begin());
        if (auto made = SigningKey::from_seed(seed)) key = std::move(*made);
        OPENSSL_cleanse(seed.data(), seed.size());
    }
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

std::optional<SigningKey> key_from_vault() {
    auto stored = keystore::get_secret(SEED_ENTRY);
    if (!stored) return std::nullopt;
    auto key = key_from_hex(*stored);
    keystore::wipe(*stored);
    return key;
}

std::string new_seed_hex() {
    std::array<unsigned char, 32> seed{};
    // Without a working secure generator no key the device makes can be trusted.
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) std::abort();
    auto hex = encoding::hex_encode(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return hex;
}

// A double as Python's repr writes it: the shortest digits that read back to the same value,
// fixed notation while the decimal exponent lies in [-4, 16), else "d.ddde+XX", and ".0"
// after a whole value. Signed texts are checked by other programs that write numbers this way.
void write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";  // what the JSON writer has always put for these
        return;
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a double
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = std::stoi(std::string(text.substr(e + 1)));
    if (negative) out.push_back('-');
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exponent) + 1);
        }
        return;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
}

// Compact JSON with sorted members (the map keeps them in byte order). Strings escape only
// the quotation mark, the backslash and control characters. False for text that is not UTF-8.
bool write_canonical(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                if (!write_canonical(out, nlohmann::json(key))) return false;
                out.push_back(':');
                if (!write_canonical(out, member)) return false;
            }
            out.push_back('}');
            return true;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                if (!write_canonical(out, element)) return false;
            }
            out.push_back(']');
            return true;
        }
        case nlohmann::json::value_t::number_float:
            write_double(out, value.get<double>());
            return true;
        default:
            // Strings, integers, booleans and null: the library's compact form is already
            // the canonical one, and it refuses text that is not UTF-8.
            try {
                out += value.dump();
                return true;
            } catch (const nlohmann::json::exception&) {
                return false;
            }
    }
}

}  // namespace

Result<SigningKey> SigningKey::from_seed(const std::array<unsigned char, 32>& seed) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return fail("The device signing key could not be made from its seed.");
    SigningKey out;
    std::size_t length = out.m_public.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.m_public.data(), &length) != 1 || length != out.m_public.size())
        return fail("The device signing key could not be made from its seed.");
    out.m_key = std::shared_ptr<evp_pkey_st>(key.release(), PkeyFree{});
    return out;
}

std::string SigningKey::public_key_hex() const { return encoding::hex_encode(m_public); }

Result<std::string> SigningKey::sign_hex(std::string_view message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::array<unsigned char, 64> signature{};
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != signature.size())
        return fail("Signing with the device key failed.");
    return encoding::hex_encode(signature);
}

Result<SigningKey> device_signing_key() {
    if (auto key = key_from_vault()) return std::move(*key);

    std::lock_guard creation_guard(SEED_CREATION_LOCK);
    // Another first call may have stored a seed while this one waited.
    auto stored = keystore::get_secret(SEED_ENTRY);
    if (stored) {
        if (auto key = key_from_hex(*stored)) {
            keystore::wipe(*stored);
            return std::move(*key);
        }
    }

    auto seed_hex = new_seed_hex();
    Result<void> kept;
    if (!stored || stored->empty()) {
        // Only fills an empty slot: a seed stored meanwhile by anyone else wins.
        auto inserted = keystore::insert_if_absent(SEED_ENTRY, seed_hex);
        if (!inserted) kept = fail(inserted.error());
    } else {
        // A damaged seed is replaced.
        kept = keystore::set_secret(SEED_ENTRY, seed_hex);
    }
    if (stored) keystore::wipe(*stored);
    if (!kept) {
        keystore::wipe(seed_hex);
        return fail(kept.error());
    }

    // Whatever the vault holds now is the device's key.
    if (auto key = key_from_vault()) {
        keystore::wipe(seed_hex);
        return std::move(*key);
    }
    // Reachable only if the entry was damaged again between the write and this read.
    auto key = key_from_hex(seed_hex);
    keystore::wipe(seed_hex);
    if (!key) return fail("The device signing key could not be made from its seed.");
    return std::move(*key);
}

bool verify_hex(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex) {
    auto public_key = decode_hex(public_key_hex);
    if (!public_key || public_key->size() != 32) return false;
    auto signature = decode_hex(signature_hex);
    if (!signature || signature->size() != 64) return false;
    if (!scalar_is_canonical(signature->data() + 32)) return false;

    // OpenSSL decodes the key's point during the check and refuses one that is not on the
    // curve; it compares the encoded R, as RFC 8032 asks.
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key->data(), public_key->size()));
    if (!key) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string json_bytes(const nlohmann::json& value) {
    std::string out;
    if (!write_canonical(out, value)) return {};
    return out;
}

std::optional<std::string> stored_device_public_key_hex() {
    auto key = key_from_vault();
    if (!key) return std::nullopt;
    return key->public_key_hex();
}

Result<nlohmann::json> signing_device_public_key(shell::App&, const shell::Args&) {
    auto key = TRY(device_signing_key());
    return key.public_key_hex();
}

Result<nlohmann::json> signing_verify(shell::App&, const shell::Args& args) {
    auto public_key_hex = TRY(args.text("publicKeyHex"));
    auto message = TRY(args.text("message"));
    auto signature_hex = TRY(args.text("signatureHex"));
    return verify_hex(public_key_hex, message, signature_hex);
}

}  // namespace qir::signing
