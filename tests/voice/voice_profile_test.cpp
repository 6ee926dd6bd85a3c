// The voice profile in the test process: the folder and its listing, the status over the
// profile's states, deleting and clearing, the voiceprint's metadata, and recording and playing
// samples through a double of the sound server's devices (tests/support/fake_audio).
#include "voice/voice_profile.hpp"

#include "core/utc.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/fake_audio.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "voice/profile_folder.hpp"
#include "voice/speaker_id.hpp"
#include "voice/wav.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace qir::voice_profile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void touch(const fs::path& path, const std::string& bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What the tests hear of "voice-profile-event".
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<json> events;
    // The texts as sent, for field order: kept under the same lock as the events, so a test
    // that has heard an event can read its text.
    std::vector<std::string> texts;

    void add(const shell::Event& e) {
        if (e.name != EVENT) return;
        std::lock_guard hold(lock);
        events.push_back(json::parse(e.payload_json));
        texts.push_back(e.payload_json);
        changed.notify_all();
    }
    std::vector<json> wait_for(std::size_t count) {
        std::unique_lock hold(lock);
        changed.wait_for(hold, std::chrono::seconds(20), [&] { return events.size() >= count; });
        return events;
    }
    std::vector<std::string> raw_texts() {
        std::lock_guard hold(lock);
        return texts;
    }
};

class VoiceProfileCommands : public ::testing::Test {
protected:
    VoiceProfileCommands() : app(shell::Paths{dir / "data", dir / "logs"}) {
        app.state().manage(std::make_shared<VoiceProfileState>());
        app.state().manage(std::shared_ptr<audio_device::Devices>(audio));
        app.events().listen([this](const shell::Event& e) { heard.add(e); });
    }
    template <class Body>
    auto call(Body body, json args = json::object()) {
        shell::Payload payload = std::move(args);
        return body(app, shell::Args("test", payload));
    }
    fs::path profile() const { return dir / "data" / "voice-profile"; }
    fs::path samples() const { return profile() / "samples"; }

    test::TempDir dir;
    shell::App app;
    std::shared_ptr<test::FakeAudio> audio = std::make_shared<test::FakeAudio>();
    Heard heard;
};

TEST(VoiceProfile, ProfileDirIsCreatedUnderTheDataFolderEachTimeItIsResolved) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir / "data", dir / "logs"});
    const auto expected = dir / "data" / "voice-profile";
    EXPECT_EQ(profile_dir(app), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected)) << "missing parents are created too";

    std::filesystem::remove_all(expected);
    EXPECT_EQ(profile_dir(app), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
}

TEST(VoiceProfile, OnlyAPlainEntryNameNamesASample) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir / "data", dir / "logs"});
    EXPECT_EQ(sample_path(app, "sample_1"), dir / "data" / "voice-profile" / "samples" / "sample_1.wav");
    EXPECT_EQ(sample_path(app, ".hidden"), dir / "data" / "voice-profile" / "samples" / ".hidden.wav");
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/etc/x", std::string("a\0b", 3)}) EXPECT_FALSE(sample_path(app, id)) << id;
}

TEST(VoiceProfile, RecordingTokensLetOnlyTheirOwnRecordingClearTheFlag) {
    VoiceProfileState state;
    auto first = begin_recording(state);
    ASSERT_TRUE(first);
    EXPECT_FALSE(begin_recording(state)) << "Already recording";
    clear_recording(state);  // the stop command; the first capture goes on
    auto second = begin_recording(state);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    end_recording(state, *first);  // the stopped recording finishes
    EXPECT_FALSE(begin_recording(state)) << "the newer recording still holds the flag, so no third one starts";
    end_recording(state, *second);
    EXPECT_TRUE(begin_recording(state));
}

