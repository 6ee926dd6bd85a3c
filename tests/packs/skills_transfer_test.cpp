// Packs moving in and out of the store: export and import, signed export and the signature
// check, the preview, deletion (with its index entries, never outside the store), and the
// import of a folder that follows no link and never deletes an installed pack first.
#include "packs/pack_world.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_commands.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_transfer.hpp"
#include "support/fifo.hpp"
#include "support/inside.hpp"

#include <gmock/gmock.h>

#include <set>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace c = skills_commands;

class SkillsTransfer : public test::LoggedPackWorld {
protected:
    void install(const std::string& id, const std::string& name) {
        auto installed = skills::install_pack_file(*app, write_pack_document(id + ".qirpack", test::pack_document(id, name)));
        ASSERT_TRUE(installed) << installed.error();
    }
    ordered_json report(const fs::path& file) {
        auto reply = call(c::skill_verify_pack_file, "skill_verify_pack_file", {{"filePath", file.string()}});
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : ordered_json();
    }
};

TEST_F(SkillsTransfer, AnExportedPackComesBackTheSameAfterItIsDeleted) {
    install("crm", "CRM");
    ASSERT_TRUE(skills::add_command(*app, "crm", "again", "run", "second"));
    auto loaded = call(c::skill_load_pack, "skill_load_pack", {{"packId", "crm"}});
    ASSERT_TRUE(loaded) << loaded.error();

    fs::path file = dir.path() / "out" / "crm.qirpack";
    auto exported = call(c::skill_export_pack, "skill_export_pack", {{"packId", "crm"}, {"destPath", file.string()}});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(*exported, file.string());
    // The file form: the members in declaration order, two spaces per level.
    EXPECT_THAT(test::read_file(file), StartsWith("{\n  \"manifest\": {\n    \"id\": \"crm\","));

    ASSERT_TRUE(call(c::skill_delete_pack, "skill_delete_pack", {{"packId", "crm"}}));
    EXPECT_FALSE(fs::exists(packs() / "crm"));
    EXPECT_EQ(call(c::skill_load_pack, "skill_load_pack", {{"packId", "crm"}}).error(), "Skill pack 'crm' not found");
    ASSERT_TRUE(call(c::skill_import_pack, "skill_import_pack", {{"filePath", file.string()}}));
    auto again = call(c::skill_load_pack, "skill_load_pack", {{"packId", "crm"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dump(), loaded->dump());
}

TEST_F(SkillsTransfer, SignedExportsNameTheirSignerAndEveryOtherFileGetsItsReport) {
    install("crm", "CRM");
    fs::path plain_signed = dir.path() / "default.qirpack";
    fs::path named = dir.path() / "named.qirpack";
    ASSERT_TRUE(call(c::skill_export_pack_signed, "skill_export_pack_signed", {{"packId", "crm"}, {"destPath", plain_signed.string()}}));
    ASSERT_TRUE(call(c::skill_export_pack_signed, "skill_export_pack_signed",
                     {{"packId", "crm"}, {"destPath", named.string()}, {"signer", "Dana at Torvan"}}));
    fs::path null_signer = dir.path() / "null.qirpack";
    ASSERT_TRUE(call(c::skill_export_pack_signed, "skill_export_pack_signed",
                     {{"packId", "crm"}, {"destPath", null_signer.string()}, {"signer", nullptr}}));

    const std::string expected = R"x({"signed":true,"valid":true,"signer":"QIR (this device)","public_key":")x" +
                                 std::string(test::RFC_PUBLIC_2) + R"x(","message":"Signed by QIR (this device) — signature valid, untampered."})x";
    EXPECT_EQ(report(plain_signed).dump(), expected);
    EXPECT_EQ(report(null_signer)["signer"], "QIR (this device)");
    EXPECT_EQ(report(named)["message"], "Signed by Dana at Torvan — signature valid, untampered.");
    auto signed_at = json::parse(test::read_file(named))["signed_at"];
    EXPECT_EQ(signed_at, "2026-05-28T20:26:40.250+00:00");

    std::string tampered = test::read_file(named);
    tampered.replace(tampered.find("\"A pack\""), 8, "\"B pack\"");
    fs::path tampered_file = dir.path() / "tampered.qirpack";
    test::write_file(tampered_file, tampered);
    auto bad = report(tampered_file);
    EXPECT_EQ(bad["signed"], true);
    EXPECT_EQ(bad["valid"], false);
    EXPECT_EQ(bad["message"], "⚠ Signature INVALID — this QIRPack was altered or is not authentic.");
    EXPECT_THAT(call(c::skill_import_pack, "skill_import_pack", {{"filePath", tampered_file.string()}}).error(),
                StartsWith("Refused tampered QIRPack: "));

    fs::path unsigned_file = dir.path() / "plain.qirpack";
    ASSERT_TRUE(skills::export_pack(*app, "crm", unsigned_file));
    fs::path other = dir.path() / "other.json";
    test::write_file(other, R"({"hello": "world"})");
    for (const fs::path& file : {unsigned_file, other}) {
        EXPECT_EQ(report(file).dump(), R"({"signed":false,"valid":false,"signer":"","public_key":"",)"
                                       R"("message":"This QIRPack is unsigned — install only if you trust the source."})")
            << file;
    }
    EXPECT_THAT(call(c::skill_verify_pack_file, "skill_verify_pack_file", {{"filePath", (dir.path() / "none").string()}}).error(),
                StartsWith("Failed to read file: "));
    EXPECT_EQ(skills::export_pack(*app, "nothing", dir.path() / "n.qirpack").error(), "Skill pack 'nothing' not found");
    EXPECT_FALSE(fs::exists(dir.path() / "n.qirpack"));
}

