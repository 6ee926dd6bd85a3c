// The content server's catalogue against Python's http.server over a fixture folder: which
// packs are downloaded (versions, a newer local copy, the retired pack), the digest check,
// what a failed entry leaves (the installed pack byte for byte), an id with a dot, the event,
// an unreachable server, and two syncs at once.
#include "app/startup_tasks.hpp"
#include "core/util.hpp"
#include "packs/pack_sync_commands.hpp"
#include "packs/pack_world.hpp"
#include "support/build_paths.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace qir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

// Waits for another process's work, bounded in real time.
template <class F>
bool cdn_eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string cdn_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// tests/packs/content_server.py over `folder`.
class ContentServer {
public:
    ContentServer(const fs::path& folder, const fs::path& work) : m_log(work / "cdn.log"), m_port_file(work / "cdn.port") {
        std::vector<std::string> args = {"/usr/bin/python3", (test::source_dir() / "tests/packs/content_server.py").string(), folder.string(),
                                         m_port_file.string(), m_log.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        cdn_eventually([&] { return fs::exists(m_port_file); });
        std::ifstream in(m_port_file);
        in >> m_port;
    }
    ~ContentServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path m_log, m_port_file;
    pid_t m_pid = -1;
    int m_port = 0;
};

class CdnSync : public test::LoggedPackWorld {
protected:
    void SetUp() override {
        LoggedPackWorld::SetUp();
        fs::create_directories(served());
        server = std::make_unique<ContentServer>(dir.path() / "cdn", dir.path());
        app->state().manage(std::make_shared<skills::ContentServerOrigin>(skills::ContentServerOrigin{server->origin()}));
        app->events().listen([this](const shell::Event& e) {
            std::lock_guard guard(events_lock);
            if (e.name == "skill-packs-updated") updates.push_back(json::parse(e.payload_json));
        });
    }

    fs::path served() const { return dir.path() / "cdn" / "skill-packs"; }

    static skills::SkillPackContent pack(const std::string& id, const std::string& version, const std::string& updated_at = "") {
        skills::SkillPackContent content;
        content.manifest.id = id;
        content.manifest.name = "Pack " + id;
        content.manifest.version = version;
        content.manifest.updated_at = updated_at;
        content.index = "Version " + version;
        return content;
    }
    // Puts the archive on the server; its digest.
    std::string serve(const std::string& file, const skills::SkillPackContent& content) {
        auto text = skills::pack_file_text(content);
        EXPECT_TRUE(text);
        test::write_file(served() / (file + ".qirpack"), *text);
        return util::sha256_hex(*text);
    }
    void catalogue(const json& packs) { test::write_file(served() / "sync.json", json{{"packs", packs}}.dump()); }
    void install(const skills::SkillPackContent& content) {
        auto written = skills::write_pack_folder(*app, content, content.manifest.id, true);
        ASSERT_TRUE(written) << written.error();
    }
    std::vector<std::string> downloads() {
        std::vector<std::string> out;
        for (const std::string& path : server->requests())
            if (path.ends_with(".qirpack")) out.push_back(path);
        return out;
    }
    std::string version_of(const std::string& id) {
        auto manifest = skills::read_manifest(*app, id);
        return manifest ? manifest->version : "<none>";
    }
    std::vector<json> events_sent() {
        std::lock_guard guard(events_lock);
        return updates;
    }

