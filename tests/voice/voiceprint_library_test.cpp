// Voiceprints through the real speech library (sherpa-onnx 1.13.8) with a tiny speaker model
// that the test makes with python3-onnx (tests/voice/tiny_speaker_model.py: the mean of the 80
// filter-bank features times a fixed matrix, with the extractor's metadata). Enrollment samples
// and live audio are espeak-ng phrases. The library is opened once per process, so the work runs
// in a child process.
#include "voice/speaker_id.hpp"

#include "app/startup_tasks.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/window_module.hpp"
#include "support/build_paths.hpp"
#include "support/in_child.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "voice/macos_speech.hpp"
#include "voice/sherpa_api.hpp"
#include "voice/voice_profile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qir::speaker_id {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::vector<float> floats(const std::string& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}
std::vector<float> normalised(std::vector<float> v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    for (float& x : v) x /= std::sqrt(sum);
    return v;
}

// espeak-ng saying `text` in `voice`, with half a second of silence around it, at `rate`.
std::vector<float> phrase(const fs::path& work, const std::string& voice, const std::string& text, int rate) {
    fs::path wav = work / "phrase.wav", raw = work / "phrase.f32";
    test::run_program({"espeak-ng", "-v", voice, "-w", wav.string(), text});
    test::run_program({"sox", wav.string(), "-r", std::to_string(rate), "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string(),
                       "pad", "0.5", "0.5"});
    return floats(read_all(raw));
}

