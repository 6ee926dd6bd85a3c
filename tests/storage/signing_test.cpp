#include "storage/signing.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "support/rfc8032_vectors.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <cctype>
#include <thread>

namespace qir {
namespace {

using test::rfc8032::seed_of;
const auto& RFC8032 = test::rfc8032::VECTORS;

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The signature with L, the group order, added to its scalar: still 64 bytes with the top
// bit clear, but no longer canonical.
std::string with_scalar_plus_order(const std::string& signature_hex) {
    static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    std::string out = signature_hex.substr(0, 64);
    unsigned carry = 0;
    std::string scalar;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned byte = static_cast<unsigned>(std::stoi(signature_hex.substr(64 + 2 * i, 2), nullptr, 16));
        unsigned sum = byte + L[i] + carry;
        carry = sum >> 8;
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", sum & 0xff);
        scalar += pair;
    }
    EXPECT_EQ(carry, 0u);
    return out + scalar;
}

TEST(Signing, Rfc8032VectorsSignAndVerify) {
    for (const auto& v : RFC8032) {
        SCOPED_TRACE(v.public_key);
        auto key = signing::SigningKey::from_seed(seed_of(v.secret));
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key->public_key_hex(), v.public_key);
        EXPECT_EQ(key->sign_hex(v.message).value(), v.signature);
        EXPECT_TRUE(signing::verify_hex(v.public_key, v.message, v.signature));
        EXPECT_TRUE(signing::verify_hex(upper(v.public_key), v.message, upper(v.signature))) << "either case";
    }
}

TEST(Signing, VerificationRejectsEveryMalformedOrWrongInput) {
    const auto& v = RFC8032[2];
    const std::string key = v.public_key;
    const std::string sig = v.signature;
    std::string tampered_r = sig;
    tampered_r[0] = tampered_r[0] == '0' ? '1' : '0';
    std::string top_bit = sig;
    top_bit[126] = 'f';  // the last byte holds the scalar's top bit

    struct Case {
        const char* why;
        std::string key;
        std::string message;
        std::string signature;
    };
    const Case cases[] = {
        {"63-character key", key.substr(0, 63), v.message, sig},
        {"non-hex character in the key", "g" + key.substr(1), v.message, sig},
        {"31-byte key", key.substr(0, 62), v.message, sig},
        {"33-byte key", key + "00", v.message, sig},
        {"empty key", "", v.message, sig},
        {"63-byte signature", key, v.message, sig.substr(0, 126)},
        {"65-byte signature", key, v.message, sig + "00"},
        {"odd-length signature", key, v.message, sig.substr(0, 127)},
        {"non-hex character in the signature", key, v.message, sig.substr(0, 127) + "z"},
        {"scalar not below the group order", key, v.message, with_scalar_plus_order(sig)},
        {"scalar with its top bit set", key, v.message, top_bit},
        {"another message", key, "\xaf\x83", sig},
        {"another key", RFC8032[0].public_key, v.message, sig},
        {"changed R", key, v.message, tampered_r},
    };
    for (const auto& c : cases) EXPECT_FALSE(signing::verify_hex(c.key, c.message, c.signature)) << c.why;
}

TEST(Signing, JsonBytesAreCompactSortedAndIndependentOfLayout) {
    nlohmann::json value = nlohmann::json::object();
    value["b"] = 1;
    value["a"] = nlohmann::json::array({true, nullptr, 1.5, 2.0, -7, "x\ny\x01\x1f\"\\/é"});
    value["é"] = "last";
    value["B"] = nlohmann::json::object({{"z", 0}, {"y", 18446744073709551615ull}});
    EXPECT_EQ(signing::json_bytes(value),
              R"({"B":{"y":18446744073709551615,"z":0},"a":[true,null,1.5,2.0,-7,"x\ny\u0001\u001f\"\\/é"],"b":1,"é":"last"})");

    auto spaced = nlohmann::json::parse("{ \"b\" : 1 ,\n \"a\" : [ 0.1 , 1e3 ] }");
    EXPECT_EQ(signing::json_bytes(spaced), R"({"a":[0.1,1000.0],"b":1})");
    EXPECT_EQ(signing::json_bytes(nlohmann::json("\xff")), "") << "text that is not UTF-8 cannot be serialised";
}

// Floating-point numbers as Python's json module writes them (repr), which other programs
// that check these signatures use: the shortest digits that read back to the same double,
// fixed notation from 1e-4 up to 1e16.
TEST(Signing, JsonBytesWriteFloatsAsPythonDoes) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {5.0, "5.0"},
        {-0.0, "-0.0"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1238149735313913.2, "1238149735313913.2"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {-1.2635321889364135e+292, "-1.2635321889364135e+292"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {-2.5e-05, "-2.5e-05"},
        {1.5e-07, "1.5e-07"},
        {5e-324, "5e-324"},
    };
    for (const Case& c : cases) EXPECT_EQ(signing::json_bytes(nlohmann::json(c.value)), c.text) << c.text;
    EXPECT_EQ(signing::json_bytes(nlohmann::json::array({1, 1.0, -1, 18446744073709551615ull})), "[1,1.0,-1,18446744073709551615]");
}

class SigningDeviceKey : public ::testing::Test {
protected:
    void SetUp() override { vault = test::install_memory_vault(); }
    void TearDown() override { test::install_memory_vault(); }

