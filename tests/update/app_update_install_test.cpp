// The signed self-update end to end: manifests and packages signed by the real minisign
// program and served over loopback HTTP, checked, downloaded and installed over a copy of
// an executable in a temporary folder.
#include "update/app_update_install.hpp"

#include "core/encoding.hpp"
#include "core/minisign.hpp"
#include "update/updater.hpp"
#include "mcp/update_hold.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "support/minisign_cli.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qir {
namespace {

namespace fs = std::filesystem;
using app_update::PolicyState;
using nlohmann::json;
using nlohmann::ordered_json;
using test::base64;

std::string unbase64(const json& text) {
    auto bytes = encoding::base64_decode(text.get<std::string>());
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

constexpr const char* NOT_PENDING = "no verified update is pending; check for updates first";
constexpr const char* NOT_DOWNLOADED = "the update has not been downloaded yet";
constexpr const char* SIGNATURE_FAILED = "manifest signature does not verify against the pinned updater key";
constexpr const char* NOT_NAMED = "the download URL or bundle signature is not the one the signed manifest names";

// Serves the update manifest and packages on the loopback interface.
class UpdateServer {
public:
    UpdateServer() {
        m_server.Get(R"(/updates/([^/]+)/latest\.json)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(m_lock);
            m_platforms_asked.push_back(req.matches[1]);
            res.status = m_manifest_status;
            if (m_manifest_status == 200) res.set_content(m_manifest, "application/json");
        });
        m_server.Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(m_lock);
            auto it = m_packages.find(req.matches[1]);
            if (it == m_packages.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (m_port > 0 && !m_server.is_running()) std::this_thread::yield();
    }
    ~UpdateServer() {
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    void serve_manifest(std::string text, int status = 200) {
        std::lock_guard guard(m_lock);
        m_manifest = std::move(text);
        m_manifest_status = status;
    }
    void serve_package(const std::string& name, std::optional<std::string> bytes) {
        std::lock_guard guard(m_lock);
        if (bytes) m_packages[name] = std::move(*bytes);
        else m_packages.erase(name);
    }
    std::vector<std::string> platforms_asked() {
        std::lock_guard guard(m_lock);
        return m_platforms_asked;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = -1;
    std::mutex m_lock;  // guards everything below
    std::string m_manifest;
    int m_manifest_status = 200;
    std::map<std::string, std::string> m_packages;
    std::vector<std::string> m_platforms_asked;
};

// What the maker publishes for one release, and how a test may bend it.
struct Release {
    std::string version = "1.2.0";
    std::string package{};  // empty: the new program
    bool legacy = false;  // both the manifest block and the package signed with "Ed" instead of "ED"
    std::function<void(json& payload)> edit_payload = [](json&) {};
    std::function<void(json& manifest)> edit_manifest = [](json&) {};
    std::optional<std::string> payload_text{};  // served instead of the edited payload's JSON
};

class AppUpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(release_keys.ok()) << release_keys.problem();
        ASSERT_TRUE(stranger_keys.ok()) << stranger_keys.problem();
        ASSERT_GT(server.port(), 0);
        app.state().manage(std::make_shared<app_update::UpdaterState>());
        app_update::set_update_hold(std::nullopt);
        log::configure({.file = dir / "test.log", .to_stdout = false});
        old_program = test::read_file("/usr/bin/false");
        new_program = test::read_file("/usr/bin/true");
        ASSERT_TRUE(new_program.starts_with("\x7f" "ELF"));
    }
    void TearDown() override {
        app_update::set_update_hold(std::nullopt);
        log::configure({});
    }

    updater::Settings settings() const {
        return {.endpoint = server.url("/updates/{{target}}-{{arch}}/latest.json"), .public_key = release_keys.public_key_base64()};
    }
    std::string package_url(const std::string& version) const { return server.url("/packages/qir-desktop-" + version); }
    std::string bundle_signature(const std::string& package, bool legacy) const { return base64(release_keys.sign(package, legacy)); }

    // The signed block over `payload`, signed by `keys`.
    static json signed_block(const std::string& payload, const test::MinisignKeys& keys, bool legacy) {
        return {{"payload", base64(payload)}, {"signature", base64(keys.sign(payload, legacy))}};
    }

    // Publishes a release the way the maker does, with the test's edits applied; returns the manifest.
    json publish(const Release& r) {
        std::string package = r.package.empty() ? new_program : r.package;
        auto url = package_url(r.version);
        auto signature = bundle_signature(package, r.legacy);
        server.serve_package("qir-desktop-" + r.version, package);
        json payload = {
            {"schema", 1},
            {"product", "qir-desktop"},
            {"version", r.version},
            {"platforms", {{"darwin-aarch64", {{"url", "https://cdn.example/qir.app.tar.gz"}, {"signature", "other"}}},
                           {updater::platform_key(), {{"url", url}, {"signature", signature}}}}},
        };
        r.edit_payload(payload);
        json manifest = {
            {"version", r.version},
            {"notes", "Fixes"},
            {"pub_date", "2025-01-01T00:00:00Z"},
            {"platforms", {{updater::platform_key(), {{"url", url}, {"signature", signature}}}}},
            {"qir_manifest", signed_block(r.payload_text.value_or(payload.dump()), release_keys, r.legacy)},
        };
        r.edit_manifest(manifest);
        server.serve_manifest(manifest.dump());
        return manifest;
    }

    fs::path policy_file() const { return dir / "data" / "update_policy.json"; }
    std::string log_text() const { return test::read_file(dir / "test.log"); }

    // A copy of a working program to install over, as the installed executable would be.
    fs::path installed_copy(const std::string& name) {
        auto target = dir / name / "qir-desktop";
        test::write_file(target, old_program);
        fs::permissions(target, fs::perms(0755));
        return target;
    }

    static ordered_json expected_reply(bool available, std::optional<std::string> version, bool security, std::optional<std::string> min_version,
                                       bool security_required) {
        ordered_json out;
        out["available"] = available;
        out["current_version"] = QIR_VERSION;
        out["version"] = version ? ordered_json(*version) : ordered_json();
        out["notes"] = available ? ordered_json("Fixes") : ordered_json();
        out["security"] = security;
        out["min_version"] = min_version ? ordered_json(*min_version) : ordered_json();
        out["security_required"] = security_required;
        return out;
    }

    test::TempDir dir;
    test::MinisignKeys release_keys{dir / "release-keys"};
    test::MinisignKeys stranger_keys{dir / "stranger-keys"};
    UpdateServer server;
    shell::App app{shell::Paths{dir / "data", dir / "logs"}};
    std::string old_program;
    std::string new_program;
};

TEST_F(AppUpdateInstall, ChecksDownloadsAndInstallsWithEitherAlgorithm) {
    struct Case {
        bool legacy;
        const char* version;
    };
    for (auto c : {Case{false, "1.2.0"}, Case{true, "1.3.0-rc.1"}}) {
        SCOPED_TRACE(c.legacy ? "legacy signatures" : "prehashed signatures");
        publish({.version = c.version, .legacy = c.legacy});

        auto reply = app_update::check_for_update(app, settings());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->dump(), expected_reply(true, c.version, false, std::nullopt, false).dump());
        EXPECT_EQ(app_update::read_policy(policy_file()), (PolicyState{c.version, std::nullopt}));
        EXPECT_FALSE(mcp::security_update_hold());

        auto downloaded = app_update::download_update(app, settings());
        ASSERT_TRUE(downloaded) << downloaded.error();
        EXPECT_EQ(*downloaded, c.version);

        auto target = installed_copy(std::string("install-") + c.version);
        EXPECT_EQ(test::run_program({target.string()}).status, 1) << "the old program is /usr/bin/false";
        std::ifstream still_open(target, std::ios::binary);
        auto installed = app_update::install_update(app, target);
        ASSERT_TRUE(installed) << installed.error();

        EXPECT_EQ(test::read_file(target), new_program);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
        EXPECT_EQ(test::run_program({target.string()}).status, 0) << "the installed program runs";
        // The old file was replaced by a rename, not rewritten: a reader that had it open
        // still sees the old program whole.
        std::string old_seen((std::istreambuf_iterator<char>(still_open)), std::istreambuf_iterator<char>());
        EXPECT_EQ(old_seen, old_program);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(target.parent_path())) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"qir-desktop"}) << "no temporary file is left behind";

        auto again = app_update::install_update(app, target);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), NOT_PENDING) << "a successful install clears the pending update";
    }
    for (const auto& asked : server.platforms_asked()) EXPECT_EQ(asked, updater::platform_key());
}

