// The phone link's primitives against published vectors: HKDF-SHA-256 from RFC 5869
// Appendix A and against python3-cryptography, AES-256-GCM, P-256 key agreement and ECDSA
// from the NIST files that Debian ships in python3-cryptography-vectors.
#include "core/phone_crypto.hpp"

#include "core/encoding.hpp"
#include "phone/e2e_sessions.hpp"
#include "support/phone_peers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace qir::phone_crypto {
namespace {

const std::filesystem::path VECTORS = "/usr/lib/python3/dist-packages/cryptography_vectors";

// One record of a NIST or RFC vector file: its "name = value" lines, the bracketed section
// headers above it, and whether it carries a bare "FAIL" line.
struct Record {
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> section;  // "[Keylen = 256]" as Keylen -> 256; "[EC - SHA256]" as "" -> "EC - SHA256"
    bool fail = false;
    const std::string& at(const std::string& name) const { return fields.at(name); }
};

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

std::vector<Record> read_records(const std::filesystem::path& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << "missing vector file " << file << " (python3-cryptography-vectors)";
    std::vector<Record> records;
    std::map<std::string, std::string> section;
    Record current;
    auto flush = [&] {
        if (!current.fields.empty()) {
            current.section = section;
            records.push_back(std::move(current));
        }
        current = Record{};
    };
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            flush();
            std::string inner = line.substr(1, line.find(']') - 1);
            if (auto eq = inner.find('='); eq != std::string::npos)
                section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
            else
                section[""] = trim(inner);
            continue;
        }
        if (line == "FAIL") {
            current.fail = true;
            continue;
        }
        if (auto eq = line.find('='); eq != std::string::npos) {
            // Records are told apart by their first field coming round again (blank lines
            // also fall inside records in some files).
            std::string name = trim(line.substr(0, eq));
            if (current.fields.contains(name)) flush();
            current.fields[name] = trim(line.substr(eq + 1));
        }
    }
    flush();
    return records;
}

Bytes unhex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    EXPECT_TRUE(hex.size() % 2 == 0 && encoding::hex_decode_into(hex, out)) << hex;
    return out;
}

std::string hex(ByteView bytes) { return encoding::hex_encode(bytes); }

TEST(PhoneCrypto, HkdfMatchesRfc5869AppendixA) {
    auto records = read_records(VECTORS / "KDF" / "rfc-5869-HKDF-SHA256.txt");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        auto okm = hkdf(unhex(r.at("salt")), unhex(r.at("IKM")), unhex(r.at("info")), std::stoul(r.at("L")));
        ASSERT_TRUE(okm) << okm.error();
        EXPECT_EQ(hex(*okm), r.at("OKM")) << "COUNT " << r.at("COUNT");
    }
}

TEST(PhoneCrypto, HkdfMatchesPythonCryptography) {
    test::PhoneSim sim;
    for (int i = 0; i < 12; ++i) {
        Bytes salt(i % 3 == 0 ? 0 : 32), ikm(i % 2 ? 32 : 17 + i), info(i * 5);
        ASSERT_TRUE(random_bytes(salt) && random_bytes(ikm) && random_bytes(info));
        const std::size_t length = i == 0 ? 32 : 1 + 37 * i;
        auto mine = hkdf(salt, ikm, info, length);
        ASSERT_TRUE(mine) << mine.error();
        auto theirs = sim.call({{"op", "hkdf"}, {"salt", hex(salt)}, {"ikm", hex(ikm)}, {"info", hex(info)}, {"length", length}});
        EXPECT_EQ(hex(*mine), theirs.value("okm", "")) << "case " << i;
        if (salt.size() == 32 && ikm.size() == 32 && length == 32) {
            const std::string info_text(info.begin(), info.end());
            EXPECT_EQ(hex(e2e_sessions::hkdf_sha256(salt, ikm, info_text)), theirs.value("okm", "")) << "the session's 32-byte form";
        }
    }
}

// The 96-bit-nonce, 128-bit-tag cases of the 256-bit files: each encryption reproduces the
// ciphertext and tag, each decryption gives the plaintext or, where the file says FAIL,
// nothing at all.
TEST(PhoneCrypto, AesGcmMatchesNistVectors) {
    int encrypted = 0, opened = 0, refused = 0;
    for (const auto& r : read_records(VECTORS / "ciphers" / "AES" / "GCM" / "gcmEncryptExtIV256.rsp")) {
        if (r.section.at("IVlen") != "96" || r.section.at("Taglen") != "128") continue;
        auto sealed = gcm_seal(unhex(r.at("Key")), unhex(r.at("IV")), unhex(r.at("AAD")), unhex(r.at("PT")));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(hex(*sealed), r.at("CT") + r.at("Tag")) << "Count " << r.at("Count");
        ++encrypted;
    }
    for (const auto& r : read_records(VECTORS / "ciphers" / "AES" / "GCM" / "gcmDecrypt256.rsp")) {
        if (r.section.at("IVlen") != "96" || r.section.at("Taglen") != "128") continue;
        auto sealed = unhex(r.at("CT") + r.at("Tag"));
        auto plain = gcm_open(unhex(r.at("Key")), unhex(r.at("IV")), unhex(r.at("AAD")), sealed);
        if (r.fail) {
            EXPECT_FALSE(plain) << "Count " << r.at("Count");
            ++refused;
        } else {
            ASSERT_TRUE(plain) << "Count " << r.at("Count");
            EXPECT_EQ(hex(*plain), r.at("PT"));
            ++opened;
        }
    }
    EXPECT_GT(encrypted, 100);
    EXPECT_GT(opened, 100);
    EXPECT_GT(refused, 50);
    EXPECT_FALSE(gcm_open(Bytes(32), Bytes(12), {}, Bytes(15))) << "shorter than a tag";
}

