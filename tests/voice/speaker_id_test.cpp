// Speaker verification with a stand-in extractor (whose embeddings the test chooses): speech
// trimming (beside an independent numpy version, tests/voice/trim_oracle.py), the bars of the
// gates and of adaptation at exactly their values, the outcomes without a voiceprint, a model or
// speech, the voiceprint build skipping what it cannot use, and the status on a manual clock.
#include "voice/speaker_id.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/build_paths.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "voice/macos_speech.hpp"
#include "voice/wav.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace qir::speaker_id {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Embeds whatever it is given as the next vector the test queued (the last one again when the
// queue runs out), or fails as the test says.
class ChosenEmbeddings final : public EmbeddingExtractor {
public:
    explicit ChosenEmbeddings(std::int32_t dim) : m_dim(dim) {}
    std::int32_t dim() const override { return m_dim; }
    Result<std::vector<float>> embed(std::span<const float> samples, std::int32_t rate) override {
        seen_rates.push_back(rate);
        seen_lengths.push_back(samples.size());
        if (!failure.empty()) return fail(failure);
        if (queue.size() > 1) {
            auto next = queue.front();
            queue.erase(queue.begin());
            return next;
        }
        return queue.front();
    }
    std::vector<std::vector<float>> queue{{1.0f, 0.0f}};
    std::string failure;
    std::vector<std::int32_t> seen_rates;
    std::vector<std::size_t> seen_lengths;

private:
    std::int32_t m_dim;
};

std::string bytes_of(std::span<const float> values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}
std::vector<float> floats_in(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}
void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Two seconds at 16 kHz: half a second of silence, a second of noise, half a second of silence.
std::vector<float> spoken_second() {
    std::vector<float> samples(32000, 0.0f);
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> level(-0.5f, 0.5f);
    for (std::size_t i = 8000; i < 24000; ++i) samples[i] = level(noise);
    return samples;
}

// A unit vector whose cosine with [1, 0] is exactly `target` in single precision.
std::vector<float> at_similarity(float target, std::span<const float> base = std::vector<float>{1.0f, 0.0f}) {
    // Along the base and across it: target * base + y * across, with y found on the float grid.
    std::vector<float> across{-base[1], base[0]};
    float y = std::sqrt(1.0f - target * target);
    for (int step = 0; step < 4000; ++step) {
        std::vector<float> v{target * base[0] + y * across[0], target * base[1] + y * across[1]};
        float got = cosine_similarity(v, base);
        if (got == target) return v;
        y = got > target ? std::nextafter(y, 2.0f) : std::nextafter(y, 0.0f);
    }
    ADD_FAILURE() << "no vector at similarity " << target;
    return {1.0f, 0.0f};
}

// Adaptation's candidate, computed here as the arithmetic is described.
std::vector<float> candidate_of(std::span<const float> voiceprint, std::span<const float> live) {
    std::vector<float> c(voiceprint.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < c.size(); ++i) {
        c[i] = 0.92f * voiceprint[i] + 0.08f * live[i];
        sum += c[i] * c[i];
    }
    float norm = std::sqrt(sum);
    for (float& x : c) x /= norm;
    return c;
}

class SpeakerChecks : public ::testing::Test {
protected:
    SpeakerChecks() : app(shell::Paths{dir / "data", dir / "logs"}) {
        state = app.state().manage(std::make_shared<SpeakerIdState>(extractor, std::vector<float>{1.0f, 0.0f}));
        write_bytes(live_audio(), bytes_of(spoken_second()));
    }
    ~SpeakerChecks() override { rt::set_clock(nullptr); }

    fs::path profile() const { return dir / "data" / "voice-profile"; }
    fs::path live_audio() const { return profile() / macos_speech::LIVE_AUDIO_FILE; }
    void set_voiceprint(std::vector<float> v) {
        write_bytes(profile() / VOICEPRINT_FILE, bytes_of(v));
        *state->voiceprint.lock() = std::move(v);
    }
    json continuous() {
        shell::Payload none = json::object();
        auto answer = verify_speaker_continuous(app, shell::Args("verify_speaker_continuous", none));
        return answer ? json::parse(answer->dump()) : json(answer.error());
    }
    json wake_gate() {
        shell::Payload none = json::object();
        auto answer = verify_speaker_now(app, shell::Args("verify_speaker_now", none));
        return answer ? *answer : json(answer.error());
    }
    json status() {
        shell::Payload none = json::object();
        return json::parse(speaker_id_status(app, shell::Args("speaker_id_status", none))->dump());
    }