    std::optional<std::string> stored_seed() {
        auto text = vault->item_text();
        if (!text) return std::nullopt;
        auto item = nlohmann::json::parse(*text);
        if (!item.contains(signing::SEED_ENTRY)) return std::nullopt;
        return item[signing::SEED_ENTRY].get<std::string>();
    }
    static std::string public_key_of(const std::string& seed_hex) {
        return signing::SigningKey::from_seed(seed_of(seed_hex)).value().public_key_hex();
    }
    static bool is_lower_hex(const std::string& text) {
        return text.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(SigningDeviceKey, FirstUseStoresASeedThatLaterCallsReuse) {
    auto first = signing::device_signing_key();
    ASSERT_TRUE(first) << first.error();
    auto seed = stored_seed();
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*seed)) << *seed;
    EXPECT_EQ(first->public_key_hex(), public_key_of(*seed));

    auto second = signing::device_signing_key();
    EXPECT_EQ(second->public_key_hex(), first->public_key_hex());
    EXPECT_EQ(vault->write_count(), 1);

    auto signature = first->sign_hex("receipt").value();
    EXPECT_TRUE(signing::verify_hex(first->public_key_hex(), "receipt", signature));
}

TEST_F(SigningDeviceKey, StoredSeedsAreUsedOrReplacedByTheirShape) {
    const std::string rfc_seed = RFC8032[0].secret;
    struct Case {
        const char* why;
        std::string stored;
        bool kept;
    };
    const Case cases[] = {
        {"lowercase seed", rfc_seed, true},
        {"uppercase seed", upper(rfc_seed), true},
        {"31 bytes", rfc_seed.substr(0, 62), false},
        {"33 bytes", rfc_seed + "00", false},
        {"odd length", rfc_seed.substr(0, 63), false},
        {"not hex", "x" + rfc_seed.substr(1), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        vault = test::install_memory_vault(nlohmann::json{{signing::SEED_ENTRY, c.stored}, {"other", "x"}}.dump());
        auto key = signing::device_signing_key();
        ASSERT_TRUE(key) << key.error();
        if (c.kept) {
            EXPECT_EQ(key->public_key_hex(), RFC8032[0].public_key);
            EXPECT_EQ(vault->write_count(), 0) << "a good seed is not rewritten";
            EXPECT_EQ(stored_seed(), c.stored);
        } else {
            auto seed = stored_seed();
            ASSERT_TRUE(seed);
            EXPECT_NE(*seed, c.stored);
            EXPECT_EQ(seed->size(), 64u);
            EXPECT_TRUE(is_lower_hex(*seed));
            EXPECT_EQ(key->public_key_hex(), public_key_of(*seed));
            EXPECT_EQ(vault->write_count(), 1);
        }
    }
}

TEST_F(SigningDeviceKey, NoKeyWhenTheSeedCannotBeKept) {
    vault->read_error = "Keychain read failed: cancelled";
    auto key = signing::device_signing_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Refusing to write credentials over an unreadable vault: Keychain read failed: cancelled");

    vault = test::install_memory_vault();
    vault->write_error = "locked";
    EXPECT_EQ(signing::device_signing_key().error(), "Failed to write keychain: locked");
    EXPECT_FALSE(stored_seed());
}

TEST_F(SigningDeviceKey, RacingFirstCallsAgreeOnOneSeed) {
    constexpr int THREADS = 16;
    std::barrier start(THREADS);
    std::vector<std::string> keys(THREADS);
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < THREADS; ++i) {
            callers.emplace_back([&, i] {
                start.arrive_and_wait();
                auto key = signing::device_signing_key();
                keys[i] = key ? key->public_key_hex() : key.error();
            });
        }
    }
    auto seed = stored_seed();
    ASSERT_TRUE(seed);
    for (const auto& key : keys) EXPECT_EQ(key, public_key_of(*seed));
    EXPECT_EQ(vault->write_count(), 1);
}

class SigningCommands : public SigningDeviceKey {
protected:
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};

    Result<nlohmann::json> call(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), nlohmann::json args) {
        std::string name = "signing_command";
        shell::Payload payload = std::move(args);
        return body(app, shell::Args(name, payload));
    }
};

TEST_F(SigningCommands, PublicKeyCommandAnswersTheDeviceKey) {
    vault = test::install_memory_vault(nlohmann::json{{signing::SEED_ENTRY, RFC8032[1].secret}}.dump());
    EXPECT_EQ(call(signing::signing_device_public_key, nlohmann::json::object()).value(), RFC8032[1].public_key);

    vault = test::install_memory_vault();
    vault->read_error = "Keychain read failed: cancelled";
    EXPECT_EQ(call(signing::signing_device_public_key, nlohmann::json::object()).error(),
              "Refusing to write credentials over an unreadable vault: Keychain read failed: cancelled");
}

TEST_F(SigningCommands, VerifyCommandChecksTheUtf8BytesOfTheMessage) {
    auto key = signing::SigningKey::from_seed(seed_of(RFC8032[0].secret)).value();
    const std::string message = "Grüße, 世界";
    auto signature = key.sign_hex(message).value();

    auto args = [&](const std::string& text, const std::string& sig) {
        return nlohmann::json{{"publicKeyHex", key.public_key_hex()}, {"message", text}, {"signatureHex", sig}};
    };
    EXPECT_EQ(call(signing::signing_verify, args(message, signature)).value(), true);
    EXPECT_EQ(call(signing::signing_verify, args("Grusse, 世界", signature)).value(), false);
    EXPECT_EQ(call(signing::signing_verify, args(message, "zz")).value(), false) << "bad hex answers false";

    auto missing = call(signing::signing_verify, {{"publicKeyHex", key.public_key_hex()}, {"message", message}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("signatureHex"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace qir