TEST_F(AppUpdateInstall, RefusesManifestsThatDisagreeWithTheirSignedBlock) {
    auto with_payload = [](std::function<void(json&)> edit) { return edit; };
    struct Case {
        const char* name;
        Release release;
        std::string error;
    };
    auto swap_payload = [this](json& manifest) {
        // The signature is the release key's, but over a payload naming another address.
        json other = json::parse(unbase64(manifest["qir_manifest"]["payload"]));
        other["platforms"][updater::platform_key()]["url"] = "https://evil.example/qir";
        auto forged = other.dump();
        manifest["qir_manifest"] = {{"payload", manifest["qir_manifest"]["payload"]},
                                    {"signature", base64(release_keys.sign(forged, false))}};
    };
    auto edit_comment = [](json& manifest) {
        auto text = unbase64(manifest["qir_manifest"]["signature"]);
        auto at = text.find("\ntrusted comment: ") + 18;
        text.insert(at, "edited ");
        manifest["qir_manifest"]["signature"] = base64(text);
    };
    const std::vector<Case> cases = {
        {"no signed block", {.edit_manifest = [](json& m) { m.erase("qir_manifest"); }},
         "the update manifest is not signed (no qir_manifest); refusing it"},
        {"block that is not an object", {.edit_manifest = [](json& m) { m["qir_manifest"] = "signed"; }},
         "the manifest's qir_manifest block is malformed"},
        {"block without a signature", {.edit_manifest = [](json& m) { m["qir_manifest"].erase("signature"); }},
         "the manifest's qir_manifest block is malformed"},
        {"payload not base64", {.edit_manifest = [](json& m) { m["qir_manifest"]["payload"] = "eyJ%"; }},
         "the signed manifest payload is not base64"},
        {"signature not base64", {.edit_manifest = [](json& m) { m["qir_manifest"]["signature"] = "not base64!"; }},
         "manifest signature is not base64"},
        {"signature not text", {.edit_manifest = [](json& m) { m["qir_manifest"]["signature"] = base64("\xff\xfe"); }},
         "manifest signature is not text"},
        {"signature not a minisign file", {.edit_manifest = [](json& m) { m["qir_manifest"]["signature"] = base64("hello"); }},
         "manifest signature is malformed"},
        {"block signed by another key",
         {.edit_manifest = [this](json& m) { m["qir_manifest"] = signed_block(unbase64(m["qir_manifest"]["payload"]), stranger_keys, false); }},
         SIGNATURE_FAILED},
        {"payload other than the one signed", {.edit_manifest = swap_payload}, SIGNATURE_FAILED},
        {"edited trusted comment", {.edit_manifest = edit_comment}, SIGNATURE_FAILED},
        {"edited trusted comment, legacy", {.legacy = true, .edit_manifest = edit_comment}, SIGNATURE_FAILED},
        {"signed payload for another version", {.edit_payload = with_payload([](json& p) { p["version"] = "1.2.1"; })},
         "the manifest advertises 1.2.0 but its signed payload says 1.2.1"},
        {"signed payload differing in build metadata only", {.edit_payload = with_payload([](json& p) { p["version"] = "1.2.0+b7"; })},
         "the manifest advertises 1.2.0 but its signed payload says 1.2.0+b7"},
        {"signed payload naming another address",
         {.edit_payload = with_payload([](json& p) { p["platforms"][updater::platform_key()]["url"] = "https://evil.example/qir"; })}, NOT_NAMED},
        {"signed payload naming another bundle signature",
         {.legacy = true, .edit_payload = with_payload([](json& p) { p["platforms"][updater::platform_key()]["signature"] = base64("forged"); })},
         NOT_NAMED},
        {"another product", {.edit_payload = with_payload([](json& p) { p["product"] = "qir-mobile"; })},
         "the signed manifest is for \"qir-mobile\", not qir-desktop"},
        {"another schema", {.edit_payload = with_payload([](json& p) { p["schema"] = 2; })}, "unsupported signed manifest schema 2"},
        {"payload missing its platforms", {.edit_payload = with_payload([](json& p) { p.erase("platforms"); })},
         "the signed manifest payload is malformed: missing field `platforms`"},
        {"payload giving its version twice",
         {.payload_text = R"({"schema":1,"product":"qir-desktop","version":"1.2.0","platforms":{},"version":"9.9.9"})"},
         "the signed manifest payload is malformed: duplicate field `version`"},
        {"minimum above its own release", {.edit_payload = with_payload([](json& p) { p["min_version"] = "1.3.0"; })},
         "the signed manifest's min_version 1.3.0 is above its own release 1.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A pending update from an earlier good check, which every refusal must drop.
        publish({});
        ASSERT_TRUE(app_update::check_for_update(app, settings()));
        ASSERT_TRUE(app_update::download_update(app, settings()));
        auto policy_before = test::read_file(policy_file());
        app_update::set_update_hold(app_update::parse_version("7.0.0").value());

        publish(c.release);
        auto reply = app_update::check_for_update(app, settings());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_NE(log_text().find("[updater] refused the update manifest for 1.2.0: " + c.error + "\n"), std::string::npos);
        EXPECT_EQ(test::read_file(policy_file()), policy_before) << "a refusal leaves the policy alone";
        EXPECT_EQ(mcp::security_update_hold(), app_update::hold_text(app_update::parse_version("7.0.0").value())) << "and the hold";
        auto download = app_update::download_update(app, settings());
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error(), NOT_PENDING);
    }
}

