#include "core/phone_crypto.hpp"

#include "core/encoding.hpp"
#include "core/unicode.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace qir::phone_crypto {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using SecretBnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER, EVP_CIPHER_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

// Fetched once: an implicit fetch on every message would look the cipher up by name each
// time. The fetched object is read-only and shared by every thread.
const EVP_CIPHER* aes_256_gcm() {
    static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    return cipher.get();
}

// The curve's group, made once: a read-only object that every thread may share.
const EC_GROUP* p256() {
    static const GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    return group.get();
}

PointPtr decode_point(ByteView bytes) {
    if (bytes.size() != 65 || bytes[0] != 0x04 || !p256()) return nullptr;
    PointPtr point(EC_POINT_new(p256()));
    if (!point || EC_POINT_oct2point(p256(), point.get(), bytes.data(), bytes.size(), nullptr) != 1) return nullptr;
    if (EC_POINT_is_at_infinity(p256(), point.get()) || EC_POINT_is_on_curve(p256(), point.get(), nullptr) != 1)
        return nullptr;
    return point;
}

SecretBnPtr scalar_bn(ByteView scalar) {
    SecretBnPtr bn(BN_secure_new());
    if (!bn || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), bn.get())) return nullptr;
    return bn;
}

bool scalar_ok(const BIGNUM* scalar) {
    const BIGNUM* order = EC_GROUP_get0_order(p256());
    return order && !BN_is_zero(scalar) && !BN_is_negative(scalar) && BN_cmp(scalar, order) < 0;
}

}  // namespace

Secret32::~Secret32() { OPENSSL_cleanse(data(), size()); }

void wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

bool random_bytes(std::span<std::uint8_t> out) {
    return out.empty() || RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Result<Bytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    constexpr std::size_t HASH = 32;
    if (length == 0 || length > 255 * HASH) return fail("HKDF output length out of range");
    // RFC 5869 over OpenSSL's HMAC. Looking HMAC and SHA-256 up by name costs more than the
    // derivation itself, so a context set up once is copied for each use (only ever read).
    static const MacCtxPtr prepared = [] {
        MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
        return ctx;
    }();
    if (!prepared) return fail("HMAC-SHA-256 is unavailable");
    auto hmac = [&](ByteView key, std::initializer_list<ByteView> parts, std::uint8_t* out) {
        MacCtxPtr ctx(EVP_MAC_CTX_dup(prepared.get()));
        if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) return false;
        for (ByteView part : parts)
            if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
        std::size_t written = 0;
        return EVP_MAC_final(ctx.get(), out, &written, HASH) == 1 && written == HASH;
    };
    // Without a salt the key is HashLen zeros.
    const std::array<std::uint8_t, HASH> zero_salt{};
    Secret32 prk;
    if (!hmac(salt.empty() ? ByteView(zero_salt) : salt, {ikm}, prk.data())) return fail("HKDF failed");
    Bytes out(length);
    Secret32 block;
    std::size_t done = 0;
    for (std::uint8_t i = 1; done < length; ++i) {
        const std::uint8_t counter[1] = {i};
        const ByteView previous = i == 1 ? ByteView() : ByteView(block);
        if (!hmac(prk, {previous, info, ByteView(counter)}, block.data())) {
            wipe(out);
            return fail("HKDF failed");
        }
        const std::size_t take = std::min(HASH, length - done);
        std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take), out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
    return out;
}

std::optional<Bytes> gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    if (key.size() != KEY_SIZE || nonce.size() != NONCE_SIZE) return std::nullopt;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !aes_256_gcm() || EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int len = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    Bytes out(plaintext.size() + TAG_SIZE);
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return std::nullopt;
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
    written += len;
    if (static_cast<std::size_t>(written) != plaintext.size()) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out.data() + written) != 1) return std::nullopt;
    return out;
}

