// Zip bundles made at test time by Python's zipfile, a short Python script (XZ and zstd
// entries) and 7zz (an encrypted and a Deflate64 entry): every method libarchive decodes
// imports, the names a bundle may not use are left in it, and every failure (the reader's
// three, the limits) leaves the store byte for byte as it was and the private temporary
// folder empty.
#include "packs/pack_world.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_bundle.hpp"
#include "packs/skills_commands.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "shell/private_temp.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/fifo.hpp"
#include "support/run_program.hpp"

#include <gmock/gmock.h>

#include <cstring>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

class SkillsBundle : public test::LoggedPackWorld {
protected:
    // A pack document as a file to put into a bundle.
    std::string pack_file(const std::string& id, const std::string& name, ordered_json document = {}) {
        if (document.is_null()) document = test::pack_document(id, name);
        fs::path file = dir.path() / "sources" / (id + "-" + std::to_string(++m_files) + ".qirpack");
        test::write_file(file, document.dump(2));
        return file.string();
    }

    fs::path bundle(const std::string& name, const json& entries) {
        fs::path spec = dir.path() / (name + ".json");
        test::write_file(spec, json{{"entries", entries}}.dump());
        fs::path out = dir.path() / name;
        auto made = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/packs/make_bundle.py").string(), out.string(),
                                       spec.string()});
        EXPECT_EQ(made.status, 0) << made.errors;
        return out;
    }

    // 7zz adds `file` under `name` (its own name: 7zz keeps the base name) to `zip`.
    void seven_zip(const fs::path& zip, const std::string& file, std::vector<std::string> options) {
        std::vector<std::string> args{"7zz", "a", "-tzip", "-bso0", "-bsp0"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(zip.string());
        args.push_back(file);
        auto run = test::run_program(args);
        ASSERT_EQ(run.status, 0) << run.output << run.errors;
    }

    Result<std::vector<std::string>> import(const fs::path& zip) {
        auto imported = skills::import_zip_bundle(*app, zip);
        if (!imported) return fail(imported.error());
        std::vector<std::string> ids;
        for (const auto& manifest : *imported) ids.push_back(manifest.id + ":" + manifest.name);
        return ids;
    }

    std::vector<std::string> temporary_entries() {
        std::vector<std::string> names;
        auto folder = shell::private_temp_dir(data);
        EXPECT_TRUE(folder) << folder.error();
        if (folder)
            for (const auto& entry : fs::directory_iterator(*folder)) names.push_back(entry.path().filename().string());
        return names;
    }

    // The extraction folder is on disk under the data folder, never in a shared /tmp.
    test::EnvOverride runtime_dir{"XDG_RUNTIME_DIR", std::nullopt};

private:
    int m_files = 0;
};

TEST_F(SkillsBundle, EveryMethodTheReaderDecodesImports) {
    for (const char* method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        SCOPED_TRACE(method);
        std::string id = std::string("by-") + method;
        auto document = test::pack_document(id, std::string("Pack ") + method);
        document["index"] = std::string(4000, 'i');  // enough to be worth compressing
        fs::path zip = bundle(id + ".zip", json::array({{{"name", "packs/" + id + ".qirpack"}, {"method", method},
                                                         {"file", pack_file(id, "", document)}}}));
        auto imported = import(zip);
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(*imported, (std::vector<std::string>{id + ":Pack " + method}));
        EXPECT_EQ(test::read_file(packs() / id / "index.md"), std::string(4000, 'i'));
    }
    EXPECT_TRUE(temporary_entries().empty());
}