TEST_F(VoiceProfileCommands, ListingTakesWavEntriesOfAnyKindInTheOrderTheyWereMade) {
    touch(samples() / "sample_1.wav");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    touch(samples() / "notes.txt");
    touch(samples() / "b.WAV");
    touch(samples() / ".wav");
    fs::create_directories(samples() / "x.wav");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    touch(samples() / "sample_0.wav");
    auto listed = call(voice_list_samples);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u) << listed->dump();
    std::vector<std::string> ids;
    for (const auto& sample : *listed) ids.push_back(sample["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"sample_1", "x", "sample_0"})) << "oldest first, by birth, not by name";
    const auto& first = (*listed)[0];
    EXPECT_EQ(first.dump().substr(0, 7), R"({"id":")") << "fields in order";
    EXPECT_EQ(first["filename"], "sample_1.wav");
    EXPECT_EQ(first["duration_secs"], 5.0);
    std::string created = first["created_at"];
    EXPECT_TRUE(created.ends_with("+00:00")) << created;
    EXPECT_TRUE(utc::parse_rfc3339(created)) << created;
    auto stat = test::run_program({"stat", "-c", "%W", (samples() / "sample_1.wav").string()});
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(utc::parse_rfc3339(created)->time_since_epoch()).count();
    EXPECT_EQ(std::to_string(seconds) + "\n", stat.output) << "the birth time, as the file system keeps it";
}

TEST_F(VoiceProfileCommands, StatusFollowsTheProfilesStates) {
    struct Case {
        const char* state;
        int samples;
        bool meta, bin, enrolled, voiceprint_exists;
    };
    const Case cases[] = {
        {"empty", 0, false, false, false, false},       {"collecting", 3, false, false, false, false},
        {"built", 5, true, true, true, true},           {"thinned", 4, true, true, false, true},
        {"outdated", 6, true, true, true, true},        {"half-built", 7, true, false, false, true},
        {"built without metadata", 5, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        fs::remove_all(profile());
        for (int i = 0; i < c.samples; ++i) touch(samples() / ("sample_" + std::to_string(i) + ".wav"));
        if (c.meta) touch(profile() / "voiceprint.json", c.state == std::string("outdated") ? R"({"version":3})" : R"({"version":4})");
        if (c.bin) touch(profile() / "voiceprint.bin", std::string(8, '\0'));
        auto status = call(voice_get_status);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["enrolled"], c.enrolled);
        EXPECT_EQ((*status)["sample_count"], c.samples);
        EXPECT_EQ((*status)["samples"].size(), static_cast<std::size_t>(c.samples));
        EXPECT_EQ((*status)["voiceprint_exists"], c.voiceprint_exists);
        EXPECT_EQ(status->begin().key(), "enrolled");
    }
}

TEST_F(VoiceProfileCommands, DeletingTouchesOnlyTheNamedSampleAndClearingRemovesTheFolder) {
    touch(samples() / "sample_1.wav");
    touch(dir / "data" / "x.wav", "elsewhere");
    touch(dir / "outside.wav", "outside");
    for (const char* id : {"../x", "../../../outside", "..", ".", "", "sample_9"}) {
        auto deleted = call(voice_delete_sample, json{{"sampleId", id}});
        ASSERT_TRUE(deleted) << id;
        EXPECT_EQ(*deleted, nullptr);
    }
    EXPECT_TRUE(fs::exists(dir / "data" / "x.wav"));
    EXPECT_TRUE(fs::exists(dir / "outside.wav"));
    EXPECT_TRUE(fs::exists(samples() / "sample_1.wav"));
    ASSERT_TRUE(call(voice_delete_sample, json{{"sampleId", "sample_1"}}));
    EXPECT_FALSE(fs::exists(samples() / "sample_1.wav"));
    fs::create_directories(samples() / "folder.wav");
    auto refused = call(voice_delete_sample, json{{"sampleId", "folder"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to delete: Is a directory (os error 21)");

    touch(profile() / "voiceprint.bin");
    touch(profile() / "last_audio.raw");
    ASSERT_TRUE(call(voice_clear_profile));
    EXPECT_FALSE(fs::exists(profile()));
    ASSERT_TRUE(call(voice_clear_profile)) << "a missing folder is cleared already";
    auto status = call(voice_get_status);
    EXPECT_EQ((*status)["sample_count"], 0);
    EXPECT_EQ((*status)["enrolled"], false);

    // A profile folder that is a link: only the link goes.
    fs::remove_all(profile());
    fs::create_directories(dir / "elsewhere");
    touch(dir / "elsewhere" / "kept.wav");
    fs::create_directory_symlink(dir / "elsewhere", profile());
    ASSERT_TRUE(call(voice_clear_profile));
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile())));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept.wav"));
}

TEST_F(VoiceProfileCommands, AVoiceprintNeedsFiveSamplesAndTheBuildersSuccess) {
    for (int have : {0, 3}) {
        fs::remove_all(profile());
        for (int i = 0; i < have; ++i) touch(samples() / ("sample_" + std::to_string(i) + ".wav"));
        auto refused = call(voice_create_voiceprint);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), fmt::format("Need at least 5 voice samples for reliable verification (have {}). Record {} more.", have, 5 - have));
    }
    for (int i = 3; i < 7; ++i) touch(samples() / ("sample_" + std::to_string(i) + ".wav"));
    // No speaker model: the builder's failure, and nothing written.
    app.state().manage(std::make_shared<speaker_id::SpeakerIdState>(nullptr, std::nullopt));
    auto refused = call(voice_create_voiceprint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), speaker_id::NO_MODEL);
    EXPECT_FALSE(fs::exists(profile() / "voiceprint.json"));
}