    std::unique_ptr<ContentServer> server;
    std::mutex events_lock;
    std::vector<json> updates;
};

TEST_F(CdnSync, VersionsDecideWhatIsDownloaded) {
    for (const char* id : {"same", "ten", "dotted", "newer"}) install(pack(id, "1.2", "2026-01-01T00:00:00Z"));
    serve("same", pack("same", "1.2.0"));
    serve("ten", pack("ten", "1.10"));
    serve("dotted", pack("dotted", "1.2.x"));
    serve("newer", pack("newer", "9.0"));
    serve("fresh", pack("fresh", "0.1"));
    serve("legacy-sponsor", pack("legacy-sponsor", "9.0"));
    catalogue(json::array({
        {{"id", "same"}, {"version", "1.2.0"}, {"updated_at", "2026-02-01T00:00:00Z"}},
        {{"id", "ten"}, {"version", "1.10"}, {"updated_at", "2026-02-01T00:00:00Z"}},
        {{"id", "dotted"}, {"version", "1.2.x"}, {"updated_at", "2026-02-01T00:00:00Z"}},
        {{"id", "newer"}, {"version", "9.0"}, {"updated_at", "2025-12-01T00:00:00Z"}},
        {{"id", "fresh"}, {"version", "0.1"}, {"updated_at", ""}},
        {{"id", "legacy-sponsor"}, {"version", "9.0"}, {"updated_at", ""}},
    }));

    auto count = call(pack_sync_commands::skill_sync_cdn, "skill_sync_cdn", json::object());
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2);
    EXPECT_EQ(downloads(), (std::vector<std::string>{"/skill-packs/ten.qirpack", "/skill-packs/fresh.qirpack"}));
    EXPECT_EQ(version_of("ten"), "1.10");
    EXPECT_EQ(version_of("fresh"), "0.1");
    EXPECT_EQ(version_of("same"), "1.2");
    EXPECT_EQ(version_of("newer"), "1.2");
    EXPECT_FALSE(fs::exists(packs() / "legacy-sponsor"));
    EXPECT_EQ(events_sent(), (std::vector<json>{json(2)}));
    EXPECT_THAT(log_text(), HasSubstr("CDN sync: skipping 'newer' — local copy is newer"));
    EXPECT_THAT(log_text(), HasSubstr("CDN sync: catalog has 6 packs"));
    EXPECT_EQ(rows("SELECT pack_id FROM pack_index ORDER BY pack_id"), (std::vector<std::string>{"fresh", "ten"}));
    EXPECT_EQ(rows("SELECT pack_id FROM pack_install_status ORDER BY pack_id"), (std::vector<std::string>{"fresh", "ten"}));

    auto status = call(pack_sync_commands::skill_get_install_status, "skill_get_install_status", json::object());
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->size(), 2u);
    EXPECT_EQ((*status)[0]["status"], "complete");
    EXPECT_EQ((*status)[0]["result_json"], R"({"note":"no on_install hook"})");
    EXPECT_TRUE((*status)[0]["error"].is_null());

    // Installed from the catalogue, a pack is not fetched again until a higher version is listed.
    ASSERT_TRUE(call(pack_sync_commands::skill_sync_cdn, "skill_sync_cdn", json::object()));
    EXPECT_EQ(downloads().size(), 2u);
    EXPECT_EQ(events_sent().size(), 1u) << "no event for a run that installed nothing";
}

TEST_F(CdnSync, FailedEntriesKeepTheInstalledPackByteForByte) {
    for (const char* id : {"caps", "wrong", "gone", "signed", "bad"}) install(pack(id, "1.0"));
    std::string caps = serve("caps", pack("caps", "2.0"));
    serve("wrong", pack("wrong", "2.0"));
    // A signed archive is not accepted from the content server.
    auto key = signing::device_signing_key();
    ASSERT_TRUE(key) << key.error();
    auto value = skills::pack_content_to_json(pack("signed", "2.0"));
    ASSERT_TRUE(value);
    auto signed_pack = skills::sign_pack_content(*value, *key, "Maker", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(signed_pack);
    test::write_file(served() / "signed.qirpack", *skills::signed_pack_text(*signed_pack));
    test::write_file(served() / "bad.qirpack", "{\"manifest\": ");
    catalogue(json::array({
        {{"id", "caps"}, {"version", "2.0"}, {"updated_at", ""}, {"sha256", "  " + cdn_upper(caps) + "\n"}},
        {{"id", "wrong"}, {"version", "2.0"}, {"updated_at", ""}, {"sha256", std::string(64, '0')}},
        {{"id", "gone"}, {"version", "2.0"}, {"updated_at", ""}, {"sha256", nullptr}},
        {{"id", "signed"}, {"version", "2.0"}, {"updated_at", ""}},
        {{"id", "bad"}, {"version", "2.0"}, {"updated_at", ""}},
        {{"id", "dot.ted"}, {"version", "1.0"}, {"updated_at", ""}},
    }));
    serve("dotted", pack("dot.ted", "1.0"));
    auto before = store_tree();

    auto count = skills::sync_from_cdn(*app);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(version_of("caps"), "2.0") << "the digest is compared without regard to case";
    // A dot leaves the folder's name; the stored manifest names that folder.
    EXPECT_EQ(skills::read_manifest(*app, "dotted")->id, "dotted");

    auto after = store_tree();
    for (const char* id : {"wrong", "gone", "signed", "bad"})
        for (const auto& [path, bytes] : before)
            if (path.starts_with(id)) { EXPECT_EQ(after[path], bytes) << path; }
    std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("CDN sync: 'caps' passed SHA-256 integrity check"));
    EXPECT_THAT(log, HasSubstr("CDN sync: integrity check failed for 'wrong': expected " + std::string(64, '0') + ", got "));
    EXPECT_THAT(log, HasSubstr("CDN sync: 'gone' returned status 404"));
    EXPECT_THAT(log, HasSubstr("CDN sync: invalid pack content for 'signed': "));
    EXPECT_THAT(log, HasSubstr("CDN sync: invalid pack content for 'bad': "));
    EXPECT_EQ(events_sent(), std::vector<json>{}) << "only the command announces";
}

