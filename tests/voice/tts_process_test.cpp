// The cloud voice's key and speech through the real program (--headless), in a network
// namespace of the test's own: there the stand-in ElevenLabs API (tests/voice/fake_elevenlabs.py)
// listens on the test build's service address, 127.0.0.1:9. The program keeps its vault in a
// private gnome-keyring and plays onto a private PulseAudio server's null sink.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/inside.hpp"
#include "support/keyring_session.hpp"
#include "support/line_peer.hpp"
#include "support/run_program.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace qir::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* SUITE = "DISABLED_CloudSpeechInside";
constexpr const char* SERVICE_PORT = "9";  // cmake/SpeechService.cmake, the test build's address
constexpr const char* NO_KEY = "No ElevenLabs API key is saved. Add yours in Settings → Voice, then try again.";

TEST(CloudSpeechProcess, TheStoredKeyReachesTheServiceAndTheSpeechTheSink) {
    auto run = run_inside_own_network(SUITE);
    EXPECT_EQ(check_inside_run(run, 1), "");
}

class DISABLED_CloudSpeechInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside(SUITE)) GTEST_SKIP() << "runs inside CloudSpeechProcess's network namespace";
        ASSERT_TRUE(loopback_up()) << std::strerror(errno);
    }
};

TEST_F(DISABLED_CloudSpeechInside, TheStoredKeyReachesTheServiceAndTheSpeechTheSink) {
    TempDir dir;
    KeyringSession keyring(dir / "home");
    ASSERT_EQ(keyring.failure(), "");
    SoundServer sound(dir / "sound");
    ASSERT_TRUE(sound.ready());
    // A second of a 440 Hz tone, as an MP3 made by lame.
    fs::create_directories(dir / "service");
    ASSERT_EQ(run_program({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", (dir / "tone.wav").string(), "synth", "1", "sine", "440", "vol", "0.6"}).status, 0);
    ASSERT_EQ(run_program({"lame", "--quiet", "-b", "128", (dir / "tone.wav").string(), (dir / "service" / "speech.mp3").string()}).status, 0);
    LinePeer service({"/usr/bin/python3", (source_dir() / "tests/voice/fake_elevenlabs.py").string(), (dir / "service").string(), SERVICE_PORT});
    ASSERT_EQ(service.read_line(), std::string("PORT ") + SERVICE_PORT);

    AppProcess app(dir / "home", {}, {}, Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(), sound.client_env()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();

    // Nothing stored: the sentence, and nothing sent.
    auto refused = app.invoke("tts_speak", R"({"text":"hello","voiceId":"v1"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), NO_KEY);
    EXPECT_FALSE(service.read_line(std::chrono::milliseconds(500))) << "no request without a key";

    // The page saves its preferences with the key once.
    json preferences{{"theme", "dark"}, {"elevenLabsApiKey", "xi-owner-key-0123"}, {"elevenLabsVoiceId", "v1"}};
    auto saved = app.invoke("save_qir_settings", json{{"settingsJson", preferences.dump()}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    std::string settings_file = read_file(app.data_dir() / "settings.json");
    EXPECT_EQ(settings_file.find("xi-owner-key"), std::string::npos) << settings_file;
    auto vault = run_program({"secret-tool", "lookup", "service", "qir-desktop", "account", "vault"}, keyring.client_env());
    ASSERT_EQ(vault.status, 0) << vault.errors;
    EXPECT_EQ(json::parse(vault.output).value("elevenlabs.api_key", ""), "xi-owner-key-0123");
    json loaded = json::parse(app.invoke("load_qir_settings").json().get<std::string>());
    EXPECT_EQ(loaded["elevenLabsApiKey"], "");
    EXPECT_EQ(loaded["elevenLabsApiKeyStored"], true);
    EXPECT_EQ(loaded["theme"], "dark");

    // Speech without a key in the call: the stored one goes, and the MP3 is heard on the sink.
    fs::path heard = dir / "heard.f32";
    std::thread parec([&] {
        run_program({"timeout", "5", "parec", "--device=nowhere.monitor", "--format=float32le", "--rate=44100", "--channels=1", "--file-format=raw",
                     heard.string()},
                    {{"PULSE_SERVER", sound.client_env().substr(std::string("PULSE_SERVER=").size())}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto spoken = app.invoke("tts_speak", R"({"text":"hello there","voiceId":"v1"})");
    parec.join();
    ASSERT_EQ(spoken.status, 200) << spoken.body;
    fs::path mp3 = spoken.json().get<std::string>();
    EXPECT_EQ(mp3.parent_path(), app.data_dir() / "tts-cache");
    EXPECT_EQ(read_file(mp3), read_file(dir / "service" / "speech.mp3"));
    auto line = service.read_line();
    ASSERT_TRUE(line);
    json request = json::parse(*line);
    EXPECT_EQ(request["path"], "/v1/text-to-speech/v1");
    std::string key;
    for (const auto& h : request["headers"])
        if (h[0] == "xi-api-key") key = h[1];
    EXPECT_EQ(key, "xi-owner-key-0123");
    EXPECT_EQ(request["json"]["text"], "hello there");
    std::string bytes = read_file(heard);
    std::vector<float> monitor(bytes.size() / 4);
    std::memcpy(monitor.data(), bytes.data(), monitor.size() * 4);
    std::size_t loud = 0;
    for (float s : monitor)
        if (std::fabs(s) > 0.3f) ++loud;
    EXPECT_GT(loud, 10000u) << monitor.size() << " samples heard: the decoded tone reached the sink";
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
    // No file the program keeps holds the key (the vault lives in the keyring).
    EXPECT_EQ(app.output().find("xi-owner-key"), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(app.data_dir()))
        if (entry.is_regular_file()) { EXPECT_EQ(read_file(entry.path()).find("xi-owner-key"), std::string::npos) << entry.path(); }
}

}  // namespace
}  // namespace qir::test
