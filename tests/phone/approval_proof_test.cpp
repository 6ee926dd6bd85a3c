// The phone's signed approval: the proof's two forms, every verdict in the order the checks
// run, the used nonces, and the canonical arguments shown equal to Python's json module. The
// signatures come from the phone simulator's own key (python3-cryptography).
#include "phone/phone_proof.hpp"

#include "phone/phone_push.hpp"
#include "phone/phone_requests.hpp"
#include "protection/security_settings_phones.hpp"
#include "support/phone_peers.hpp"
#include "tools/approval_gate.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::phone_proof {
namespace {

using nlohmann::json;
using Verdict = ProofVerdict;

constexpr std::int64_t NOW = 1'760'000'000;
constexpr const char* DESKTOP = "desk-1";

class ApprovalProof : public ::testing::Test {
protected:
    void SetUp() override {
        auto keys = phone.call({{"op", "keys"}});
        key_id = keys["key_id"];
        phones = {{"not a key", "Broken", ""}, {keys["public_key"], "Anna", ""}};
        pending.id = "req-1";
        pending.tool_name = "qir_write_file";
        pending.input_json = R"({"path":"a.txt","text":"hi"})";
        issue("req-1", NOW + 100);
    }
    void TearDown() override { phone_push::lock_phone_requests()->clear(); }

    void issue(const std::string& id, std::int64_t expires_at, const std::string& desktop = DESKTOP) {
        (*phone_push::lock_phone_requests())[id] = phone_push::PhoneRequest{"0123456789abcdef0123456789abcdef" + id.substr(0, 0), desktop, expires_at, true};
    }
    // The proof over the approval text as the phone forms it, with this nonce and expiry.
    json proof_for(const approval_gate::PendingApproval& approval, const std::string& nonce, std::int64_t expires_at) {
        auto text = approval_text(approval.id, approval.tool_name, args_sha256(json::parse(approval.input_json)), DESKTOP, nonce, expires_at);
        EXPECT_TRUE(text);
        return json{{"key_id", key_id}, {"v", 1}, {"signature", phone.call({{"op", "sign"}, {"text", *text}})["signature"]}};
    }
    Verdict verify(const json* proof, std::int64_t now = NOW) { return verify_approval_proof(proof, pending, DESKTOP, phones, now); }