TEST(SherpaVoiceprints, TheVoiceprintIsTheNormalisedMeanAndLiveChecksAdaptIt) {
    test::TempDir dir;
    fs::path data = dir / "data", profile = data / "voice-profile", samples = profile / "samples";
    auto report = test::in_child([&]() -> std::string {
        sherpa_api::use_library(test::module_folder() / sherpa_api::LIBRARY_FILE);
        shell::set_module_folder(dir / "program");
        auto clock = std::make_shared<rt::ManualClock>();
        rt::set_clock(clock);
        fs::path model = dir / "speaker-embedding.onnx";
        if (test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/voice/tiny_speaker_model.py").string(), model.string()}).status != 0)
            return "no model";
        auto extractor = load_extractor(model);
        if (!extractor) return "not loaded: " + extractor.error();
        shell::App app(shell::Paths{data, dir / "logs"});
        auto state = app.state().manage(std::make_shared<SpeakerIdState>(*extractor, std::nullopt));
        fs::create_directories(samples);
        const char* texts[] = {"the quick brown fox jumps over the lazy dog", "please open the calendar for tomorrow", "my voice is my password today",
                               "turn on the kitchen lights now", "remind me to call the office"};
        for (int i = 0; i < 5; ++i) {
            fs::path wav = dir / "sample.wav";
            test::run_program({"espeak-ng", "-w", wav.string(), texts[i]});
            test::run_program({"sox", wav.string(), "-r", "48000", "-b", "16", (samples / ("sample_" + std::to_string(i) + ".wav")).string()});
        }
        json out;
        shell::Payload none = json::object();
        auto built = voice_profile::voice_create_voiceprint(app, shell::Args("voice_create_voiceprint", none));
        out["built"] = built ? *built : json(built.error());
        out["meta"] = json::parse(read_all(profile / "voiceprint.json"));
        // The mean worked out here, sample by sample, in the order the folder lists them.
        std::vector<float> sum;
        for (const auto& entry : fs::directory_iterator(samples)) {
            auto wav = read_wav(entry.path());
            auto e = (*extractor)->embed(speech_segments(wav->samples, wav->sample_rate), static_cast<std::int32_t>(wav->sample_rate));
            if (sum.empty()) sum.assign(e->size(), 0.0f);
            for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += (*e)[i];
        }
        for (float& x : sum) x /= 5.0f;
        std::vector<float> mean = normalised(sum);
        out["mean"] = mean;
        out["bin"] = floats(read_all(profile / VOICEPRINT_FILE));
        out["anchor"] = floats(read_all(profile / ANCHOR_FILE));

        // A live check on the owner's voice saying something else.
        auto live = phrase(dir.path(), "en-us", "read me the last three messages", 16000);
        std::ofstream(profile / macos_speech::LIVE_AUDIO_FILE, std::ios::binary).write(reinterpret_cast<const char*>(live.data()), static_cast<std::streamsize>(live.size() * 4));
        auto live_embedding = *(*extractor)->embed(speech_segments(live, 16000), 16000);
        out["live_similarity"] = cosine_similarity(live_embedding, mean);
        auto verdict = verify_speaker(app);
        out["verified"] = verdict->verified;
        out["similarity"] = verdict->similarity;
        std::vector<float> adapted(mean.size());
        for (std::size_t i = 0; i < mean.size(); ++i) adapted[i] = 0.92f * mean[i] + 0.08f * live_embedding[i];
        out["adapted_expected"] = normalised(adapted);
        out["adapted_bin"] = floats(read_all(profile / VOICEPRINT_FILE));
        out["anchor_after"] = floats(read_all(profile / ANCHOR_FILE));
        clock->advance(std::chrono::seconds(90));
        out["status"] = json::parse(speaker_id_status(app, shell::Args("speaker_id_status", none))->dump());

        // Another voice saying the same words.
        auto other = phrase(dir.path(), "en+f4", "read me the last three messages", 16000);
        std::ofstream(profile / macos_speech::LIVE_AUDIO_FILE, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size() * 4));
        auto rejected = verify_speaker(app);
        out["other_verified"] = rejected->verified;
        out["other_similarity"] = rejected->similarity;
        out["bin_after_other"] = floats(read_all(profile / VOICEPRINT_FILE));

        // A profile of an older version is rebuilt at start-up from its samples.
        json older{{"created_at", "2025-11-02T08:00:00+00:00"}, {"method", "mfcc"}, {"sample_count", 5}, {"version", 3}};
        std::ofstream(profile / "voiceprint.json") << older.dump();
        app::run_voice_profile_upgrade(app, create_neural_voiceprint);
        out["upgraded_meta"] = json::parse(read_all(profile / "voiceprint.json"));
        out["upgraded_bin"] = floats(read_all(profile / VOICEPRINT_FILE));
        rt::set_clock(nullptr);
        return out.dump();
    });
    ASSERT_TRUE(report) << "the child ended";
    ASSERT_TRUE(report->starts_with("{")) << *report;
    json out = json::parse(*report);
    EXPECT_EQ(out["built"], (profile / "voiceprint.json").string());
    EXPECT_EQ(out["meta"]["version"], 4);
    EXPECT_EQ(out["meta"]["method"], "neural_embedding_vad");
    EXPECT_EQ(out["meta"]["sample_count"], 5);

    auto near = [](const json& a, const json& b) {
        if (a.size() != b.size() || a.empty()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::fabs(a[i].get<double>() - b[i].get<double>()) > 1e-6) return false;
        return true;
    };
    EXPECT_EQ(out["mean"].size(), 16u);
    EXPECT_TRUE(near(out["bin"], out["mean"])) << out["bin"] << "\n" << out["mean"];
    EXPECT_EQ(out["anchor"], out["bin"]);

    double similarity = out["similarity"];
    EXPECT_EQ(similarity, out["live_similarity"].get<double>());
    EXPECT_GE(similarity, 0.65);
    EXPECT_LE(similarity, 0.995) << "within the band in which a pass adapts";
    EXPECT_EQ(out["verified"], true);
    EXPECT_TRUE(near(out["adapted_bin"], out["adapted_expected"]));
    EXPECT_FALSE(near(out["adapted_bin"], out["mean"]));
    EXPECT_EQ(out["anchor_after"], out["anchor"]) << "the anchor stays the enrolled voiceprint";
    EXPECT_EQ(out["status"], (json{{"enrolled", true}, {"last_verified_secs_ago", 90}, {"model_loaded", true}, {"threshold", 0.6499999761581421}}));

    EXPECT_EQ(out["other_verified"], false);
    EXPECT_LT(out["other_similarity"].get<double>(), 0.65);
    EXPECT_EQ(out["bin_after_other"], out["adapted_bin"]) << "a failed check adapts nothing";

    EXPECT_EQ(out["upgraded_meta"],
              (json{{"created_at", "2025-11-02T08:00:00+00:00"}, {"method", "neural_embedding_vad"}, {"sample_count", 5}, {"version", 4}}));
    EXPECT_TRUE(near(out["upgraded_bin"], out["mean"])) << "rebuilt from the samples";
}

}  // namespace
}  // namespace qir::speaker_id