TEST_F(CdnSync, RepliesThatNeverEndAreStoppedAtThePackLimit) {
    install(pack("big", "1.0"));
    catalogue(json::array({{{"id", "big"}, {"version", "2.0"}, {"updated_at", ""}}}));
    test::write_file(served() / "big.qirpack.endless", "");
    auto count = skills::sync_from_cdn(*app);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 0u);
    EXPECT_EQ(version_of("big"), "1.0");
    EXPECT_THAT(log_text(), HasSubstr("CDN sync: failed to download 'big': the reply was larger than 8388608 bytes, so it was not read"));

    test::write_file(served() / "sync.json.endless", "");
    auto endless_catalogue = skills::sync_from_cdn(*app);
    ASSERT_FALSE(endless_catalogue);
    EXPECT_THAT(endless_catalogue.error(), HasSubstr("the reply was larger than 8388608 bytes, so it was not read"));
}

TEST_F(CdnSync, TwoSyncsTogetherInstallEachPackOnce) {
    serve("one", pack("one", "1.0"));
    serve("two", pack("two", "1.0"));
    catalogue(json::array({{{"id", "one"}, {"version", "1.0"}, {"updated_at", ""}}, {{"id", "two"}, {"version", "1.0"}, {"updated_at", ""}}}));
    auto first = std::async(std::launch::async, [&] { return skills::sync_from_cdn(*app); });
    auto second = std::async(std::launch::async, [&] { return skills::sync_from_cdn(*app); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a + *b, 2u);
    EXPECT_EQ(downloads().size(), 2u);
}

TEST_F(CdnSync, AnUnreachableServerIsAFailureNamingItAndTheStartUpRunLogsItOnce) {
    server.reset();  // nothing listens on the port any more
    const std::string origin = app->state().try_get<skills::ContentServerOrigin>()->base;
    auto count = call(pack_sync_commands::skill_sync_cdn, "skill_sync_cdn", json::object());
    ASSERT_FALSE(count);
    EXPECT_THAT(count.error(), ::testing::StartsWith("The content server " + origin + " could not be reached: "));
    EXPECT_TRUE(events_sent().empty());

    app::run_cdn_sync(*app, skills::sync_from_cdn);
    std::string log = log_text();
    std::string line = "CDN sync failed (non-fatal): The content server " + origin;
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST(CdnVersions, DottedVersionsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool lower;
    };
    const Case cases[] = {{"1.2", "1.2.0", false}, {"1.2", "1.10", true}, {"1.2", "1.2.x", false}, {"1.2.x", "1.2.1", true},
                          {"+1.3", "1.3", false},  {"0.9", "1", true},     {"", "0.0.1", true},    {"99999999999999999999", "1", true},
                          {"2", "10", true},       {"1.0.0", "1", false}};
    for (const Case& c : cases) EXPECT_EQ(skills::version_lt(c.a, c.b), c.lower) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace qir
