// Speech-model downloads in process, against python3's http.server serving tarfile archives
// (tests/voice/model_server.py): unpacking and its refusals, the events, failures, and what a
// run leaves behind.
#include "voice/model_downloader.hpp"

#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/build_paths.hpp"
#include "support/line_peer.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

namespace qir::model_downloader {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ModelServer {
public:
    explicit ModelServer(const fs::path& folder)
        : m_folder(folder), m_peer({"/usr/bin/python3", (test::source_dir() / "tests/voice/model_server.py").string(), folder.string()}) {
        auto line = m_peer.read_line();
        if (line && line->starts_with("PORT ")) m_base = "http://127.0.0.1:" + line->substr(5);
    }
    const std::string& base() const { return m_base; }
    std::string digest(const std::string& file) const { return util::sha256_hex(read_all(m_folder / file)); }
    // The next request's path; nothing when none comes.
    std::optional<std::string> next_request(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto line = m_peer.read_line(limit);
        if (!line || !line->starts_with("GET ")) return std::nullopt;
        return line->substr(4);
    }

private:
    fs::path m_folder;
    test::LinePeer m_peer;
    std::string m_base;
};

struct Events {
    std::mutex lock;
    std::vector<nlohmann::ordered_json> seen;
};

class ModelDownloads : public ::testing::Test {
protected:
    ModelDownloads() : app(shell::Paths{dir / "data", dir / "logs"}), server((fs::create_directories(dir / "served"), dir / "served")) {
        app.events().listen([this](const shell::Event& event) {
            if (event.name != EVENT) return;
            std::lock_guard hold(events.lock);
            events.seen.push_back(nlohmann::ordered_json::parse(event.payload_json));
        });
    }
    RunPlace place() { return RunPlace{std::nullopt, dir / "data" / "models", server.base()}; }
    ModelEntry archive_row(const std::string& file, std::uint64_t size = 1000) {
        return ModelEntry{"whisper-stt", "Whisper STT", file, "tokens.txt", server.digest(file), size, true};
    }
    std::vector<std::string> statuses() {
        std::lock_guard hold(events.lock);
        std::vector<std::string> out;
        for (auto& e : events.seen) out.push_back(e["status"]);
        return out;
    }
    // Every path below the data folder, relative to it.
    std::vector<std::string> files_left() {
        std::vector<std::string> out;
        for (auto& entry : fs::recursive_directory_iterator(dir / "data")) out.push_back(fs::relative(entry.path(), dir / "data").string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir dir;
    shell::App app;
    ModelServer server;
    Events events;
};

TEST_F(ModelDownloads, UnpackingInstallsWhatIsSafeAndRefusesTheRest) {
    ASSERT_FALSE(server.base().empty());
    struct Case {
        const char* file;
        std::uint64_t size;
        std::string error;  // empty: installed
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"folder.tar.gz", 1000, "", {"models", "models/folder", "models/folder/encoder.int8.onnx", "models/folder/tokens.txt"}},
        {"loose.tar.gz", 1000, "", {"models", "models/loose", "models/loose/encoder.int8.onnx", "models/loose/tokens.txt"}},
        {"nocheck.tar.gz", 1000, "Verification failed for Whisper STT — expected file not found after extraction",
         {"models", "models/nocheck", "models/nocheck/readme.txt"}},
        {"dotdot.tar.gz", 1000, "Failed to extract Whisper STT: Extraction failed: the entry \"../escaped.txt\" would be written outside the model folder",
         {"models"}},
        {"absolute.tar.gz", 1000,
         "Failed to extract Whisper STT: Extraction failed: the entry \"/tmp/qir-model-absolute.txt\" would be written outside the model folder",
         {"models"}},
        {"symlink.tar.gz", 1000, "Failed to extract Whisper STT: Extraction failed: the entry \"tokens.txt\" is not a regular file or folder",
         {"models"}},
        {"hardlink.tar.gz", 1000, "Failed to extract Whisper STT: Extraction failed: the entry \"tokens.txt\" is a hard link", {"models"}},
        {"fifo.tar.gz", 1000, "Failed to extract Whisper STT: Extraction failed: the entry \"pipe\" is not a regular file or folder", {"models"}},
        {"big.tar.gz", 1000, "Failed to extract Whisper STT: Extraction failed: the archive unpacks to more than 4000 bytes", {"models"}},
        {"big.tar.gz", 30'000, "", {"models", "models/big", "models/big/tokens.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(dir / "data");
        auto run = download_catalog(app, {archive_row(c.file, c.size)}, place());
        if (c.error.empty())
            EXPECT_TRUE(run) << run.error();
        else
            EXPECT_EQ(run, fail(c.error));
        EXPECT_EQ(files_left(), c.left);
    }
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir / "data" / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/qir-model-absolute.txt"));
}

TEST_F(ModelDownloads, EventsReportEachModelInOrderAndCloseWithComplete) {
    std::vector<ModelEntry> catalog{archive_row("folder.tar.gz", 1000),
                                    ModelEntry{"speaker-embedding", "Speaker ID", "speaker.onnx", "speaker.onnx", server.digest("speaker.onnx"), 3000, false}};
    ASSERT_TRUE(download_catalog(app, catalog, place()));
    std::lock_guard hold(events.lock);
    std::vector<std::string> seen;
    for (auto& e : events.seen)
        seen.push_back(fmt::format("{} {} {}/{} {}", e["status"].get<std::string>(), e["model_id"].get<std::string>(),
                                   e["current_model"].get<int>(), e["total_models"].get<int>(), e["overall_progress"].get<double>()));
    const std::uint64_t archive_size = fs::file_size(dir / "served" / "folder.tar.gz");
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "downloading whisper-stt 1/2 0",
                        fmt::format("downloading whisper-stt 1/2 {}", static_cast<double>(archive_size) / 4000.0),
                        "extracting whisper-stt 1/2 0",
                        "downloading speaker-embedding 2/2 0.25",
                        fmt::format("downloading speaker-embedding 2/2 {}", (1000.0 + 13.0) / 4000.0),
                        "complete  2/2 1",
                    }));
    // Fields in their declared order.
    std::vector<std::string> keys;
    for (auto& [key, value] : events.seen.front().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "model_name", "downloaded_bytes", "total_bytes", "overall_progress", "status",
                                              "current_model", "total_models"}));
    EXPECT_EQ(events.seen.back()["total_bytes"], 4000);
    EXPECT_EQ(events.seen.back()["downloaded_bytes"], 4000);
    EXPECT_EQ(read_all(dir / "data" / "models" / "speaker.onnx"), "speaker model");
}