TEST_F(SkillsBundle, NamesOutsideTheFolderAndOtherFilesAreLeftInTheBundle) {
    const std::string a = pack_file("alpha", "Alpha");
    fs::path zip = bundle("names.zip", json::array({
                                           {{"name", "packs/"}, {"text", ""}},
                                           {{"name", "packs/alpha.qirpack"}, {"file", a}},
                                           {{"name", "packs/more/deep/beta.qirpack"}, {"file", pack_file("beta", "Beta")}},
                                           {{"name", "../climb.qirpack"}, {"file", pack_file("climb", "Climb")}},
                                           {{"name", "/tmp/rooted.qirpack"}, {"file", pack_file("rooted", "Rooted")}},
                                           {{"name", "a/../../x.qirpack"}, {"file", pack_file("twice", "Twice")}},
                                           {{"name", "a/../inner.qirpack"}, {"file", pack_file("inner", "Inner")}},
                                           {{"name", "SHOUT.QIRPACK"}, {"file", pack_file("shout", "Shout")}},
                                           {{"name", ".qirpack"}, {"file", pack_file("dotted", "Dotted")}},
                                           {{"name", "readme.md"}, {"text", "hello"}},
                                       }));
    auto imported = import(zip);
    ASSERT_TRUE(imported) << imported.error();
    std::sort(imported->begin(), imported->end());
    EXPECT_EQ(*imported, (std::vector<std::string>{"alpha:Alpha", "beta:Beta", "inner:Inner"}));
    for (const char* absent : {"climb", "rooted", "twice", "shout", "dotted"}) EXPECT_FALSE(fs::exists(packs() / absent)) << absent;
    EXPECT_FALSE(fs::exists(dir.path() / "climb.qirpack"));
    EXPECT_FALSE(fs::exists("/tmp/rooted.qirpack"));
    EXPECT_THAT(log_text(), HasSubstr("Imported 3 skill packs from zip bundle \"" + zip.string() + "\""));
    EXPECT_TRUE(temporary_entries().empty());
}

TEST_F(SkillsBundle, PacksThatAreSignedTooLargeOrRepeatedAreHandledOneByOne) {
    auto signed_text = [&] {
        auto content = skills::parse_pack_content(test::pack_document("signed", "Signed").dump());
        auto key = signing::SigningKey::from_seed(test::seed_bytes(test::RFC_SEED_1));
        auto pack = skills::sign_pack_content(*skills::pack_content_to_json(*content), *key, "Someone", "2026-03-01T00:00:00+00:00");
        return *skills::signed_pack_text(*pack);
    }();
    fs::path signed_file = dir.path() / "sources" / "signed.qirpack";
    test::write_file(signed_file, signed_text);
    auto crowded = test::pack_document("crowded", "Crowded");
    for (int i = 0; i < 50; ++i) crowded["procedures"].push_back(crowded["procedures"][0]);
    ASSERT_EQ(crowded["procedures"].size(), 51u);
    auto later = test::pack_document("twin", "Twin later");
    later["index"] = "later";

    fs::path zip = bundle("mixed.zip", json::array({
                                           {{"name", "1.qirpack"}, {"file", signed_file.string()}},
                                           {{"name", "2.qirpack"}, {"file", pack_file("crowded", "", crowded)}},
                                           {{"name", "3/a.qirpack"}, {"file", pack_file("twin", "Twin earlier")}},
                                           {{"name", "3/b.qirpack"}, {"file", pack_file("twin", "", later)}},
                                       }));
    auto imported = skills::import_zip_bundle(*app, zip);
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->size(), 2u) << "the signed and the crowded pack are left out";
    // The later file replaces the earlier, and each is listed as read back at its turn.
    EXPECT_EQ((*imported)[0].name, "Twin earlier");
    EXPECT_EQ((*imported)[1].name, "Twin later");
    EXPECT_EQ(test::read_file(packs() / "twin" / "index.md"), "later");
    EXPECT_FALSE(fs::exists(packs() / "signed"));
    EXPECT_FALSE(fs::exists(packs() / "crowded"));
    EXPECT_THAT(log_text(), HasSubstr("Invalid qirpack \""));
    EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("crowded")));
}

TEST_F(SkillsBundle, AnEmptyBundleImportsNothingAndOtherFilesAreRefused) {
    auto empty = import(bundle("empty.zip", json::array()));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    EXPECT_EQ(import(dir.path() / "missing.zip").error(), "File does not exist");
    fs::path text = dir.path() / "not.zip";
    test::write_file(text, "plain text, no archive");
    EXPECT_THAT(import(text).error(), ::testing::StartsWith("Invalid zip file: "));
    EXPECT_TRUE(temporary_entries().empty());
}

