// Whole packs as one document, the content value, and signed archives: how they are
// recognised and what a signature check reports.
#include "packs/skills.hpp"

#include "packs/pack_files.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_format.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/signing.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* INVALID = "⚠ Signature INVALID — this QIRPack was altered or is not authentic.";

class SkillsArchive : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        // This device's key is RFC 8032's second one.
        vault = test::install_memory_vault(json{{signing::SEED_ENTRY, test::RFC_SEED_2}}.dump());
    }
    void TearDown() override { test::install_memory_vault(); }

    fs::path pack(const std::string& id) const { return data / "skill-packs" / id; }

    static skills::SignedQirPack sign(const std::string& document, const char* seed, std::string signer = std::string(skills::DEFAULT_SIGNER)) {
        auto content = skills::parse_pack_content(document);
        EXPECT_TRUE(content) << content.error();
        auto value = skills::pack_content_to_json(*content);
        EXPECT_TRUE(value) << value.error();
        auto key = signing::SigningKey::from_seed(test::seed_bytes(seed));
        EXPECT_TRUE(key) << key.error();
        auto signed_pack = skills::sign_pack_content(*value, *key, std::move(signer), "2026-03-01T12:00:00.250+00:00");
        EXPECT_TRUE(signed_pack) << signed_pack.error();
        return *signed_pack;
    }

    test::TempDir dir;
    fs::path data;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(SkillsArchive, AFolderWithOnlyItsManifestLoadsWithEverythingElseEmpty) {
    test::write_file(pack("bare") / "manifest.json", R"({"id":"bare","name":"Bare","description":"D"})");
    auto content = skills::load_pack_content(*app, "bare");
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->manifest.name, "Bare");
    EXPECT_EQ(content->index, "");
    EXPECT_TRUE(content->commands.empty());
    EXPECT_TRUE(content->procedures.empty());
    EXPECT_TRUE(content->context_files.empty());

    auto missing = skills::load_pack_content(*app, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Skill pack 'nope' not found");
    fs::create_directories(pack("empty"));
    auto no_manifest = skills::load_pack_content(*app, "empty");
    ASSERT_FALSE(no_manifest);
    EXPECT_EQ(no_manifest.error(), "Failed to read manifest for 'empty': No such file or directory");
}

TEST_F(SkillsArchive, LoadingLeavesOutWhatCannotBeReadAndSortsByBytes) {
    fs::path p = pack("full");
    test::write_file(p / "manifest.json", R"({"id":"full","name":"Full","description":"D"})");
    test::write_file(p / "index.md", "# Full\n");
    test::write_file(p / "commands.json", "not json");
    auto procedure = [](const std::string& id, const std::string& name) {
        return R"({"id":")" + id + R"(","name":")" + name + R"(","description":"","trigger":"t","steps":[]})";
    };
    test::write_file(p / "procedures" / "b.json", procedure("b", "build"));
    test::write_file(p / "procedures" / "d.json", procedure("d", "Deploy"));
    test::write_file(p / "procedures" / "notes.txt", procedure("x", "Text"));
    test::write_file(p / "procedures" / ".json", procedure("y", "Dot"));
    test::write_file(p / "procedures" / "broken.json", "{");
    fs::create_directories(p / "procedures" / "folder.json");
    test::write_file(p / "context" / "z.md", "Z");
    test::write_file(p / "context" / "a.md", "A");
    test::write_file(p / "context" / "latin1.md", "caf\xe9");
    test::write_file(p / "context" / "name\xff.md", "odd name");
    fs::create_directories(p / "context" / "sub");

    auto content = skills::load_pack_content(*app, "full");
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->index, "# Full\n");
    EXPECT_TRUE(content->commands.empty()) << "an unreadable commands file gives no commands";
    ASSERT_EQ(content->procedures.size(), 2u);
    EXPECT_EQ(content->procedures[0].name, "Deploy");
    EXPECT_EQ(content->procedures[1].name, "build");
    std::vector<std::string> names;
    for (const auto& f : content->context_files) names.push_back(f.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"a.md", "name\uFFFD.md", "z.md"}));
}

TEST_F(SkillsArchive, TheContentValueSortsTheMembersOfEveryObject) {
    auto content = skills::parse_pack_content(test::pack_document("p").dump());
    ASSERT_TRUE(content) << content.error();
    auto value = skills::pack_content_to_json(*content);
    ASSERT_TRUE(value) << value.error();
    std::vector<std::string> top;
    for (const auto& [key, _] : value->items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"commands", "context_files", "index", "manifest", "procedures"}));
    std::string canonical = signing::json_bytes(*value);
    EXPECT_EQ(canonical.find(R"({"commands":[{"description":"","procedure_id":"run","trigger":"go"}],"context_files":)"), 0u);
    EXPECT_LT(canonical.find(R"("author":"")"), canonical.find(R"("id":"p")"));
    EXPECT_NE(canonical.find(R"("parameters":{"count":5})"), std::string::npos);
}

