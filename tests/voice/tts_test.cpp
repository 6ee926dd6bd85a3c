// Cloud speech against a stand-in ElevenLabs API (tests/voice/fake_elevenlabs.py, python3's
// http.server; multipart bodies read by Python's email parser): the requests as sent, the
// service's refusals, the voice id kept to one path segment, the key taken from the vault when
// the call carries none, and the speech handed to the sound server's devices (a double here).
#include "voice/tts.hpp"

#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "support/build_paths.hpp"
#include "support/fake_audio.hpp"
#include "support/line_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace qir::tts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class CloudSpeech : public ::testing::Test {
protected:
    CloudSpeech()
        : app(shell::Paths{dir / "data", dir / "logs"}),
          service({"/usr/bin/python3", (test::source_dir() / "tests/voice/fake_elevenlabs.py").string(), (dir / "service").string()}) {
        fs::create_directories(dir / "service");
        write(dir / "service" / "speech.mp3", "ID3 not really an mp3, but bytes to keep");
        auto port = service.read_line();
        if (port && port->starts_with("PORT ")) app.state().manage(std::make_shared<ServiceAddress>(ServiceAddress{"http://127.0.0.1:" + port->substr(5)}));
        audio->decoded = audio_device::Audio{{24000, 1}, std::vector<float>(2400, 0.25f)};
        app.state().manage(std::shared_ptr<audio_device::Devices>(audio));
        vault = test::install_memory_vault();
        app.events().listen([this](const shell::Event& e) {
            if (e.name == EVENT) events.push_back(e.payload_json);
        });
    }
    ~CloudSpeech() override { test::install_memory_vault(); }

    Result<json> speak(json args) {
        shell::Payload payload = std::move(args);
        return tts_speak(app, shell::Args("tts_speak", payload));
    }
    Result<nlohmann::ordered_json> clone(json args) {
        shell::Payload payload = std::move(args);
        return tts_clone_voice(app, shell::Args("tts_clone_voice", payload));
    }
    // The next request the stand-in saw; nothing when none came.
    std::optional<json> request(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto line = service.read_line(limit);
        if (!line) return std::nullopt;
        return json::parse(*line);
    }
    void reply(json answer) { write(dir / "service" / "reply.json", answer.dump()); }

    test::TempDir dir;
    shell::App app;
    test::LinePeer service;
    std::shared_ptr<test::FakeAudio> audio = std::make_shared<test::FakeAudio>();
    std::shared_ptr<test::MemoryVaultState> vault;
    std::vector<std::string> events;
};

TEST_F(CloudSpeech, ASpokenTextIsRequestedKeptAndPlayed) {
    auto path = speak({{"text", "Good morning — it's 21°C"}, {"apiKey", "xi-test-key"}, {"voiceId", "EXAVITQu4vr4xnSDxMaL"}});
    ASSERT_TRUE(path) << path.error();
    auto seen = request();
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["path"], "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL");
    std::vector<std::string> names;
    std::map<std::string, std::string> headers;
    for (const auto& h : (*seen)["headers"]) {
        names.push_back(h[0]);
        headers[h[0]] = h[1];
    }
    EXPECT_EQ(headers["xi-api-key"], "xi-test-key");
    EXPECT_EQ(headers["Content-Type"], "application/json");
    EXPECT_EQ(headers["Accept"], "audio/mpeg");
    auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("xi-api-key"), at("Content-Type"));
    EXPECT_LT(at("Content-Type"), at("Accept"));
    EXPECT_EQ((*seen)["json"], (json{{"model_id", "eleven_monolingual_v1"},
                                     {"text", "Good morning — it's 21°C"},
                                     {"voice_settings", {{"similarity_boost", 0.75}, {"stability", 0.5}}}}));

    fs::path file = path->get<std::string>();
    EXPECT_EQ(file.parent_path(), dir / "data" / "tts-cache");
    std::string name = file.filename().string();
    EXPECT_TRUE(name.starts_with("tts_") && name.ends_with(".mp3") && name.size() == 4 + 13 + 4) << name;
    EXPECT_EQ(read_all(file), "ID3 not really an mp3, but bytes to keep") << "the body, byte for byte";
    EXPECT_EQ(audio->decoded_files(), (std::vector<fs::path>{file}));
    auto played = audio->played();
    ASSERT_EQ(played.size(), 1u) << "played before the answer";
    EXPECT_EQ(played[0].format, (audio_device::Format{24000, 1}));
    EXPECT_EQ(std::vector<float>(played[0].samples.begin(), played[0].samples.begin() + 2400), std::vector<float>(2400, 0.25f));
}