TEST_F(AppUpdateInstall, RefusesAReleaseOlderThanOneAlreadyVerified) {
    ASSERT_TRUE(app_update::save_policy({"1.5.0", std::nullopt}, policy_file()));
    auto policy_before = test::read_file(policy_file());

    publish({.version = "1.2.0"});
    auto refused = app_update::check_for_update(app, settings());
    ASSERT_FALSE(refused);
    const std::string rollback = "the update manifest offers 1.2.0 but 1.5.0 was already verified; refusing an older manifest";
    EXPECT_EQ(refused.error(), rollback);
    EXPECT_NE(log_text().find("[updater] " + rollback + "\n"), std::string::npos);
    EXPECT_EQ(test::read_file(policy_file()), policy_before);

    // The release already verified passes again; a newer one raises the mark.
    publish({.version = "1.5.0"});
    ASSERT_TRUE(app_update::check_for_update(app, settings()));
    EXPECT_EQ(app_update::read_policy(policy_file()), (PolicyState{"1.5.0", std::nullopt}));
    publish({.version = "1.6.0"});
    ASSERT_TRUE(app_update::check_for_update(app, settings()));
    EXPECT_EQ(app_update::read_policy(policy_file()), (PolicyState{"1.6.0", std::nullopt}));
}

TEST_F(AppUpdateInstall, ASecurityReleaseRaisesTheMinimumAndHoldsTheServices) {
    publish({.version = "1.2.0", .edit_payload = [](json& p) { p["security"] = true; }});
    auto reply = app_update::check_for_update(app, settings());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), expected_reply(true, "1.2.0", true, "1.2.0", true).dump());
    EXPECT_EQ(test::read_file(policy_file()), "{\n  \"highest_seen\": \"1.2.0\",\n  \"min_version\": \"1.2.0\"\n}");
    EXPECT_EQ(mcp::security_update_hold(), app_update::hold_text(app_update::parse_version("1.2.0").value()));

    // A later release with a lower minimum never lowers it.
    publish({.version = "1.3.0", .edit_payload = [](json& p) { p["min_version"] = "v1.0.0"; }});
    reply = app_update::check_for_update(app, settings());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), expected_reply(true, "1.3.0", false, "1.2.0", true).dump());
    EXPECT_EQ(app_update::read_policy(policy_file()), (PolicyState{"1.3.0", "1.2.0"}));

    // Nothing newer on offer (the running version itself, or no content): the hold is
    // recomputed from the policy, so it comes back even after being cleared.
    for (int status : {200, 204}) {
        app_update::set_update_hold(std::nullopt);
        publish({.version = QIR_VERSION});
        if (status == 204) server.serve_manifest("", 204);
        reply = app_update::check_for_update(app, settings());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->dump(), expected_reply(false, std::nullopt, false, "1.2.0", true).dump());
        EXPECT_EQ(mcp::security_update_hold(), app_update::hold_text(app_update::parse_version("1.2.0").value()));
        auto download = app_update::download_update(app, settings());
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error(), NOT_PENDING) << "nothing offered clears the pending update";
    }
}