TEST_F(ModelDownloads, FailuresEndTheRunAndLeaveEarlierModelsInstalled) {
    struct Case {
        const char* name;
        ModelEntry second;
        std::string error;
        std::vector<std::string> statuses;  // of the second model
    };
    ModelEntry missing = archive_row("folder.tar.gz");
    missing.file = "absent.tar.gz";
    ModelEntry mismatch = archive_row("loose.tar.gz");
    mismatch.sha256 = std::string(64, 'A');
    ModelEntry endless = archive_row("loose.tar.gz");
    endless.file = "endless.tar.gz";
    const Case cases[] = {
        {"404", missing,
         fmt::format("Failed to download Whisper STT: HTTP 404 Not Found for {}/qir-desktop/models/absent.tar.gz", server.base()),
         {"downloading", "error"}},
        {"digest mismatch", mismatch,
         fmt::format("Whisper STT rejected: integrity check failed for {}: expected {}, got {}", (dir / "data" / "models" / "loose.tar.gz").string(),
                     std::string(64, 'A'), server.digest("loose.tar.gz")),
         {"downloading", "downloading"}},
        {"a body that never ends", endless,
         "Failed to download Whisper STT: the download is larger than 2000 bytes, more than this model can be, so it was stopped",
         {"downloading", "error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "data");
        {
            std::lock_guard hold(events.lock);
            events.seen.clear();
        }
        ModelEntry first{"speaker-embedding", "Speaker ID", "speaker.onnx", "speaker.onnx", server.digest("speaker.onnx"), 100, false};
        EXPECT_EQ(download_catalog(app, {first, c.second}, place()), fail(c.error));
        auto all = statuses();
        ASSERT_GE(all.size(), 2u);
        std::vector<std::string> second(all.begin() + 2, all.end());
        EXPECT_EQ(second, c.statuses) << "no complete, and no error event for a digest mismatch";
        EXPECT_EQ(files_left(), (std::vector<std::string>{"models", "models/speaker.onnx"}));
    }
}

TEST_F(ModelDownloads, ARowWithoutAPinnedDigestIsNeverRequested) {
    ModelEntry row = archive_row("folder.tar.gz");
    row.sha256.reset();
    fs::path models = dir / "data" / "models";
    EXPECT_EQ(download_catalog(app, {row}, place()),
              fail(fmt::format("Whisper STT is not available in this build: no SHA-256 digest is pinned for folder.tar.gz. "
                               "Unpack it by hand so that {} exists.",
                               (models / "folder" / "tokens.txt").string())));
    EXPECT_EQ(server.next_request(std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_TRUE(statuses().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(ModelDownloads, ReadyModelsAreNotFetchedAndShippedOnesCountAsReady) {
    fs::path resources = dir / "resources";
    fs::create_directories(resources / "models" / "folder");
    std::ofstream(resources / "models" / "folder" / "tokens.txt") << "shipped";
    RunPlace shipped = place();
    shipped.resources = resources;
    ASSERT_TRUE(download_catalog(app, {archive_row("folder.tar.gz")}, shipped));
    EXPECT_EQ(statuses(), std::vector<std::string>{"complete"});
    EXPECT_EQ(server.next_request(std::chrono::milliseconds(300)), std::nullopt);
    std::lock_guard hold(events.lock);
    EXPECT_EQ(events.seen.front().dump(),
              R"({"model_id":"","model_name":"","downloaded_bytes":0,"total_bytes":0,"overall_progress":1.0,"status":"complete","current_model":0,"total_models":0})");
}

TEST_F(ModelDownloads, ASecondRunIsRefusedWhileOneIsRunning) {
    auto first = std::async(std::launch::async, [&] { return download_catalog(app, {archive_row("hold.tar.gz")}, place()); });
    ASSERT_EQ(server.next_request(), "/qir-desktop/models/hold.tar.gz");
    EXPECT_EQ(download_catalog(app, {archive_row("folder.tar.gz")}, place()), fail(RUN_IN_PROGRESS));
    std::ofstream(dir / "served" / "release") << "";
    auto finished = first.get();
    EXPECT_TRUE(finished) << finished.error();
    EXPECT_TRUE(fs::exists(dir / "data" / "models" / "hold" / "tokens.txt"));
}

TEST(ModelCatalog, TheStatusSaysWhichMissingModelsThisBuildCannotFetchAndWhereEachGoesByHand) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir / "data", dir / "logs"});
    // Whisper is pinned; the speaker model is installed by hand; Kokoro and the STT set are neither.
    app.state().try_manage(std::make_shared<PinnedDigests>(PinnedDigests{{{"whisper.tar.gz", "ab"}}}));
    fs::path models = models_dir(app);
    fs::create_directories(models);
    std::ofstream(models / "speaker-embedding.onnx") << "by hand";
    shell::Payload none = nlohmann::json::object();
    auto rows = check_models_status(app, shell::Args("check_models_status", none));
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::pair<std::string, std::string>> unavailable;
    for (const auto& row : *rows) unavailable.emplace_back(row["id"], row.value("unavailable", ""));
    EXPECT_EQ(unavailable,
              (std::vector<std::pair<std::string, std::string>>{
                  {"kokoro-tts", fmt::format("Kokoro TTS is not available in this build: no SHA-256 digest is pinned for kokoro-multi-lang-v1_0.tar.gz. "
                                             "Unpack it by hand so that {} exists.",
                                             (models / "kokoro-multi-lang-v1_0" / "model.onnx").string())},
                  {"whisper-stt", ""},
                  {"stt", fmt::format("STT Models is not available in this build: no SHA-256 digest is pinned for stt.tar.gz. "
                                      "Unpack it by hand so that {} exists.",
                                      (models / "stt" / "encoder.int8.onnx").string())},
                  {"speaker-embedding", ""},
              }));
    EXPECT_EQ((*rows)[3]["ready"], true);
    ModelEntry plain{"speaker-embedding", "Speaker ID", "speaker.onnx", "speaker.onnx", std::nullopt, 100, false};
    EXPECT_EQ(unavailable_reason(models, plain),
              fmt::format("Speaker ID is not available in this build: no SHA-256 digest is pinned for speaker.onnx. Place it by hand at {}.",
                          (models / "speaker.onnx").string()));
}

TEST(ModelCatalog, RowsAndTheirPlaces) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir / "data", dir / "logs"});
    app.state().try_manage(std::make_shared<PinnedDigests>(PinnedDigests{{{"whisper.tar.gz", "ab"}}}));
    auto rows = model_catalog(app);
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> places;
    for (auto& row : rows) places.push_back(fs::relative(model_path(models_dir(app), row), dir.path()).string());
    EXPECT_EQ(places, (std::vector<std::string>{"data/models/kokoro-multi-lang-v1_0", "data/models/whisper", "data/models/stt",
                                                "data/models/speaker-embedding.onnx"}));
    EXPECT_EQ(rows[1].sha256, "ab");
    EXPECT_EQ(rows[0].sha256, std::nullopt) << "the application's digests replace the build's";
}

}  // namespace
}  // namespace qir::model_downloader