TEST_F(VoiceProfileCommands, ARecordingAveragesTheChannelsIntoAMonoFileAndAnnouncesIt) {
    // 2 seconds of a known stereo pattern at 48 kHz: the left and right channels differ.
    audio->input = audio_device::Format{48000, 2};
    for (int i = 0; i < 48000 * 2; ++i) {
        audio->frames.push_back(static_cast<float>(i % 100) / 200.0f);
        audio->frames.push_back(-0.25f);
    }
    auto id = call(voice_record_sample, json{{"duration", 1.5}});
    ASSERT_TRUE(id) << id.error();
    std::string name = *id;
    EXPECT_TRUE(name.starts_with("sample_")) << name;
    EXPECT_EQ(name.size(), 7u + 13u);
    auto again = call(voice_record_sample, json{{"duration", 1}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ALREADY_RECORDING);

    auto events = heard.wait_for(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (json{{"type", "status"}, {"text", "recording"}}));
    EXPECT_EQ(events[1], (json{{"type", "status"}, {"text", "recording_done"}}));
    EXPECT_EQ(events[2]["type"], "sample_recorded");
    EXPECT_EQ(events[2]["sample"]["id"], name);
    EXPECT_EQ(events[2]["sample"]["duration_secs"], 1.5);
    fs::path file = samples() / (name + ".wav");
    EXPECT_EQ(events[2]["path"], file.string());
    auto texts = heard.raw_texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], R"({"type":"status","text":"recording"})");
    EXPECT_TRUE(texts[2].starts_with(R"({"type":"sample_recorded","sample":{"id":")")) << texts[2];
    auto read = wav::read_first_channel(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->sample_rate, 48000u);
    ASSERT_EQ(read->samples.size(), 72000u) << "1.5 s at 48 kHz, the rest dropped";
    for (std::size_t i = 0; i < read->samples.size(); i += 997) {
        float mean = (static_cast<float>(i % 100) / 200.0f - 0.25f) / 2.0f;
        EXPECT_EQ(read->samples[i], static_cast<float>(wav::to_pcm16(mean)) / 32768.0f) << i;
    }
    EXPECT_EQ(audio->opened_inputs(), (std::vector<audio_device::Format>{{48000, 2}})) << "the microphone's own format";
    EXPECT_TRUE(audio->inputs_released());
    EXPECT_TRUE(call(voice_record_sample, json{{"duration", 0}})) << "the flag was cleared before the events";
    EXPECT_EQ(heard.wait_for(5).size(), 5u) << "that recording ends too";
}

