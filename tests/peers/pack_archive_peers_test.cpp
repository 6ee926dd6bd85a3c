// Pack archives against outside programs: the canonical text against Python's json module,
// signatures against python3-cryptography and `openssl pkeyutl -rawin` under RFC 8032 keys,
// an archive signed by Python checked and installed here, and lower-casing against Python.

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "packs/pack_files.hpp"
#include "packs/skills.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/signing.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const fs::path SHIPPED = test::source_dir() / "resources" / "skill-packs" / "built";

// Text outside ASCII, escapes, keys that sort differently by case and script, and numbers
// whose shortest form differs from a fixed number of digits.
const char* FIXTURE = R"({
  "manifest": {"id": "fractions", "name": "Café – naïve 日本語 🎉", "description": "Line\u2028two\ttab \"q\" \\ / \u0001\u001f",
               "tags": ["ü", "Z", "z"], "permissions": {"max_spend_usd": 2.5, "allowed_tools": ["qir_*"]}},
  "index": "# Fractions\n\nπ ≈ 3.14159 — ½",
  "procedures": [{"id": "calc", "name": "Calc", "description": "", "trigger": "calc", "steps": [
    {"action": "tool", "description": "numbers", "parameters": {
      "ratio": 0.1, "third": 0.3333333333333333, "sum": 0.30000000000000004, "whole": 5.0, "count": 5, "neg": -0.0,
      "big": 1e16, "just_below": 9999999999999998.0, "edge": 1238149735313913.2, "hard": -1.2635321889364135e+292,
      "tiny": 1.5e-7, "small": 0.0001, "smaller": 0.00001, "max": 1.7976931348623157e308, "denormal": 5e-324,
      "large_int": 18446744073709551615, "negative_int": -9223372036854775808,
      "é": 1, "z": 2, "Z": 3, "日": 4, "😀": 5, "e\u0301": 6}}]}],
  "commands": [{"trigger": "calc", "procedure_id": "calc", "description": "Calculate ½"}],
  "context_files": [{"filename": "naïve.md", "content": "Ünïcödé\r\n"}]
})";

class PackArchivePeers : public ::testing::Test {
protected:
    void SetUp() override {
        vault = test::install_memory_vault();
        app = std::make_unique<shell::App>(shell::Paths{dir.path() / "data", dir.path() / "logs"});
    }
    void TearDown() override { test::install_memory_vault(); }

    test::ProgramRun oracle(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", (test::source_dir() / "tests/packs/pack_oracle.py").string()});
        return test::run_program(args);
    }

    fs::path file(const std::string& name, const std::string& text) {
        fs::path path = dir.path() / "files" / name;
        test::write_file(path, text);
        return path;
    }

    std::string python_verdict(const std::string& signed_text) {
        auto run = oracle({"verify", file("check.qirpack", signed_text).string()});
        EXPECT_EQ(run.status, 0) << run.errors;
        return run.output;
    }

    static skills::SignedQirPack sign(const std::string& document, const char* seed) {
        auto content = skills::parse_pack_content(document);
        EXPECT_TRUE(content) << content.error();
        auto value = skills::pack_content_to_json(*content);
        EXPECT_TRUE(value) << value.error();
        auto key = signing::SigningKey::from_seed(test::seed_bytes(seed));
        EXPECT_TRUE(key) << key.error();
        auto made = skills::sign_pack_content(*value, *key, std::string(skills::DEFAULT_SIGNER), "2026-03-01T12:00:00+00:00");
        EXPECT_TRUE(made) << made.error();
        return *made;
    }

    test::TempDir dir;
    std::shared_ptr<test::MemoryVaultState> vault;
    std::unique_ptr<shell::App> app;
};

TEST_F(PackArchivePeers, TheCanonicalTextEqualsPythonsForTheShippedPacksAndAFixture) {
    std::vector<std::pair<std::string, std::string>> documents{{"fixture", FIXTURE}};
    for (const auto& entry : fs::directory_iterator(SHIPPED))
        documents.emplace_back(entry.path().filename().string(), test::read_file(entry.path()));
    ASSERT_EQ(documents.size(), 4u);
    for (const auto& [name, text] : documents) {
        SCOPED_TRACE(name);
        auto content = skills::parse_pack_content(text);
        ASSERT_TRUE(content) << content.error();
        auto value = skills::pack_content_to_json(*content);
        ASSERT_TRUE(value) << value.error();
        std::string ours = signing::json_bytes(*value);
        ASSERT_FALSE(ours.empty());
        // Python reads the compact form, the member order of which is not the sorted one.
        auto run = oracle({"canonical", file(name + ".json", *skills::serialize_pack_content(*content)).string()});
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(ours, run.output);
    }
}