std::optional<Bytes> gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    if (key.size() != KEY_SIZE || nonce.size() != NONCE_SIZE || sealed.size() < TAG_SIZE) return std::nullopt;
    const std::size_t body = sealed.size() - TAG_SIZE;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !aes_256_gcm() || EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    Bytes out(body);
    int written = 0;
    if (body > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
            wipe(out);
            return std::nullopt;
        }
        written = len;
    }
    std::array<std::uint8_t, TAG_SIZE> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
        wipe(out);  // never hand out bytes that did not authenticate
        return std::nullopt;
    }
    return out;
}

bool is_point(ByteView bytes) { return decode_point(bytes) != nullptr; }

std::optional<Point> read_public_key(std::string_view text) {
    auto decoded = encoding::base64_decode(unicode::trim_white_space(text));
    if (!decoded) return std::nullopt;
    if (!is_point(bytes_of(*decoded))) return std::nullopt;
    Point point{};
    std::copy(decoded->begin(), decoded->end(), point.begin());
    return point;
}

std::string public_key_text(const Point& point) { return encoding::base64_encode(point); }

bool scalar_in_range(ByteView scalar) {
    auto bn = scalar_bn(scalar);
    return bn && scalar_ok(bn.get());
}

std::optional<Secret32> generate_scalar() {
    // Rejection sampling keeps the draw uniform: a value outside [1, n-1] is drawn again
    // (with P-256 that happens about once in 2^32 draws).
    for (int attempt = 0; attempt < 64; ++attempt) {
        Secret32 scalar;
        if (!random_bytes(scalar)) return std::nullopt;
        if (scalar_in_range(scalar)) return scalar;
    }
    return std::nullopt;
}

std::optional<Point> public_point(const Secret32& scalar) {
    auto k = scalar_bn(scalar);
    if (!k || !scalar_ok(k.get())) return std::nullopt;
    PointPtr point(EC_POINT_new(p256()));
    BnCtxPtr ctx(BN_CTX_secure_new());
    if (!point || !ctx || EC_POINT_mul(p256(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) return std::nullopt;
    Point out{};
    if (EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) != out.size())
        return std::nullopt;
    return out;
}

std::optional<Secret32> ecdh(const Secret32& scalar, const Point& peer) {
    auto k = scalar_bn(scalar);
    auto peer_point = decode_point(peer);
    if (!k || !scalar_ok(k.get()) || !peer_point) return std::nullopt;
    PointPtr product(EC_POINT_new(p256()));
    BnCtxPtr ctx(BN_CTX_secure_new());
    SecretBnPtr x(BN_secure_new());
    if (!product || !ctx || !x || EC_POINT_mul(p256(), product.get(), nullptr, peer_point.get(), k.get(), ctx.get()) != 1)
        return std::nullopt;
    if (EC_POINT_is_at_infinity(p256(), product.get()) ||
        EC_POINT_get_affine_coordinates(p256(), product.get(), x.get(), nullptr, ctx.get()) != 1)
        return std::nullopt;
    Secret32 shared;
    if (BN_bn2binpad(x.get(), shared.data(), static_cast<int>(shared.size())) != static_cast<int>(shared.size()))
        return std::nullopt;
    return shared;
}

bool is_der_signature(ByteView der_signature) {
    const unsigned char* at = der_signature.data();
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der_signature.size())));
    if (!sig || at != der_signature.data() + der_signature.size()) return false;
    unsigned char* encoded = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &encoded);
    const bool same = length > 0 && static_cast<std::size_t>(length) == der_signature.size() &&
                      std::equal(der_signature.begin(), der_signature.end(), encoded);
    OPENSSL_free(encoded);
    return same;
}

bool ecdsa_verify(const Point& key, ByteView message, ByteView der_signature) {
    if (!is_point(key) || der_signature.empty()) return false;
    ParamBldPtr build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.data(), key.size()) != 1)
        return false;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return false;
    PkeyPtr pkey(raw);
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) != 1) return false;
    // OpenSSL re-encodes the parsed signature and refuses one whose DER differs, so only
    // the one strict encoding of (r, s) verifies.
    return EVP_DigestVerify(md.get(), der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
}

}  // namespace qir::phone_crypto