// A destination that is a link or a FIFO is something else's, not a file to write over.
TEST_F(SkillsTransfer, AnExportGoesOnlyToANewOrARegularFile) {
    install("crm", "CRM");
    const fs::path outside = dir.path() / "outside.txt";
    test::write_file(outside, "kept");
    const fs::path link = dir.path() / "link.qirpack", fifo = dir.path() / "pipe.qirpack";
    fs::create_symlink(outside, link);
    test::make_fifo(fifo);
    struct Export {
        decltype(&c::skill_export_pack) body;
        const char* command;
        std::string failure;
    };
    const Export exports[] = {{c::skill_export_pack, "skill_export_pack", "Failed to write .qirpack file: "},
                              {c::skill_export_pack_signed, "skill_export_pack_signed", "Failed to write signed QIRPack: "}};
    for (const Export& e : exports) {
        SCOPED_TRACE(e.command);
        auto to_link = call(e.body, e.command, {{"packId", "crm"}, {"destPath", link.string()}});
        ASSERT_FALSE(to_link);
        EXPECT_EQ(to_link.error(), e.failure + "\"" + link.string() + "\" is a link; choose the file itself.");
        auto to_fifo = call(e.body, e.command, {{"packId", "crm"}, {"destPath", fifo.string()}});
        ASSERT_FALSE(to_fifo);
        EXPECT_EQ(to_fifo.error(), e.failure + "\"" + fifo.string() + "\" is not a regular file; choose a file.");
    }
    EXPECT_EQ(test::read_file(outside), "kept");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(SkillsTransfer, APreviewReadsAndChecksWithoutWriting) {
    auto crowded = test::pack_document("crowded", "Crowded");
    crowded["index"] = std::string(10001, 'i');
    struct Case {
        const char* what;
        fs::path file;
        std::string answer;
    };
    fs::path signed_file = dir.path() / "signed.qirpack";
    {
        auto content = skills::parse_pack_content(test::pack_document("s", "S").dump());
        auto key = signing::SigningKey::from_seed(test::seed_bytes(test::RFC_SEED_1));
        test::write_file(signed_file, *skills::signed_pack_text(*skills::sign_pack_content(*skills::pack_content_to_json(*content), *key, "x", "t")));
    }
    const Case cases[] = {
        {"valid", write_pack_document("ok.qirpack", test::pack_document("ok", "Ok")), "ok"},
        {"missing", dir.path() / "missing.qirpack", "File does not exist"},
        {"signed", signed_file, "Invalid .qirpack file: "},
        {"too large", write_pack_document("crowded.qirpack", crowded), "Index too large (max 10000 chars)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto reply = call(c::skill_preview_pack, "skill_preview_pack", {{"filePath", k.file.string()}});
        if (reply) EXPECT_EQ((*reply)["manifest"]["id"], k.answer);
        else EXPECT_THAT(reply.error(), StartsWith(k.answer));
    }
    EXPECT_TRUE(store_tree().empty());
}

TEST_F(SkillsTransfer, DeletingRemovesTheIndexEntriesAndNothingOutsideTheStore) {
    install("crm", "Customer Relations");
    install("sales", "Sales Desk");
    ASSERT_EQ(search("Customer"), (std::vector<std::string>{"crm"}));

    fs::path outside = dir.path() / "outside";
    test::write_file(outside / "precious.txt", "keep me");
    fs::create_symlink(outside / "precious.txt", packs() / "crm" / "context" / "link.md");
    fs::create_symlink(outside, packs() / "crm" / "folder-link");
    fs::create_symlink(outside, packs() / "linked");

    ASSERT_TRUE(call(c::skill_delete_pack, "skill_delete_pack", {{"packId", "crm"}}));
    ASSERT_TRUE(call(c::skill_delete_pack, "skill_delete_pack", {{"packId", "linked"}}));
    ASSERT_TRUE(call(c::skill_delete_pack, "skill_delete_pack", {{"packId", "never-there"}}));
    EXPECT_EQ(test::read_file(outside / "precious.txt"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(packs() / "linked")));
    EXPECT_FALSE(fs::exists(packs() / "crm"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(packs())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"sales"}));

    EXPECT_TRUE(search("Customer").empty());
    EXPECT_EQ(rows("SELECT pack_id FROM pack_index"), (std::vector<std::string>{"sales"}));
    expect_index_consistent();
}

class SkillsFolderImport : public SkillsTransfer {
protected:
    fs::path source() { return dir.path() / "source"; }
    void unpacked(const std::string& folder, const std::string& id, const std::string& name) {
        test::write_file(source() / folder / "manifest.json", json{{"id", id}, {"name", name}, {"description", "d"}}.dump());
        test::write_file(source() / folder / "index.md", "# " + name);
    }
    std::vector<std::string> import_ids() {
        auto reply = call(c::skill_import_directory, "skill_import_directory", {{"dirPath", source().string()}});
        EXPECT_TRUE(reply) << reply.error();
        std::vector<std::string> ids;
        if (reply)
            for (const auto& manifest : *reply) ids.push_back(manifest["id"]);
        return ids;
    }
};

TEST_F(SkillsFolderImport, FilesBundlesAndUnpackedFoldersComeInAndTheRestIsToldAbout) {
    test::write_file(source() / "loose.qirpack", test::pack_document("loose", "Loose").dump(2));
    auto content = skills::parse_pack_content(test::pack_document("signed", "Signed").dump());
    auto key = signing::SigningKey::from_seed(test::seed_bytes(test::RFC_SEED_1));
    test::write_file(source() / "signed.qirpack",
               *skills::signed_pack_text(*skills::sign_pack_content(*skills::pack_content_to_json(*content), *key, "Someone", "t")));
    test::write_file(source() / "UPPER.QIRPACK", test::pack_document("upper", "Upper").dump(2));
    test::write_file(source() / "x.zip", "not a zip");
    unpacked("unpacked", "my.pack", "Unpacked");
    test::write_file(source() / "demo" / "manifest.json", R"({"id": "demo"})");
    test::write_file(source() / "notes" / "readme.md", "no manifest");

    auto ids = import_ids();
    EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()), (std::multiset<std::string>{"loose", "signed", "my.pack"}));
    EXPECT_EQ(test::read_file(packs() / "mypack" / "index.md"), "# Unpacked");
    EXPECT_TRUE(fs::exists(packs() / "demo" / "manifest.json")) << "copied, but its manifest does not read back";
    EXPECT_FALSE(fs::exists(packs() / "upper"));
    EXPECT_THAT(log_text(), HasSubstr("Failed to import zip \"x.zip\": Invalid zip file: "));
    EXPECT_THAT(log_text(), HasSubstr("Imported 3 skill packs from \"" + source().string() + "\""));

    EXPECT_EQ(call(c::skill_import_directory, "skill_import_directory", {{"dirPath", (source() / "loose.qirpack").string()}}).error(),
              "Path is not a directory");
}