TEST_F(SkillsArchive, OnlyAWholeArchiveOfTheOneFormatIsRecognised) {
    auto made = sign(test::pack_document("p").dump(), test::RFC_SEED_2);
    ordered_json file = ordered_json::parse(test::signed_file_text(made));
    auto with = [&](auto change) {
        ordered_json copy = file;
        change(copy);
        return copy.dump(2);
    };
    struct Case {
        const char* what;
        std::string text;
        bool recognised;
    };
    const Case cases[] = {
        {"the archive", file.dump(2), true},
        {"another member besides", with([](ordered_json& f) { f["note"] = "kept aside"; }), true},
        {"not JSON", "{ nope", false},
        {"a list", "[1]", false},
        {"format differs in its last character", with([](ordered_json& f) { f["format"] = "qirpack-signed-v2"; }), false},
        {"format not a text", with([](ordered_json& f) { f["format"] = 1; }), false},
        {"no signed_at", with([](ordered_json& f) { f.erase("signed_at"); }), false},
        {"no content", with([](ordered_json& f) { f.erase("content"); }), false},
        {"signer not a text", with([](ordered_json& f) { f["signer"] = nullptr; }), false},
        {"a plain pack document", test::pack_document("p").dump(2), false},
    };
    for (const Case& c : cases) EXPECT_EQ(skills::parse_signed_pack(c.text).has_value(), c.recognised) << c.what;

    auto read = skills::parse_signed_pack(file.dump(2));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content, made.content);
    EXPECT_EQ(read->signer, "QIR (this device)");
    EXPECT_EQ(read->signed_at, "2026-03-01T12:00:00.250+00:00");
}

TEST_F(SkillsArchive, TheReportVouchesForTheSignerOnlyUnderThisDevicesKey) {
    const std::string document = test::pack_document("p").dump();
    auto upper = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    struct Case {
        const char* what;
        skills::SignedQirPack pack;
        bool valid;
        bool device_key;
        std::string message;
    };
    auto device = sign(document, test::RFC_SEED_2);
    auto unnamed = sign(document, test::RFC_SEED_2, "");
    auto other = sign(document, test::RFC_SEED_1, "QIR (this device)");
    auto upper_key = device;
    upper_key.public_key = upper(device.public_key);
    auto short_key = device;
    short_key.public_key.pop_back();
    auto changed = device;
    changed.content.replace(changed.content.find("# Pack"), 6, "# Pick");
    auto renamed = device;
    renamed.signer = "Someone Else";  // the name is not covered by the signature
    const Case cases[] = {
        {"this device's key", device, true, true, "Signed by QIR (this device) — signature valid, untampered."},
        {"an empty signer", unnamed, true, true, "Signed by  — signature valid, untampered."},
        {"the key in capitals", upper_key, true, true, "Signed by QIR (this device) — signature valid, untampered."},
        {"a renamed signer", renamed, true, true, "Signed by Someone Else — signature valid, untampered."},
        {"another key claiming to be this device", other, true, false,
         "Signature valid for key d75a980182b10ab7: the content is untampered, but the signer \"QIR (this device)\" is unverified."},
        {"a key of 63 hex characters", short_key, false, false, INVALID},
        {"changed content", changed, false, true, INVALID},
    };
    for (const Case& c : cases) {
        auto report = skills::verify_signed_pack(c.pack);
        EXPECT_TRUE(report.is_signed) << c.what;
        EXPECT_EQ(report.valid, c.valid) << c.what;
        EXPECT_EQ(report.device_key, c.device_key) << c.what;
        EXPECT_EQ(report.message, c.message) << c.what;
        EXPECT_EQ(report.signer, c.pack.signer) << c.what;
        EXPECT_EQ(report.public_key, c.pack.public_key) << c.what;
    }

    // Without a stored device key nothing is this device's, and checking makes no key.
    vault = test::install_memory_vault();
    auto report = skills::verify_signed_pack(device);
    EXPECT_TRUE(report.valid);
    EXPECT_FALSE(report.device_key);
    EXPECT_THAT(report.message, ::testing::StartsWith("Signature valid for key 3d4017c3e843895a:"));
    EXPECT_EQ(vault->write_count(), 0);
}

}  // namespace
}  // namespace qir