TEST_F(VoiceProfileCommands, RecordingsThatCannotBeMadeSayWhy) {
    auto too_long = call(voice_record_sample, json{{"duration", 61}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), TOO_LONG);
    EXPECT_TRUE(heard.wait_for(0).empty()) << "nothing is announced";

    struct Case {
        const char* name;
        std::function<void(test::FakeAudio&)> set;
        double duration;
        std::string error;
    };
    const Case cases[] = {
        {"no microphone", [](test::FakeAudio& a) { a.input.reset(); }, 1, NO_MICROPHONE},
        {"unreadable format", [](test::FakeAudio& a) { a.input_failure = "no description"; }, 1, "Audio config error: no description"},
        {"stream refused", [](test::FakeAudio& a) { a.open_failure = "busy"; }, 1, "Failed to build audio stream: busy"},
        {"no buffers within the duration and a half second", [](test::FakeAudio&) {}, 0.2, NOTHING_CAPTURED},
        {"a zero duration captures nothing", [](test::FakeAudio& a) { a.frames.assign(4096, 0.5f); }, 0, NOTHING_CAPTURED},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio->input = audio_device::Format{48000, 2};
        audio->input_failure.clear();
        audio->open_failure.clear();
        audio->frames.clear();
        c.set(*audio);
        auto id = call(voice_record_sample, json{{"duration", c.duration}});
        ASSERT_TRUE(id) << id.error();
        auto events = heard.wait_for(seen + 2);
        ASSERT_EQ(events.size(), seen + 2);
        EXPECT_EQ(events[seen + 1], (json{{"type", "error"}, {"text", c.error}}));
        EXPECT_FALSE(fs::exists(samples() / (id->get<std::string>() + ".wav"))) << "no file";
        seen += 2;
    }
}

TEST_F(VoiceProfileCommands, PlaybackOpensTheFilesOwnFormatAndHandsOverEverySample) {
    std::vector<float> stereo;
    for (int i = 0; i < 4410; ++i) stereo.push_back(static_cast<float>(i) / 8192.0f);
    // A 16-bit stereo 44.1 kHz file made by sox from those samples.
    fs::path raw_file = dir / "stereo.f32";
    {
        std::ofstream out(raw_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 4));
    }
    fs::create_directories(samples());
    ASSERT_EQ(test::run_program({"sox", "-t", "raw", "-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32", raw_file.string(), "-b", "16",
                                 (samples() / "stereo.wav").string()})
                  .status,
              0);
    auto played = call(voice_play_sample, json{{"sampleId", "stereo"}});
    ASSERT_TRUE(played) << played.error();
    auto streams = audio->played();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].format, (audio_device::Format{44100, 2}));
    ASSERT_GE(streams[0].samples.size(), stereo.size());
    for (std::size_t i = 0; i < stereo.size(); ++i) ASSERT_NEAR(streams[0].samples[i], stereo[i], 1.0 / 32768) << i;
    for (std::size_t i = stereo.size(); i < streams[0].samples.size(); ++i) ASSERT_EQ(streams[0].samples[i], 0.0f) << "silence after the end";

    touch(samples() / "note.wav", "a note saved under a sample's name");
    auto text = call(voice_play_sample, json{{"sampleId", "note"}});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Failed to open WAV: no RIFF tag found");
    touch(dir / "data" / "x.wav", "RIFF");
    for (const char* id : {"missing", "../x", ".."}) {
        auto missing = call(voice_play_sample, json{{"sampleId", id}});
        ASSERT_FALSE(missing) << id;
        EXPECT_EQ(missing.error(), SAMPLE_NOT_FOUND);
    }
    audio->output.reset();
    auto no_sink = call(voice_play_sample, json{{"sampleId", "stereo"}});
    ASSERT_FALSE(no_sink);
    EXPECT_EQ(no_sink.error(), audio_device::NO_OUTPUT);
}

}  // namespace
}  // namespace qir::voice_profile