TEST_F(SkillsFolderImport, LinksAreNeverFollowedOutOfTheFolder) {
    fs::path secret = dir.path() / "home" / ".ssh" / "id_rsa";
    test::write_file(secret, "PRIVATE KEY");
    test::write_file(dir.path() / "elsewhere" / "manifest.json", R"({"id":"elsewhere","name":"Elsewhere","description":""})");
    unpacked("notes", "notes", "Notes");
    fs::create_symlink(secret, source() / "notes" / "context-key.md");
    fs::create_directories(source() / "notes" / "context");
    fs::create_symlink(secret, source() / "notes" / "context" / "id_rsa.md");
    fs::create_symlink(secret.parent_path(), source() / "notes" / "context" / "ssh");
    fs::create_symlink(dir.path() / "elsewhere", source() / "linked-pack");
    test::write_file(dir.path() / "far" / "far.qirpack", test::pack_document("far", "Far").dump(2));
    fs::create_symlink(dir.path() / "far" / "far.qirpack", source() / "far.qirpack");

    EXPECT_EQ(import_ids(), (std::vector<std::string>{"notes"}));
    auto tree = store_tree();
    for (const auto& [path, bytes] : tree) EXPECT_THAT(bytes, ::testing::Not(HasSubstr("PRIVATE KEY"))) << path;
    EXPECT_FALSE(fs::exists(packs() / "notes" / "context" / "id_rsa.md"));
    EXPECT_FALSE(fs::exists(packs() / "notes" / "context" / "ssh"));
    EXPECT_FALSE(fs::exists(packs() / "elsewhere"));
    EXPECT_FALSE(fs::exists(packs() / "far"));
    auto loaded = skills::load_pack_content(*app, "notes");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->context_files.empty());
    EXPECT_THAT(log_text(), HasSubstr("id_rsa.md\": it is a link, and links are not followed"));
    EXPECT_THAT(log_text(), HasSubstr("\"linked-pack\": it is a link"));
}