TEST_F(CloudSpeech, TheVoiceIdNamesOneVoiceAndTheServicesRefusalsAreShown) {
    struct Case {
        std::string voice;
        std::string path;  // empty: refused before any request
    };
    const Case cases[] = {
        {"a/b", "/v1/text-to-speech/a%2Fb"},
        {"v?x=1#frag", "/v1/text-to-speech/v%3Fx%3D1%23frag"},
        {"../../v1/voices/add", "/v1/text-to-speech/..%2F..%2Fv1%2Fvoices%2Fadd"},
        {"", ""},
        {"..", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voice);
        auto answer = speak({{"text", "hi"}, {"apiKey", "k"}, {"voiceId", c.voice}});
        if (c.path.empty()) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), "The voice id \"" + c.voice + "\" cannot name an ElevenLabs voice, so nothing was sent.");
            EXPECT_FALSE(request(std::chrono::milliseconds(300))) << "the key never left";
            continue;
        }
        ASSERT_TRUE(answer) << answer.error();
        auto seen = request();
        ASSERT_TRUE(seen);
        EXPECT_EQ((*seen)["path"], c.path);
    }

    reply({{"status", 401}, {"body", R"({"detail":{"status":"invalid_api_key"}})"}});
    EXPECT_EQ(speak({{"text", "hi"}, {"apiKey", "wrong"}, {"voiceId", "v"}}),
              fail(R"(ElevenLabs error (401 Unauthorized): {"detail":{"status":"invalid_api_key"}})"));
    reply({{"status", 599}, {"body", "odd"}});
    EXPECT_EQ(speak({{"text", "hi"}, {"apiKey", "k"}, {"voiceId", "v"}}), fail("ElevenLabs error (599 <unknown status code>): odd"));
    fs::remove(dir / "service" / "reply.json");
    audio->decoded.reset();
    auto unplayable = speak({{"text", "hi"}, {"apiKey", "k"}, {"voiceId", "v"}});
    ASSERT_FALSE(unplayable);
    EXPECT_TRUE(unplayable.error().find("could not be played") != std::string::npos) << unplayable.error();
}

TEST_F(CloudSpeech, TheVaultsKeyServesACallWithoutOneAndWithNeitherNothingIsSent) {
    EXPECT_EQ(speak({{"text", "hi"}, {"voiceId", "v"}}), fail(NO_KEY));
    EXPECT_EQ(speak({{"text", "hi"}, {"voiceId", "v"}, {"apiKey", ""}}), fail(NO_KEY));
    EXPECT_FALSE(clone({{"voiceName", "Me"}}));
    EXPECT_FALSE(request(std::chrono::milliseconds(300))) << "no request without a key";
    ASSERT_TRUE(keystore::set_secret(KEY_ENTRY, "xi-stored-key"));
    ASSERT_TRUE(speak({{"text", "hi"}, {"voiceId", "v"}}));
    auto seen = request();
    ASSERT_TRUE(seen);
    bool keyed = false;
    for (const auto& h : (*seen)["headers"]) keyed = keyed || (h[0] == "xi-api-key" && h[1] == "xi-stored-key");
    EXPECT_TRUE(keyed);
}

TEST_F(CloudSpeech, CloningUploadsTheSamplesInListingOrderAfterTheName) {
    fs::path samples = dir / "data" / "voice-profile" / "samples";
    EXPECT_EQ(clone({{"voiceName", "Me"}, {"apiKey", "k"}}), fail("No voice samples found. Record samples first."));
    write(samples / "notes.txt", "not a sample");
    write(samples / "x.WAV", "not a sample either");
    EXPECT_EQ(clone({{"voiceName", "Me"}, {"apiKey", "k"}}), fail("No voice samples found. Record samples first."));
    EXPECT_FALSE(request(std::chrono::milliseconds(300)));

    for (int i = 1; i <= 3; ++i) write(samples / ("sample_" + std::to_string(i) + ".wav"), "RIFF sample " + std::string(1000 * i, char('a' + i)));
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(samples))
        if (entry.path().extension() == ".wav") listed.push_back(entry.path().filename().string());
    auto voice = clone({{"voiceName", "Owner's voice"}, {"apiKey", "xi-clone-key"}});
    ASSERT_TRUE(voice) << voice.error();
    EXPECT_EQ(voice->dump(), R"({"voice_id":"cloned-voice-1","name":"Owner's voice"})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"type":"voice_cloned","voice_id":"cloned-voice-1","name":"Owner's voice"})");
    auto seen = request();
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["path"], "/v1/voices/add");
    const json& form = (*seen)["form"];
    ASSERT_EQ(form.size(), 4u) << seen->dump();
    EXPECT_EQ(form[0]["name"], "name");
    EXPECT_EQ(form[0]["text"], "Owner's voice");
    EXPECT_EQ(form[0]["filename"], nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(listed[i]);
        EXPECT_EQ(form[i + 1]["name"], "files");
        EXPECT_EQ(form[i + 1]["filename"], listed[i]);
        EXPECT_EQ(form[i + 1]["content_type"], "audio/wav");
        EXPECT_EQ(form[i + 1]["sha256"], util::sha256_hex(read_all(samples / listed[i])));
    }
    for (const auto& h : (*seen)["headers"]) {
        if (h[0] == "Content-Type") { EXPECT_TRUE(h[1].get<std::string>().starts_with("multipart/form-data; boundary=")) << h[1]; }
    }

    struct Case {
        json answer;
        std::string error;
    };
    const Case cases[] = {
        {{{"status", 200}, {"body", R"({"voice_id": 17})"}}, "No voice_id in response"},
        {{{"status", 200}, {"body", R"({"id": "x"})"}}, "No voice_id in response"},
        {{{"status", 200}, {"body", R"(["voice_id"])"}}, "No voice_id in response"},
        {{{"status", 401}, {"body", "bad key"}}, "ElevenLabs clone error (401 Unauthorized): bad key"},
    };
    for (const Case& c : cases) {
        reply(c.answer);
        EXPECT_EQ(clone({{"voiceName", "Me"}, {"apiKey", "k"}}), fail(c.error)) << c.answer.dump();
        ASSERT_TRUE(request());
    }
    reply({{"status", 200}, {"body", "<html>not json</html>"}});
    auto unparsed = clone({{"voiceName", "Me"}, {"apiKey", "k"}});
    ASSERT_FALSE(unparsed);
    EXPECT_TRUE(unparsed.error().starts_with("Failed to parse response: ")) << unparsed.error();
    EXPECT_EQ(events.size(), 1u) << "only a clone that succeeded is announced";
}

}  // namespace
}  // namespace qir::tts