TEST_F(AppUpdateInstall, DownloadAndInstallFailuresKeepThePendingUpdate) {
    auto target = installed_copy("install");
    for (auto result : {error_of(app_update::download_update(app, settings())), error_of(app_update::install_update(app, target))})
        EXPECT_EQ(result, NOT_PENDING);

    publish({.version = "1.2.0"});
    ASSERT_TRUE(app_update::check_for_update(app, settings()));
    EXPECT_EQ(error_of(app_update::install_update(app, target)), NOT_DOWNLOADED);

    // A package that is not the one signed, or not there at all.
    auto tampered = new_program;
    tampered[tampered.size() / 2] ^= 0x01;
    server.serve_package("qir-desktop-1.2.0", tampered);
    EXPECT_EQ(error_of(app_update::download_update(app, settings())),
              "the update package does not match its signature: the signature does not verify");
    server.serve_package("qir-desktop-1.2.0", std::nullopt);
    EXPECT_EQ(error_of(app_update::download_update(app, settings())), "the update download failed with HTTP 404");
    EXPECT_EQ(error_of(app_update::install_update(app, target)), NOT_DOWNLOADED) << "the pending update survives";

    server.serve_package("qir-desktop-1.2.0", new_program);
    ASSERT_TRUE(app_update::download_update(app, settings()));
    auto missing = dir / "nowhere" / "qir-desktop";
    EXPECT_EQ(error_of(app_update::install_update(app, missing)),
              "cannot find the installed program " + missing.string() + ": No such file or directory");

    // Checking the same release again keeps the downloaded bytes, so install can retry.
    ASSERT_TRUE(app_update::check_for_update(app, settings()));
    ASSERT_TRUE(app_update::install_update(app, target));
    EXPECT_EQ(test::read_file(target), new_program);

    // A signed package that is not a program for this system never replaces one.
    auto other_target = installed_copy("install-script");
    publish({.version = "1.3.0", .package = "#!/bin/sh\nexit 0\n"});
    ASSERT_TRUE(app_update::check_for_update(app, settings()));
    ASSERT_TRUE(app_update::download_update(app, settings()));
    EXPECT_EQ(error_of(app_update::install_update(app, other_target)), "the update package is not a Linux executable");
    EXPECT_EQ(test::read_file(other_target), old_program);

    // A different release drops the bytes downloaded for the previous one.
    publish({.version = "1.4.0"});
    ASSERT_TRUE(app_update::check_for_update(app, settings()));
    EXPECT_EQ(error_of(app_update::install_update(app, other_target)), NOT_DOWNLOADED);
}