    test::PhoneSim phone;
    std::string key_id;
    std::vector<security_settings::PinnedPhone> phones;
    approval_gate::PendingApproval pending;
};

TEST_F(ApprovalProof, EachCheckGivesItsVerdict) {
    const std::string nonce = phone_push::lock_phone_requests()->at("req-1").nonce;
    const json good = proof_for(pending, nonce, NOW + 100);
    auto with = [&](const char* key, json value) {
        json changed = good;
        changed[key] = std::move(value);
        return changed;
    };
    json no_signature = good;
    no_signature.erase("signature");
    json extra = good;
    extra["note"] = "ignored";
    approval_gate::PendingApproval other_arguments = pending;
    other_arguments.input_json = "{}";
    struct Case {
        const char* name;
        std::optional<json> proof;
        Verdict verdict;
    };
    const Case cases[] = {
        {"absent", std::nullopt, Verdict::Missing},
        {"null", json(), Verdict::Missing},
        {"a string", json("proof"), Verdict::Malformed},
        {"no signature", no_signature, Verdict::Malformed},
        {"array of two", json::array({key_id, 1}), Verdict::Malformed},
        {"array of four", json::array({key_id, 1, good["signature"], 0}), Verdict::Malformed},
        {"v negative", with("v", -1), Verdict::Malformed},
        {"v over 32 bits", with("v", 4294967296ull), Verdict::Malformed},
        {"v 2", with("v", 2), Verdict::Malformed},
        {"v as text", with("v", "1"), Verdict::Malformed},
        {"signature not base64", with("signature", "@@@"), Verdict::Malformed},
        {"signature not DER", with("signature", "AAAA"), Verdict::Malformed},
        {"another key id", with("key_id", "0000-0000-0000-0000-0000"), Verdict::UnknownKey},
        {"signed over other arguments", proof_for(other_arguments, nonce, NOW + 100), Verdict::BadSignature},
    };
    for (const Case& c : cases) EXPECT_EQ(verify(c.proof ? &*c.proof : nullptr), c.verdict) << c.name;

    // Unknown, foreign and expired requests are refused before any signature work.
    json v2 = with("v", 2);
    pending.id = "unknown";
    EXPECT_EQ(verify(&v2), Verdict::NoChallenge) << "v 2 for an unknown request";
    pending.id = "req-1";
    EXPECT_EQ(verify_approval_proof(&good, pending, "desk-2", phones, NOW), Verdict::WrongDesktop);
    EXPECT_EQ(verify(&good, NOW + 101), Verdict::Expired);
    EXPECT_EQ(verify_approval_proof(&good, pending, DESKTOP, {}, NOW), Verdict::UnknownKey) << "no candidate phone";

    // The expiry second itself passes; extra members and the array form read alike.
    EXPECT_EQ(verify(&extra, NOW + 100), Verdict::Verified);
    EXPECT_FALSE(phone_push::lock_phone_requests()->contains("req-1")) << "a verified proof uses up its challenge";
    EXPECT_EQ(verify(&good), Verdict::NoChallenge) << "the same proof again";
    issue("req-1", NOW + 100);
    EXPECT_EQ(verify(&good), Verdict::Replayed) << "the nonce is used even under a new entry";
}

TEST_F(ApprovalProof, TheArrayFormVerifiesAndOldNoncesAreForgotten) {
    const std::string nonce = phone_push::lock_phone_requests()->at("req-1").nonce;
    json good = proof_for(pending, nonce, NOW + 100);
    json array = json::array({good["key_id"], good["v"], good["signature"]});
    EXPECT_EQ(verify(&array), Verdict::Verified);

    // 4096 further proofs each use a nonce; then the first one is no longer remembered.
    for (std::size_t i = 0; i < MAX_USED_NONCES; ++i) {
        const std::string id = "n-" + std::to_string(i);
        const std::string other = fmt::format("{:032x}", i + 1);
        (*phone_push::lock_phone_requests())[id] = phone_push::PhoneRequest{other, DESKTOP, NOW + 100, true};
        approval_gate::PendingApproval each = pending;
        each.id = id;
        // One signature serves all: the nonce differs, so sign each text.
        auto proof = proof_for(each, other, NOW + 100);
        ASSERT_EQ(verify_approval_proof(&proof, each, DESKTOP, phones, NOW), Verdict::Verified) << i;
        if (i == 0) {
            issue("req-1", NOW + 100);
            EXPECT_EQ(verify(&good), Verdict::Replayed);
            phone_push::lock_phone_requests()->erase("req-1");
        }
    }
    issue("req-1", NOW + 100);
    EXPECT_EQ(verify(&good), Verdict::Verified) << "4096 nonces later the first is forgotten";
}

TEST(CanonicalJson, EqualsPythonsSortedCompactDump) {
    test::PhoneSim python;
    const json cases[] = {
        json::parse(R"({"b": 1, "a": [true, null, "x"]})"),
        json::parse(R"({"b":1,"a":2})"),
        json::parse(R"({"tab":"a\tb","nl":"\n","ctl":"\u0001\u001f","del":"\u007f","slash":"a/b","quote":"\"\\"})"),
        json::parse(R"({"é":"ü","日本":"語","emoji":"😀","ab":1,"a":2,"aa":3,"B":4})"),
        json::parse(R"({"n":[0,-1,18446744073709551615,-9223372036854775808,1.5,-0.25,100.0,1e-7,1.5e300,3.141592653589793]})"),
        json::parse(R"([{"z":{"y":{"x":[]}}},{},[],""])"),
    };
    for (const json& value : cases) {
        auto oracle = python.call({{"op", "canonical"}, {"value", value}});
        EXPECT_EQ(canonical_json(value), oracle["text"]) << value.dump();
        EXPECT_EQ(args_sha256(value), oracle["sha256"]) << value.dump();
    }
    EXPECT_EQ(canonical_json(json::parse(R"({"b": 1, "a": [true, null, "x"]})")), R"({"a":[true,null,"x"],"b":1})");
}

TEST(CanonicalJson, ArgumentsWhoseIntegersWereRoundedWhenReadAreNotPushed) {
    // The texts as the model sent them; Python reads them with every digit.
    test::PhoneSim python;
    struct Case {
        const char* text;
        const char* refused;  // the number the refusal names, or null when pushed
    };
    const Case cases[] = {
        {R"({"n":18446744073709551615,"m":-9223372036854775808})", nullptr},  // the limits the reader holds exactly
        {R"({"n":1.844674407370955e19})", nullptr},                            // the largest double below 2^64
        {R"({"n":18446744073709551616})", "1.8446744073709552e+19"},
        {R"({"n":-9223372036854775809})", "-9.223372036854776e+18"},
        {R"({"a":[{"id":123456789012345678901234567890}],"b":1})", "1.2345678901234568e+29"},
        // A double that large reads the same as such an integer, so it is named too.
        {R"({"n":1.5e300})", "1.5e+300"},
    };
    const phone_push::PhoneRequest request{"0123456789abcdef0123456789abcdef", DESKTOP, NOW + 100, true};
    for (const Case& each : cases) {
        approval_gate::PhonePush push;
        push.action_id = "req-big";
        push.tool_name = "qir_write_file";
        push.input_json = each.text;
        auto payload = phone_push::build_request_payload(push, request, true);
        if (each.refused == nullptr) {
            ASSERT_TRUE(payload) << each.text << ": " << payload.error();
            auto oracle = python.call({{"op", "canonical"}, {"text", each.text}});
            EXPECT_EQ((*payload)["args_canonical"], oracle["text"]) << each.text;
            EXPECT_EQ((*payload)["args_sha256"], oracle["sha256"]) << each.text;
        } else {
            ASSERT_FALSE(payload) << each.text << " was pushed as " << (*payload)["args_canonical"];
            EXPECT_EQ(payload.error(), fmt::format("the arguments of req-big hold the number {}, which may be a whole number too large to be read "
                                                   "exactly; the phone would approve other digits than the model sent, so answer it on this computer",
                                                   each.refused));
        }
    }
}

}  // namespace
}  // namespace qir::phone_proof