TEST_F(SkillsBundle, AFifoOrADeviceAsTheBundleIsRefusedAtOnce) {
    const fs::path fifo = dir.path() / "pipe.zip";
    test::make_fifo(fifo);
    const fs::path device = dir.path() / "zeros.zip";
    fs::create_symlink("/dev/zero", device);
    for (const fs::path& zip : {fifo, device}) {
        SCOPED_TRACE(zip.filename().string());
        std::optional<Result<std::vector<std::string>>> imported;
        ASSERT_TRUE(test::ends_beside_fifos([&] { imported = import(zip); }, {fifo})) << "the import waited on the file";
        ASSERT_FALSE(*imported);
        EXPECT_EQ(imported->error(), "Failed to open zip: not a regular file");
    }
    EXPECT_TRUE(temporary_entries().empty());
}

TEST_F(SkillsBundle, EveryFailureLeavesTheStoreAsItWasAndNoTemporaryFiles) {
    ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document("kept.qirpack", test::pack_document("kept", "Kept"))));
    const auto before = store_tree();
    const std::string good = pack_file("good", "Good");
    auto big = test::pack_document("big", "Big");
    big["context_files"][0]["content"] = std::string(30000, 'x');
    const std::string big_file = pack_file("big", "", big);

    fs::path encrypted = dir.path() / "encrypted.zip";
    seven_zip(encrypted, good, {});
    seven_zip(encrypted, big_file, {"-pSecret"});
    fs::path deflate64 = dir.path() / "deflate64.zip";
    seven_zip(deflate64, good, {});
    seven_zip(deflate64, big_file, {"-mm=Deflate64"});

    // A stored entry whose checksum no longer matches its bytes: one byte of it flipped in
    // the local header and in the central directory.
    fs::path checksum = bundle("checksum.zip", json::array({{{"name", "good.qirpack"}, {"file", good}}}));
    {
        std::string bytes = test::read_file(checksum);
        std::uint32_t crc = 0;
        std::memcpy(&crc, bytes.data() + 14, 4);
        for (std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&crc), 4)); at != std::string::npos;
             at = bytes.find(std::string(reinterpret_cast<const char*>(&crc), 4), at + 4))
            bytes[at] ^= 0x01;
        test::write_file(checksum, bytes);
    }

    json many = json::array({{{"name", "good.qirpack"}, {"file", good}}});
    for (std::size_t i = 0; i < skills::BUNDLE_MAX_ENTRIES; ++i) many.push_back({{"name", "f/" + std::to_string(i)}, {"text", ""}});
    json total = json::array({{{"name", "good.qirpack"}, {"file", good}}});
    for (int i = 0; i < 17; ++i) total.push_back({{"name", "z/" + std::to_string(i)}, {"method", "deflate"}, {"zeros", 16 << 20}});

    struct Case {
        const char* what;
        fs::path zip;
        std::string failure;
    };
    const Case cases[] = {
        {"encrypted", encrypted, "Failed to read zip entry: Password required to decrypt file"},
        {"deflate64", deflate64, "Failed to read zip entry: Compression method not supported"},
        {"checksum", checksum, "Failed to read zip entry: Invalid checksum"},
        {"entries", bundle("many.zip", many), "Failed to read zip entry: the bundle has more than 10000 entries"},
        {"entry size",
         bundle("huge.zip", json::array({{{"name", "good.qirpack"}, {"file", good}},
                                         {{"name", "zeros"}, {"method", "deflate"}, {"zeros", (16 << 20) + 1}}})),
         "Failed to read zip entry: an entry is larger than 16777216 bytes"},
        {"total size", bundle("total.zip", total), "Failed to read zip entry: the bundle holds more than 268435456 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto imported = import(c.zip);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(), c.failure);
        EXPECT_EQ(store_tree(), before);
        EXPECT_TRUE(temporary_entries().empty()) << ::testing::PrintToString(temporary_entries());
    }
}

TEST_F(SkillsBundle, TheCommandAnswersTheImportedManifests) {
    fs::path zip = bundle("one.zip", json::array({{{"name", "one.qirpack"}, {"file", pack_file("one", "One")}}}));
    auto reply = call(skills_commands::skill_import_bundle_zip, "skill_import_bundle_zip", {{"filePath", zip.string()}});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ((*reply)[0]["id"], "one");
    EXPECT_EQ((*reply)[0].begin().key(), "id") << "fields in declaration order";
}

}  // namespace
}  // namespace qir