    test::TempDir dir;
    shell::App app;
    std::shared_ptr<ChosenEmbeddings> extractor = std::make_shared<ChosenEmbeddings>(2);
    std::shared_ptr<SpeakerIdState> state;
};

TEST(SpeechTrimming, SyntheticFramesShowTheWideningAndTheGaps) {
    constexpr std::size_t F = 480;  // 30 ms at 16 kHz
    // Quiet frames 0-2, loud 3, a pause of 5, loud 9, a pause of 6, loud 16, quiet 17-19, and a
    // tail shorter than a frame.
    const std::vector<int> loud{3, 9, 16};
    std::vector<float> samples(20 * F + 100, 0.0f);
    for (int frame : loud)
        for (std::size_t i = 0; i < F; ++i) samples[frame * F + i] = 0.5f;
    auto speech = speech_segments(samples, 16000);
    // Widening marks 2, 4, 8, 10, 15 and 17; the pause of five keeps its middle three (5-7), the
    // pause of six leaves 11-14 out, and leading and trailing silence go.
    std::vector<std::size_t> kept;
    for (std::size_t f = 2; f <= 10; ++f) kept.push_back(f);
    for (std::size_t f = 15; f <= 17; ++f) kept.push_back(f);
    std::vector<float> expected;
    for (std::size_t f : kept) expected.insert(expected.end(), samples.begin() + static_cast<std::ptrdiff_t>(f * F), samples.begin() + static_cast<std::ptrdiff_t>((f + 1) * F));
    EXPECT_EQ(speech, expected);

    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint32_t rate;
        std::size_t kept;
    };
    const Case cases[] = {
        {"fewer than four frames: whole", std::vector<float>(4 * F - 1, 0.3f), 16000, 4 * F - 1},
        {"a rate under 1 kHz: whole", std::vector<float>(10000, 0.3f), 999, 10000},
        {"a constant level: nothing", std::vector<float>(10 * F, 0.3f), 16000, 0},
        {"under 0.0001: nothing", std::vector<float>(10 * F, 0.00005f), 16000, 0},
        {"four frames at 48 kHz", std::vector<float>(4 * 1440, 0.3f), 48000, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(speech_segments(c.samples, c.rate).size(), c.kept) << c.name;
}

TEST(SpeechTrimming, AnEspeakWordInSilenceKeepsWhatNumpyKeeps) {
    test::TempDir dir;
    fs::path wav = dir / "word.wav", raw = dir / "word.f32", kept = dir / "kept.f32";
    ASSERT_EQ(test::run_program({"espeak-ng", "-w", wav.string(), "harbor"}).status, 0);
    ASSERT_EQ(test::run_program({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string(), "pad",
                                 "1", "1"})
                  .status,
              0);
    std::vector<float> samples = floats_in(raw);
    auto speech = speech_segments(samples, 16000);
    auto oracle = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/voice/trim_oracle.py").string(), raw.string(), "16000", kept.string()});
    ASSERT_EQ(oracle.status, 0) << oracle.errors;
    EXPECT_EQ(speech, floats_in(kept));
    EXPECT_LT(speech.size(), samples.size() - 16000 * 2) << "the second of silence on each side goes";
    EXPECT_GT(speech.size(), 0u);
}

TEST(SpeakerArithmetic, CosineSimilarityOfUnusableVectorsIsZero) {
    const std::vector<float> a{1, 2, 3}, b{1, 2}, zero{0, 0, 0}, empty{};
    EXPECT_EQ(cosine_similarity(a, b), 0.0f);
    EXPECT_EQ(cosine_similarity(empty, empty), 0.0f);
    EXPECT_EQ(cosine_similarity(a, zero), 0.0f);
    EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{3, 4}, std::vector<float>{1, 0}), 0.6f);
}

