// The speech library's processing of captured buffers, fed synthetic audio: the ring and its
// snapshot, the silence and loudness watches, and the dropping of replaced tasks' results.
#include "tap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace qir::speech {
namespace {

struct Recorded {
    std::vector<std::string> errors;
    std::vector<std::pair<std::string, std::string>> snapshots;
    std::size_t converted = 0;
};

TapOutputs outputs(Recorded& r) {
    return TapOutputs{
        .error = [&r](const std::string& text) { r.errors.push_back(text); },
        .log = nullptr,
        .converted = [&r](std::vector<float> samples) { r.converted += samples.size(); },
        .write_snapshot = [&r](std::string path, std::string bytes) { r.snapshots.emplace_back(std::move(path), std::move(bytes)); },
    };
}

// 16 kHz mono samples numbered from `first`, so their order can be read back.
std::vector<float> numbered(std::size_t count, std::size_t first) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(first + i) / 1'000'000.0f;
    return samples;
}

// Feeds `seconds` of numbered 16 kHz mono audio in 1,024-frame buffers.
void feed_numbered(Tap& tap, std::size_t seconds) {
    std::size_t total = seconds * TARGET_RATE;
    for (std::size_t at = 0; at < total; at += 1024) {
        auto buffer = numbered(std::min<std::size_t>(1024, total - at), at);
        tap.process(buffer);
    }
}

float sample_at(const std::string& bytes, std::size_t index) {
    float value;
    std::memcpy(&value, bytes.data() + index * 4, 4);
    return value;
}

TEST(SpeechTap, TheSnapshotHoldsTheLastFiveSecondsOldestFirst) {
    struct Case {
        std::size_t seconds;
        std::size_t bytes;
        std::size_t first_sample;  // the number of the oldest sample kept
    };
    const Case cases[] = {{3, 192'000, 0}, {10, 320'000, 80'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        Recorded recorded;
        Tap tap(outputs(recorded));
        tap.set_snapshot_path("/snapshot");
        tap.begin(TARGET_RATE, 1);
        feed_numbered(tap, c.seconds);
        auto snapshot = tap.snapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->first, "/snapshot");
        ASSERT_EQ(snapshot->second.size(), c.bytes);
        EXPECT_FLOAT_EQ(sample_at(snapshot->second, 0), static_cast<float>(c.first_sample) / 1'000'000.0f);
        std::size_t last = c.bytes / 4 - 1;
        EXPECT_FLOAT_EQ(sample_at(snapshot->second, last), static_cast<float>(c.seconds * TARGET_RATE - 1) / 1'000'000.0f);
    }
}

TEST(SpeechTap, FortyEightKilohertzStereoBecomesSixteenKilohertzMono) {
    Recorded recorded;
    Tap tap(outputs(recorded));
    tap.begin(48000, 2);
    // 3 s of a 440 Hz tone, the left channel only: mono is half its amplitude.
    std::vector<float> buffer(1024 * 2);
    std::size_t frame = 0;
    const std::size_t buffers = 3 * 48000 / 1024 + 1;
    for (std::size_t b = 0; b < buffers; ++b) {
        for (std::size_t f = 0; f < 1024; ++f, ++frame) {
            buffer[f * 2] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(frame) / 48000.0));
            buffer[f * 2 + 1] = 0;
        }
        tap.process(buffer);
    }
    // The converter holds back a few samples of its filter; the rest came out at a third.
    EXPECT_NEAR(static_cast<double>(tap.ring_count()), static_cast<double>(buffers * 1024) / 3.0, 200.0);
    auto snapshot = tap.snapshot();
    EXPECT_FALSE(snapshot) << "no snapshot path was set";
    tap.set_snapshot_path("/s");
    snapshot = tap.snapshot();
    ASSERT_TRUE(snapshot);
    float peak = 0;
    for (std::size_t i = 1000; i < snapshot->second.size() / 4; ++i) peak = std::max(peak, std::fabs(sample_at(snapshot->second, i)));
    EXPECT_NEAR(peak, 0.4f, 0.03f);
}

