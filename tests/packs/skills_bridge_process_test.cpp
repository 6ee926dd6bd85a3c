// The pack commands through the command bridge of the real --headless binary: the listing
// of the shipped packs it seeds at start-up and of packs already in its data folder; a pack
// built, exported plain and signed, deleted and imported again; and the signature reports,
// checked against openssl.
#include "packs/pack_files.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"

#include <gmock/gmock.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::test {
namespace {

namespace fs = std::filesystem;

TEST(SkillsBridgeProcess, TheListComesSortedWithCategoriesAndWithoutPresets) {
    TempDir home;
    fs::path packs = home.path() / "data" / "com.torvan.qirdesktop" / "skill-packs";
    write_file(packs / "agent-kit" / "manifest.json", R"({"id":"agent-kit","name":"Agent Kit","description":"d","tags":["notes"]})");
    write_file(packs / "preset" / "manifest.json",
               R"({"id":"preset","name":"alpha preset","description":"d","tags":["python"],"kestrum_preset":{"id":"x"}})");
    write_file(packs / "broken" / "manifest.json", R"({"id":"broken"})");

    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    auto answer = app.invoke("skill_list_packs");
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto list = nlohmann::ordered_json::parse(answer.body);
    std::vector<std::string> listed;
    for (const auto& pack : list) listed.push_back(pack["name"].get<std::string>() + " / " + pack["category"].get<std::string>());
    EXPECT_EQ(listed, (std::vector<std::string>{"Agent Kit / AI & ML", "Git Daily Stand-up / Development", "Summarize a Folder / Business",
                                                "Weekly Report / Business", "alpha preset / Development"}));
    // Each manifest comes with its fields in declaration order, the preset left out.
    std::vector<std::string> keys;
    for (const auto& [key, _] : list.back().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "version", "author", "tags", "category", "pack_type", "icon",
                                              "created_at", "updated_at", "required_mcp_servers", "optional_mcp_servers", "procedure_count",
                                              "context_file_count", "always_loaded", "on_install", "permissions"}));
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

// The body of a command's answer, which must have succeeded.
nlohmann::json answered(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
}

TEST(SkillsBridgeProcess, APackIsBuiltExportedDeletedAndImportedAgainAndItsSignatureChecks) {
    TempDir dir;
    // The device signing key lives in the vault, which needs a keyring.
    KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    AppProcess app(dir.path() / "home", {}, std::string{}, Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    using nlohmann::json;

    auto created = answered(app.invoke("skill_create_pack", R"({"name":"Field Notes","description":"Site visits","tags":["notes"]})"));
    ASSERT_EQ(created["id"], "field-notes");
    const std::string procedure =
        json{{"id", "visit"}, {"name", "Visit"}, {"description", "d"}, {"trigger", "log a visit"}, {"steps", json::array()}}.dump();
    EXPECT_EQ(answered(app.invoke("skill_add_procedure", json{{"packId", "field-notes"}, {"procedureJson", procedure}}.dump())), nullptr);
    answered(app.invoke("skill_add_command", R"({"packId":"field-notes","trigger":"log a visit","procedureId":"visit","description":""})"));
    answered(app.invoke("skill_add_context", R"({"packId":"field-notes","filename":"sites.md","content":"# Sites\n"})"));
    auto before = answered(app.invoke("skill_load_pack", R"({"packId":"field-notes"})"));
    ASSERT_EQ(before["procedures"].size(), 1u);

    const auto plain = dir.path() / "out" / "field-notes.qirpack";
    const auto signed_file = dir.path() / "out" / "field-notes.signed.qirpack";
    EXPECT_EQ(answered(app.invoke("skill_export_pack", json{{"packId", "field-notes"}, {"destPath", plain.string()}}.dump())), plain.string());
    answered(app.invoke("skill_export_pack_signed",
                        json{{"packId", "field-notes"}, {"destPath", signed_file.string()}, {"signer", "Field Team"}}.dump()));

    EXPECT_EQ(answered(app.invoke("skill_delete_pack", R"({"packId":"field-notes"})")), nullptr);
    auto gone = app.invoke("skill_load_pack", R"({"packId":"field-notes"})");
    EXPECT_NE(gone.status, 200);
    EXPECT_THAT(gone.body, ::testing::HasSubstr("Skill pack 'field-notes' not found"));
    auto imported = answered(app.invoke("skill_import_pack", json{{"filePath", plain.string()}}.dump()));
    EXPECT_EQ(imported["id"], "field-notes");
    EXPECT_EQ(answered(app.invoke("skill_load_pack", R"({"packId":"field-notes"})")), before);

    // The signature over the canonical text of the content, by openssl and by the program.
    json archive = json::parse(read_file(signed_file));
    write_file(dir.path() / "content.json", archive["content"].dump());
    auto canonical = run_program({"/usr/bin/python3", (source_dir() / "tests/packs/pack_oracle.py").string(), "canonical",
                                  (dir.path() / "content.json").string()});
    ASSERT_EQ(canonical.status, 0) << canonical.errors;
    auto verified = openssl_verify(dir.folder("openssl"), archive["public_key"], canonical.output, archive["signature"]);
    EXPECT_EQ(verified.status, 0) << verified.output << verified.errors;
    EXPECT_THAT(verified.output, ::testing::HasSubstr("Signature Verified Successfully"));

    std::string tampered = read_file(signed_file);
    tampered.replace(tampered.find("Site visits"), 11, "Site visitz");
    write_file(dir.path() / "tampered.qirpack", tampered);
    write_file(dir.path() / "notes.txt", "not a pack at all");
    struct Case {
        std::filesystem::path file;
        bool is_signed;
        bool valid;
        std::string message;
    };
    const Case cases[] = {
        {signed_file, true, true, "Signed by Field Team — signature valid, untampered."},
        {dir.path() / "tampered.qirpack", true, false, "⚠ Signature INVALID — this QIRPack was altered or is not authentic."},
        {plain, false, false, "This QIRPack is unsigned — install only if you trust the source."},
        {dir.path() / "notes.txt", false, false, "This QIRPack is unsigned — install only if you trust the source."},
    };
    for (const Case& c : cases) {
        auto report = answered(app.invoke("skill_verify_pack_file", json{{"filePath", c.file.string()}}.dump()));
        EXPECT_EQ(report["signed"], c.is_signed) << c.file;
        EXPECT_EQ(report["valid"], c.valid) << c.file;
        EXPECT_EQ(report["message"], c.message) << c.file;
        EXPECT_EQ(report["signer"], c.is_signed ? "Field Team" : "") << c.file;
    }
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir::test