TEST_F(SpeakerChecks, TheGatesAndAdaptationMeetTheirBarsExactly) {
    struct Case {
        const char* name;
        float similarity;
        bool wake, continuous, adapts;
    };
    const Case cases[] = {
        {"0.65 passes both gates and adapts", 0.65f, true, true, true},
        {"just under 0.65 passes only the conversation's gate", std::nextafter(0.65f, 0.0f), false, true, false},
        {"0.58 keeps the conversation going, without adapting", 0.58f, false, true, false},
        {"just under 0.58 ends it", std::nextafter(0.58f, 0.0f), false, false, false},
        {"0.995 still adapts", 0.995f, true, true, true},
        {"0.9951 no longer does", 0.9951f, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool through_wake : {true, false}) {
            set_voiceprint({1.0f, 0.0f});
            fs::remove(profile() / ANCHOR_FILE);
            auto live = at_similarity(c.similarity);
            extractor->queue = {live};
            json answer = through_wake ? wake_gate() : continuous();
            if (through_wake) {
                EXPECT_EQ(answer, c.wake);
            } else {
                EXPECT_EQ(answer["passed"], c.continuous);
                EXPECT_EQ(answer["similarity"].get<double>(), static_cast<double>(c.similarity));
            }
            // The continuous gate adapts from 0.65 up, as the wake gate does on a pass.
            bool adapted = *state->voiceprint.lock() != std::vector<float>{1.0f, 0.0f};
            EXPECT_EQ(adapted, c.adapts) << (through_wake ? "wake" : "continuous");
            if (c.adapts) {
                EXPECT_EQ(floats_in(profile() / VOICEPRINT_FILE), candidate_of(std::vector<float>{1.0f, 0.0f}, live));
                EXPECT_EQ(floats_in(profile() / ANCHOR_FILE), (std::vector<float>{1.0f, 0.0f})) << "a missing anchor is the voiceprint before";
            }
        }
    }
    EXPECT_EQ(extractor->seen_rates.front(), 16000);
    EXPECT_GE(extractor->seen_lengths.front(), LIVE_MIN_SPEECH);
}

TEST_F(SpeakerChecks, AdaptationStopsWhereTheAnchorWouldBeLeftBehind) {
    const std::vector<float> voiceprint{1.0f, 0.0f};
    const auto live = at_similarity(0.9f);
    const auto candidate = candidate_of(voiceprint, live);
    for (auto [anchor_similarity, adapts] : {std::pair{0.55f, true}, std::pair{0.5499f, false}}) {
        SCOPED_TRACE(anchor_similarity);
        set_voiceprint(voiceprint);
        auto anchor = at_similarity(anchor_similarity, candidate);
        ASSERT_EQ(cosine_similarity(candidate, anchor), anchor_similarity);
        write_bytes(profile() / ANCHOR_FILE, bytes_of(anchor));
        test::LogCapture log;
        adapt_voiceprint(app, live, 0.9f);
        EXPECT_EQ(*state->voiceprint.lock(), adapts ? candidate : voiceprint);
        EXPECT_EQ(floats_in(profile() / VOICEPRINT_FILE), adapts ? candidate : voiceprint);
        EXPECT_EQ(floats_in(profile() / ANCHOR_FILE), anchor) << "an anchor of the right length is kept";
        if (!adapts) {
            EXPECT_NE(log.text().find("[speaker] adaptation skipped — voiceprint would drift too far from enrollment (anchor sim 0.550 < 0.55)"),
                      std::string::npos)
                << log.text();
        }
    }
    // A live embedding of another length changes nothing.
    set_voiceprint(voiceprint);
    adapt_voiceprint(app, std::vector<float>{1, 0, 0}, 0.9f);
    EXPECT_EQ(*state->voiceprint.lock(), voiceprint);
}