TEST(SpeechTap, ABufferOfMoreThanFiveSecondsReplacesTheRing) {
    Recorded recorded;
    Tap tap(outputs(recorded));
    tap.set_snapshot_path("/s");
    tap.begin(TARGET_RATE, 1);
    tap.process(numbered(1000, 0));
    tap.process(numbered(100'000, 5'000'000));
    auto snapshot = tap.snapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->second.size(), RING_SAMPLES * 4);
    EXPECT_FLOAT_EQ(sample_at(snapshot->second, 0), static_cast<float>(5'000'000 + 20'000) / 1'000'000.0f);
}

TEST(SpeechTap, NothingIsKeptOrWrittenAfterAStop) {
    Recorded recorded;
    Tap tap(outputs(recorded));
    tap.set_snapshot_path("/s");
    tap.begin(TARGET_RATE, 1);
    for (int i = 0; i < 25; ++i) tap.process(numbered(1024, 0));
    EXPECT_EQ(recorded.snapshots.size(), 1u) << "every 25th converted buffer is written";
    tap.end();
    EXPECT_EQ(tap.ring_count(), 0u);
    EXPECT_FALSE(tap.snapshot()) << "an empty ring writes nothing";
    std::size_t converted = recorded.converted;
    for (int i = 0; i < 50; ++i) tap.process(numbered(1024, 0));
    EXPECT_EQ(recorded.snapshots.size(), 1u);
    EXPECT_EQ(recorded.converted, converted);
    EXPECT_EQ(tap.ring_count(), 0u);
}

TEST(SpeechTap, TheSilenceAndLoudnessWatches) {
    const float silent = 0.0f, quiet = 0.01f, loud = 0.5f;
    struct Step {
        float peak;
        int buffers;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> errors;
    };
    std::vector<Step> alternating;
    for (int i = 0; i < 400; ++i) alternating.push_back({i % 2 ? quiet : loud, 1});
    const Case cases[] = {
        {"100 silent buffers", {{silent, 100}}, {}},
        {"the 101st silent buffer", {{silent, 101}}, {NO_AUDIO_MESSAGE}},
        {"silence goes on: said once", {{silent, 400}}, {NO_AUDIO_MESSAGE}},
        {"a sound re-arms it", {{silent, 101}, {quiet, 1}, {silent, 101}}, {NO_AUDIO_MESSAGE, NO_AUDIO_MESSAGE}},
        {"150 loud buffers", {{loud, 150}}, {}},
        {"the 151st loud buffer", {{loud, 151}}, {NOT_TRANSCRIBING_MESSAGE}},
        {"loud goes on: said once", {{loud, 400}}, {NOT_TRANSCRIBING_MESSAGE}},
        {"a quiet buffer takes two back", {{loud, 150}, {quiet, 1}, {loud, 2}}, {}},
        {"alternating loud and quiet never reaches it", alternating, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        Tap tap(outputs(recorded));
        tap.begin(TARGET_RATE, 1);
        for (const Step& step : c.steps)
            for (int i = 0; i < step.buffers; ++i) tap.process(std::vector<float>(1024, step.peak));
        EXPECT_EQ(recorded.errors, c.errors);
    }
}

TEST(SpeechTap, ATranscriptReArmsTheLoudnessWatch) {
    Recorded recorded;
    Tap tap(outputs(recorded));
    std::vector<std::string> delivered;
    Transcripts transcripts(tap, [&](const std::string& text, bool) { delivered.push_back(text); });
    tap.begin(TARGET_RATE, 1);
    std::int64_t task = transcripts.start_task();
    for (int i = 0; i < 151; ++i) tap.process(std::vector<float>(1024, 0.5f));
    ASSERT_EQ(recorded.errors.size(), 1u);
    transcripts.deliver(task, "hello", false);
    for (int i = 0; i < 150; ++i) tap.process(std::vector<float>(1024, 0.5f));
    EXPECT_EQ(recorded.errors.size(), 1u) << "counting starts again from zero";
    tap.process(std::vector<float>(1024, 0.5f));
    EXPECT_EQ(recorded.errors.size(), 2u);
}

TEST(SpeechTap, ResultsOfAReplacedTaskAndEmptyTextsAreDropped) {
    Recorded recorded;
    Tap tap(outputs(recorded));
    std::vector<std::pair<std::string, bool>> delivered;
    Transcripts transcripts(tap, [&](const std::string& text, bool final) { delivered.emplace_back(text, final); });
    std::int64_t first = transcripts.start_task();
    transcripts.deliver(first, "turn on", false);
    std::int64_t second = transcripts.start_task();
    transcripts.deliver(first, "turn on the lights", true);
    transcripts.deliver(second, "", false);
    transcripts.deliver(second, "hello", true);
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, bool>>{{"turn on", false}, {"hello", true}}));
}

}  // namespace
}  // namespace qir::speech