TEST_F(PackArchivePeers, SignaturesMadeHereVerifyInPythonAndOpenssl) {
    auto made = sign(FIXTURE, test::RFC_SEED_1);
    EXPECT_EQ(made.public_key, test::RFC_PUBLIC_1);
    EXPECT_EQ(made.format, "qirpack-signed-v1");
    std::string signed_text = test::signed_file_text(made);
    EXPECT_EQ(python_verdict(signed_text), "valid\n");

    // openssl checks the raw signature over the canonical bytes under the key in PEM form.
    auto openssl = [&](const std::string& message) { return test::openssl_verify(dir.path() / "files", made.public_key, message, made.signature); };
    auto verified = openssl(made.content);
    EXPECT_EQ(verified.status, 0) << verified.output << verified.errors;
    EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos);
    std::string changed = made.content;
    changed[changed.find("½")] = 'x';
    EXPECT_NE(openssl(changed).status, 0);

    // A signed file edited after signing fails in Python as it does here.
    std::string edited = signed_text;
    edited.replace(edited.find("Calculate"), 9, "Calculata");
    EXPECT_EQ(python_verdict(edited), "invalid\n");
    auto read = skills::parse_signed_pack(edited);
    ASSERT_TRUE(read);
    EXPECT_FALSE(skills::verify_signed_pack(*read).valid);
}

TEST_F(PackArchivePeers, AnArchiveSignedByPythonVerifiesAndInstallsHere) {
    auto content = skills::parse_pack_content(FIXTURE);
    ASSERT_TRUE(content);
    auto run = oracle({"sign", test::RFC_SEED_1, file("content.json", *skills::serialize_pack_content(*content)).string(), "Ada",
                       "2026-03-01T12:00:00+00:00"});
    ASSERT_EQ(run.status, 0) << run.errors;
    auto read = skills::parse_signed_pack(run.output);
    ASSERT_TRUE(read) << run.output;
    auto report = skills::verify_signed_pack(*read);
    EXPECT_TRUE(report.valid) << report.message;
    EXPECT_FALSE(report.device_key);
    EXPECT_EQ(report.message, "Signature valid for key d75a980182b10ab7: the content is untampered, but the signer \"Ada\" is unverified.");
    // Ed25519 is deterministic: the same key over the same canonical bytes signs alike.
    EXPECT_EQ(read->signature, sign(FIXTURE, test::RFC_SEED_1).signature);

    auto installed = skills::install_pack_file(*app, file("python.qirpack", run.output));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->name, "Café – naïve 日本語 🎉");
    EXPECT_EQ(test::read_file(dir.path() / "data" / "skill-packs" / "fractions" / "context" / "naïve.md"), "Ünïcödé\r\n");
}

TEST_F(PackArchivePeers, LayoutAndMemberOrderKeepASignatureValidAndAnyChangedValueDoesNot) {
    std::string signed_text = test::signed_file_text(sign(FIXTURE, test::RFC_SEED_1));
    ordered_json file_value = ordered_json::parse(signed_text);
    auto reversed = [](const ordered_json& object) {
        ordered_json out = ordered_json::object();
        std::vector<std::string> keys;
        for (const auto& [key, _] : object.items()) keys.push_back(key);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) out[*it] = object[*it];
        return out;
    };
    ordered_json reordered = file_value;
    reordered["content"] = reversed(file_value["content"]);
    reordered["content"]["manifest"] = reversed(file_value["content"]["manifest"]);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = signed_text;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"as written", signed_text, true},
        {"indented by four and on one line", file_value.dump(4) + "\n", true},
        {"members of content in another order", reordered.dump(1), true},
        {"one character of the index changed", replaced("# Fractions", "# Fractionz"), false},
        {"an integer written with a decimal point", replaced("\"count\": 5,", "\"count\": 5.0,"), false},
        {"a whole float written as an integer", replaced("\"whole\": 5.0", "\"whole\": 5"), false},
    };
    for (const Case& c : cases) {
        auto read = skills::parse_signed_pack(c.text);
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(skills::verify_signed_pack(*read).valid, c.valid) << c.what;
        EXPECT_EQ(python_verdict(c.text), c.valid ? "valid\n" : "invalid\n") << c.what;
    }
}

TEST_F(PackArchivePeers, LowerCasingMatchesPython) {
    const std::vector<std::string> texts = {"My Cool Pack!", "ÀÉÎÕÜ", "İstanbul", "ΟΔΟΣ ΣΟΦΟΣ", "ΣΑ.Σ", "GROẞE", "ǅemal",
                                            "ＡＢＣ", "Ω K Å", "ⅫⅣ", "ԱԲԳ", "ᏣᎳᎩ", "Ꭰ", "ΑΣ'Σ Σ"};
    auto run = oracle({"lower", file("texts.json", json(texts).dump()).string()});
    ASSERT_EQ(run.status, 0) << run.errors;
    auto expected = json::parse(run.output);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(unicode::to_lower(texts[i]), expected[i].get<std::string>()) << texts[i];
}

}  // namespace
}  // namespace qir