TEST_F(SpeakerChecks, NoVoiceprintNoModelOrNoSpeechDecideWithoutTheModel) {
    // Nobody enrolled: the gates pass, a spoken confirmation does not.
    state->voiceprint.lock()->reset();
    EXPECT_EQ(wake_gate(), true);
    EXPECT_EQ(continuous(), (json{{"passed", true}, {"similarity", 1.0}}));
    EXPECT_EQ(verify_enrolled_speaker(app), fail(NOT_ENROLLED));
    EXPECT_TRUE(extractor->seen_rates.empty()) << "nothing was embedded";

    set_voiceprint({1.0f, 0.0f});
    // Silence: no decision.
    write_bytes(live_audio(), bytes_of(std::vector<float>(32000, 0.0f)));
    EXPECT_EQ(wake_gate(), false);
    EXPECT_EQ(continuous(), (json{{"passed", true}, {"similarity", -1.0}}));
    // No snapshot at all: the same.
    fs::remove(live_audio());
    EXPECT_EQ(wake_gate(), false);
    EXPECT_EQ(continuous(), (json{{"passed", true}, {"similarity", -1.0}}));
    // Broken snapshots.
    for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{10}}) {
        write_bytes(live_audio(), std::string(size, '\0'));
        EXPECT_EQ(wake_gate(), INVALID_AUDIO) << size;
        EXPECT_EQ(continuous(), INVALID_AUDIO) << size;
    }
    // 16 frames of speech are too few, 17 enough.
    for (auto [frames, decided] : {std::pair{16, false}, std::pair{17, true}}) {
        std::vector<float> samples(32000, 0.0f);
        for (int i = 0; i < frames * 480; ++i) samples[9600 + i] = (i % 2 ? 0.4f : -0.4f);
        // The widening adds a frame on each side, so the loud part is two frames shorter.
        std::fill(samples.begin() + 9600, samples.begin() + 9600 + 480, 0.0f);
        std::fill(samples.begin() + 9600 + (frames - 1) * 480, samples.begin() + 9600 + frames * 480, 0.0f);
        write_bytes(live_audio(), bytes_of(samples));
        extractor->queue = {{1.0f, 0.0f}};
        EXPECT_EQ(continuous()["similarity"], decided ? 1.0 : -1.0) << frames;
    }
    // An enrolled voiceprint without a model fails closed.
    write_bytes(live_audio(), bytes_of(spoken_second()));
    *state->extractor.lock() = nullptr;
    test::LogCapture log;
    EXPECT_EQ(wake_gate(), false);
    EXPECT_EQ(continuous(), (json{{"passed", false}, {"similarity", 0.0}}));
    EXPECT_NE(log.text().find("rejecting (fail-closed)"), std::string::npos);
    EXPECT_EQ(verify_enrolled_speaker(app)->similarity, 0.0f);
    // A model that fails: the check fails with its reason.
    *state->extractor.lock() = extractor;
    extractor->failure = "Embedding extractor is not ready";
    EXPECT_EQ(wake_gate(), "Embedding extraction failed: Embedding extractor is not ready");
}

TEST_F(SpeakerChecks, TheStatusCountsSecondsSinceThePassOnTheProcessClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    EXPECT_EQ(status(), (json{{"enrolled", true}, {"last_verified_secs_ago", nullptr}, {"model_loaded", true}, {"threshold", 0.6499999761581421}}));
    shell::Payload none = json::object();
    EXPECT_EQ(speaker_id_status(app, shell::Args("speaker_id_status", none))->dump(),
              R"({"enrolled":true,"last_verified_secs_ago":null,"model_loaded":true,"threshold":0.6499999761581421})");
    extractor->queue = {at_similarity(0.8f)};
    ASSERT_EQ(wake_gate(), true);
    clock->advance(std::chrono::seconds(90));
    EXPECT_EQ(status()["last_verified_secs_ago"], 90);
}

TEST_F(SpeakerChecks, TheBuildSkipsSamplesItCannotUseAndKeepsTheOldVoiceprintWhenNoneIsLeft) {
    fs::path samples = profile() / "samples";
    fs::create_directories(samples);
    auto speech = spoken_second();
    ASSERT_TRUE(wav::write_mono16(samples / "sample_1.wav", speech, 16000));
    write_bytes(samples / "sample_2.wav", "not a wav at all");
    ASSERT_TRUE(wav::write_mono16(samples / "sample_3.wav", std::vector<float>(32000, 0.0f), 16000));  // silence
    write_bytes(samples / "notes.txt", "ignored");
    extractor->queue = {{3.0f, 4.0f}};
    test::LogCapture log;
    ASSERT_TRUE(create_neural_voiceprint(app));
    EXPECT_EQ(extractor->seen_rates, (std::vector<std::int32_t>{16000})) << "one usable sample";
    EXPECT_EQ(*state->voiceprint.lock(), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(floats_in(profile() / VOICEPRINT_FILE), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(floats_in(profile() / ANCHOR_FILE), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_NE(log.text().find("Failed to read WAV \"" + (samples / "sample_2.wav").string() + "\": Not a valid WAV file"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Skipping \"" + (samples / "sample_3.wav").string() + "\" — under 0.5s of detected speech"), std::string::npos);
    EXPECT_NE(log.text().find("Created neural voiceprint from 1 samples (2 dims)"), std::string::npos);

    fs::remove(samples / "sample_1.wav");
    EXPECT_EQ(create_neural_voiceprint(app), fail(NO_VALID_SAMPLES));
    EXPECT_EQ(*state->voiceprint.lock(), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(floats_in(profile() / VOICEPRINT_FILE), (std::vector<float>{0.6f, 0.8f}));

    *state->extractor.lock() = nullptr;
    EXPECT_EQ(create_neural_voiceprint(app), fail(NO_MODEL));
}

}  // namespace
}  // namespace qir::speaker_id