TEST_F(AppUpdateInstall, UpdaterSettingsAndServerFailuresAreReported) {
    auto key = release_keys.public_key_base64();
    struct Case {
        const char* name;
        updater::Settings settings;
        std::string error;
    };
    const Case cases[] = {
        {"no key in this build", {.endpoint = settings().endpoint, .public_key = ""}, "the updater public key is not configured in this build"},
        {"no endpoint in this build", {.endpoint = "", .public_key = key}, "the update endpoint is not configured in this build"},
        {"key that is not base64", {.endpoint = settings().endpoint, .public_key = "%%%%"}, "updater public key: invalid symbol '%' at offset 0"},
        {"plain HTTP to another host", {.endpoint = "http://updates.example/{{target}}-{{arch}}/latest.json", .public_key = key},
         "update endpoint: updates are fetched only over HTTPS, not from http://updates.example/" + updater::platform_key() + "/latest.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(app_update::check_for_update(app, c.settings)), c.error) << c.name;

    shell::App no_folder{shell::Paths{}};
    EXPECT_EQ(error_of(app_update::check_for_update(no_folder, settings())), "no app data folder for the update policy");

    publish({});
    ASSERT_TRUE(app_update::check_for_update(app, settings()));
    server.serve_manifest("unavailable", 503);
    EXPECT_EQ(error_of(app_update::check_for_update(app, settings())), "the update server answered HTTP 503");
    EXPECT_EQ(error_of(app_update::download_update(app, settings())), NOT_PENDING) << "a failed check drops the pending update";
}

TEST(AppUpdateInstallManifest, TheNamedDownloadMatchesInNormalisedForm) {
    test::TempDir dir;
    test::MinisignKeys keys{dir / "keys"};
    ASSERT_TRUE(keys.ok()) << keys.problem();
    const std::string bundle = "dW50cnVzdGVkIGNvbW1lbnQ6IGJ1bmRsZQ==";
    json payload = {{"schema", 1},
                    {"product", "qir-desktop"},
                    {"version", "1.2.0"},
                    {"platforms", {{"anything", {{"url", "https://Downloads.Example.COM:443/qir/../qir/1.2.0.bin"}, {"signature", " " + bundle + "\n"}}}}}};
    auto text = payload.dump();
    json manifest = {{"qir_manifest", {{"payload", base64(text)}, {"signature", "\n" + base64(keys.sign(text, false)) + "  "}}}};
    struct Case {
        std::string url;
        std::string signature;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"https://downloads.example.com/qir/1.2.0.bin", bundle, std::nullopt},
        {"HTTPS://DOWNLOADS.example.com/qir/./1.2.0.bin", "\t" + bundle, std::nullopt},
        {"https://downloads.example.com:8443/qir/1.2.0.bin", bundle, NOT_NAMED},
        {"https://downloads.example.com/qir/1.2.0.bin?x=1", bundle, NOT_NAMED},
        {"https://downloads.example.com/QIR/1.2.0.bin", bundle, NOT_NAMED},
        {"https://downloads.example.com/qir/1.2.0.bin", bundle + "x", NOT_NAMED},
        {"not an address", bundle, "download URL: "},
    };
    for (const auto& c : cases) {
        auto verified = app_update::verify_signed_manifest(manifest, " v1.2.0", c.url, c.signature, keys.public_key_base64());
        if (!c.error) {
            ASSERT_TRUE(verified) << c.url << ": " << verified.error();
            EXPECT_EQ(verified->version.to_string(), "1.2.0");
            EXPECT_FALSE(verified->min_version);
            EXPECT_FALSE(verified->security);
        } else {
            ASSERT_FALSE(verified) << c.url;
            EXPECT_TRUE(verified.error().starts_with(*c.error)) << c.url << ": " << verified.error();
        }
    }
}

}  // namespace
}  // namespace qir