Point point_of(const Record& r, const char* x, const char* y) {
    Point p{};
    p[0] = 0x04;
    auto bx = unhex(r.at(x)), by = unhex(r.at(y));
    std::copy(bx.begin(), bx.end(), p.begin() + 1);
    std::copy(by.begin(), by.end(), p.begin() + 33);
    return p;
}

Secret32 scalar_of(const std::string& text) {
    Secret32 s{};
    auto bytes = unhex(text);
    std::copy(bytes.begin(), bytes.end(), s.begin() + (32 - static_cast<std::ptrdiff_t>(bytes.size())));
    return s;
}

// The P-256 responder cases: a valid case agrees on Z and the IUT's key is dsIUT * G; a
// failing case has a peer key off the curve (refused) or a Z that does not match.
TEST(PhoneCrypto, EcdhMatchesNistKasVectors) {
    int valid = 0, invalid = 0;
    for (const auto& r : read_records(VECTORS / "asymmetric" / "ECDH" / "KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_resp.fax")) {
        if (!r.section.contains("") || r.section.at("") != "EC - SHA256" || !r.fields.contains("dsIUT")) continue;
        const bool pass = r.at("Result").starts_with("P");
        Secret32 mine = scalar_of(r.at("dsIUT"));
        Point peer = point_of(r, "QsCAVSx", "QsCAVSy");
        auto shared = is_point(peer) ? ecdh(mine, peer) : std::nullopt;
        if (pass) {
            ASSERT_TRUE(shared) << "COUNT " << r.at("COUNT");
            EXPECT_EQ(hex(*shared), r.at("Z")) << "COUNT " << r.at("COUNT");
            EXPECT_EQ(public_point(mine), point_of(r, "QsIUTx", "QsIUTy"));
            ++valid;
        } else {
            EXPECT_TRUE(!shared || hex(*shared) != r.at("Z")) << "COUNT " << r.at("COUNT");
            ++invalid;
        }
    }
    EXPECT_GT(valid, 5);
    EXPECT_GT(invalid, 5);
}

// DER of (r, s), as the phone sends it.
Bytes der_signature(const std::string& r_hex, const std::string& s_hex) {
    auto integer = [](Bytes v) {
        while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        Bytes out{0x02, static_cast<std::uint8_t>(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    Bytes body = integer(unhex(r_hex));
    Bytes s = integer(unhex(s_hex));
    body.insert(body.end(), s.begin(), s.end());
    Bytes out{0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(PhoneCrypto, EcdsaMatchesNistSignatureVerification) {
    int passed = 0, failed = 0;
    for (const auto& r : read_records(VECTORS / "asymmetric" / "ECDSA" / "FIPS_186-3" / "SigVer.rsp")) {
        if (!r.section.contains("") || r.section.at("") != "P-256,SHA-256") continue;
        const bool pass = r.at("Result").starts_with("P");
        Point key = point_of(r, "Qx", "Qy");
        Bytes der = der_signature(r.at("R"), r.at("S"));
        EXPECT_EQ(ecdsa_verify(key, unhex(r.at("Msg")), der), pass) << r.at("Msg").substr(0, 16) << " " << r.at("Result");
        if (pass) {
            ++passed;
            // A long-form length byte says the same thing in another spelling: refused.
            Bytes loose = der;
            loose.insert(loose.begin() + 1, 0x81);
            EXPECT_FALSE(ecdsa_verify(key, unhex(r.at("Msg")), loose));
        } else {
            ++failed;
        }
    }
    EXPECT_GE(passed, 3);
    EXPECT_GE(failed, 5);
}

TEST(PhoneCrypto, GeneratedKeysAgreeBothWaysAndReadBack) {
    auto a = generate_scalar();
    auto b = generate_scalar();
    ASSERT_TRUE(a && b);
    auto pa = public_point(*a), pb = public_point(*b);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(ecdh(*a, *pb), ecdh(*b, *pa));
    EXPECT_EQ(read_public_key(public_key_text(*pa)), pa);
    EXPECT_EQ(public_key_text(*pa).size(), 88u);

    Secret32 zero{};
    EXPECT_FALSE(scalar_in_range(zero));
    EXPECT_FALSE(public_point(zero));
    // n itself is out of range, n - 1 is in.
    Secret32 order = scalar_of("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    EXPECT_FALSE(scalar_in_range(order));
    order[31] -= 1;
    EXPECT_TRUE(scalar_in_range(order));
}

}  // namespace
}  // namespace qir::phone_crypto