TEST_F(SkillsFolderImport, TheStoreItselfIsNoSource) {
    install("crm", "CRM");
    const auto before = store_tree();
    for (const fs::path& folder : {packs(), packs() / "crm", packs() / "crm" / ".." / "crm" / "context", packs() / "."}) {
        auto reply = call(c::skill_import_directory, "skill_import_directory", {{"dirPath", folder.string()}});
        ASSERT_FALSE(reply) << folder;
        EXPECT_EQ(reply.error(), "Packs cannot be imported from the skill-pack store itself: choose a folder outside it.");
    }
    fs::create_symlink(packs(), dir.path() / "store-link");
    EXPECT_FALSE(call(c::skill_import_directory, "skill_import_directory", {{"dirPath", (dir.path() / "store-link").string()}}));
    EXPECT_EQ(store_tree(), before);
}

// A copy that fails part-way (the disk fills up) keeps the installed pack, and an export that
// fails part-way keeps the file it would have replaced: a 2 MB tmpfs in a child copy of this
// program holds the data folder or the export.
constexpr const char* FULL_SUITE = "DISABLED_SkillsFolderImportFullDisk";

TEST(SkillsFolderImportDisk, ACopyOrAnExportThatFailsPartWayKeepsWhatWasThere) {
    test::TempDir dir;
    auto run = test::run_inside_tmpfs(FULL_SUITE, dir.path(), 2 * 1024 * 1024);
    EXPECT_EQ(test::check_inside_run(run, 2), "");
}

TEST(DISABLED_SkillsFolderImportFullDisk, TheInstalledPackStays) {
    if (!test::inside(FULL_SUITE)) GTEST_SKIP() << "runs inside SkillsFolderImportDisk's tmpfs";
    test::TempDir sources;
    fs::path data = test::tmpfs_mount() / "data";
    shell::App app(shell::Paths{data, data / "logs"});
    fs::path store = data / "skill-packs";
    test::write_file(sources.path() / "first" / "manifest.json", R"({"id":"kept","name":"Before","description":""})");
    auto first = skills::import_directory(app, sources.path() / "first" / "..");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(fs::exists(store / "kept" / "manifest.json"));

    test::TempDir second;
    test::write_file(second.path() / "kept" / "manifest.json", R"({"id":"kept","name":"After","description":""})");
    test::write_file(second.path() / "kept" / "context" / "large.md", std::string(3 * 1024 * 1024, 'x'));
    auto imported = skills::import_directory(app, second.path());
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(imported->empty());
    EXPECT_EQ(skills::read_manifest(app, "kept")->name, "Before");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"kept"})) << "no staging copy is left";
}

TEST(DISABLED_SkillsFolderImportFullDisk, AnExportThatDoesNotFitKeepsTheEarlierFile) {
    if (!test::inside(FULL_SUITE)) GTEST_SKIP() << "runs inside SkillsFolderImportDisk's tmpfs";
    auto vault = test::install_memory_vault(json{{signing::SEED_ENTRY, test::RFC_SEED_2}}.dump());
    test::TempDir outside;
    shell::App app(shell::Paths{outside.path() / "data", outside.path() / "logs"});
    auto document = test::pack_document("large", "Large");
    document["context_files"] = ordered_json::array();
    for (int i = 0; i < 10; ++i)
        document["context_files"].push_back({{"filename", "part" + std::to_string(i) + ".md"}, {"content", std::string(40000, 'x')}});
    test::write_file(outside.path() / "large.qirpack", document.dump());
    ASSERT_TRUE(skills::install_pack_file(app, outside.path() / "large.qirpack"));

    // The earlier export, then a filler that takes what room is left.
    fs::path dest = test::tmpfs_mount() / "large.qirpack";
    test::write_file(dest, "earlier export");
    {
        std::FILE* filler = std::fopen((test::tmpfs_mount() / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string chunk(4096, 'f');
        while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }

    auto mount_names = [] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(test::tmpfs_mount())) names.insert(entry.path().filename().string());
        return names;
    };
    const auto before = mount_names();
    ASSERT_TRUE(before.contains("filler"));

    for (bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "plain");
        auto exported = sign ? skills::export_pack_signed(app, "large", dest, std::nullopt) : skills::export_pack(app, "large", dest);
        ASSERT_FALSE(exported);
        EXPECT_THAT(exported.error(), StartsWith(sign ? "Failed to write signed QIRPack: " : "Failed to write .qirpack file: "));
        EXPECT_EQ(test::read_file(dest), "earlier export");
        EXPECT_EQ(mount_names(), before) << "no temporary file is left";
    }
    test::install_memory_vault();
}

}  // namespace
}  // namespace qir
