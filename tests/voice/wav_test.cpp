// The voice profile's WAV files: the writer (checked by sox's own reading of the file), the
// playback reader's reasons, and the first-channel reader of speaker verification.
#include "voice/wav.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qir::wav {
namespace {

namespace fs = std::filesystem;

void put16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v & 0xffff));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = std::nullopt) {
    std::string out = id;
    put32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
    return out + body;
}
// A "fmt " body: tag, channels, rate, byte rate, block align, bits (and any extra bytes).
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::string extra = "",
                     std::optional<std::uint16_t> align = std::nullopt, std::optional<std::uint32_t> byte_rate = std::nullopt) {
    std::uint16_t block = align.value_or(static_cast<std::uint16_t>(channels * bits / 8));
    std::string b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, byte_rate.value_or(rate * block));
    put16(b, block);
    put16(b, bits);
    return b + extra;
}
std::string riff(const std::string& chunks) {
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(4 + chunks.size()));
    return out + "WAVE" + chunks;
}
std::string pcm16(std::initializer_list<std::int16_t> samples) {
    std::string b;
    for (auto s : samples) put16(b, static_cast<std::uint16_t>(s));
    return b;
}
std::string floats(std::initializer_list<float> samples) {
    std::string b;
    for (float s : samples) {
        std::uint32_t w;
        std::memcpy(&w, &s, 4);
        put32(b, w);
    }
    return b;
}
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(Wav, SamplesBecome16BitValuesClampedAndTruncated) {
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {{1.5f, 32767}, {-1.5f, -32768}, {0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767}, {-1.0f, -32767}, {0.0f, 0}, {std::nanf(""), 0}};
    for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

TEST(Wav, TheWriterMakesA16BitMonoFileThatSoxReads) {
    test::TempDir dir;
    fs::path file = dir / "sample.wav";
    std::vector<float> samples(48000, 0.25f);
    ASSERT_TRUE(write_mono16(file, samples, 48000));
    EXPECT_EQ(fs::file_size(file), 44u + 96000u);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (auto [option, expected] : std::initializer_list<std::pair<const char*, const char*>>{
             {"-r", "48000"}, {"-c", "1"}, {"-b", "16"}, {"-s", "48000"}, {"-e", "Signed Integer PCM"}}) {
        auto shown = test::run_program({"soxi", option, file.string()});
        EXPECT_EQ(shown.output, std::string(expected) + "\n") << option << shown.errors;
    }
    auto missing = write_mono16(dir / "no-such-folder" / "x.wav", samples, 48000);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to create WAV file: No such file or directory")) << missing.error();
}

TEST(Wav, PlaybackReadsEachFormatAndRefusesWithTheReadersReasons) {
    test::TempDir dir;
    const std::string pcm_mono = riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm16({16384, -32768})));
    const std::string with_list = riff(chunk("LIST", "abcd") + chunk("fmt ", fmt_body(1, 2, 44100, 16)) + chunk("data", pcm16({1, 2, 3, 4})));
    const std::string ieee = riff(chunk("fmt ", fmt_body(3, 1, 22050, 32)) + chunk("data", floats({0.25f, -2.0f})));
    std::string extensible_extra;
    put16(extensible_extra, 22);
    put16(extensible_extra, 32);
    put32(extensible_extra, 3);
    extensible_extra += std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    const std::string extensible = riff(chunk("fmt ", fmt_body(0xfffe, 1, 8000, 32, extensible_extra)) + chunk("data", floats({0.5f})));
    const std::string wide = riff(chunk("fmt ", fmt_body(1, 1, 8000, 24)) + chunk("data", std::string(6, '\x01')));
    const std::string eight = riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk("data", std::string("\x80\xff\x00\x00", 4)));
    struct Case {
        const char* name;
        std::string bytes;
        std::string failure;  // empty: read
        audio_device::Format format{};
        std::vector<float> samples{};
    };
    const Case cases[] = {
        {"pcm", pcm_mono, "", {16000, 1}, {0.5f, -1.0f}},
        {"other chunks skipped", with_list, "", {44100, 2}, {1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f, 4 / 32768.0f}},
        {"ieee float as it is", ieee, "", {22050, 1}, {0.25f, -2.0f}},
        {"extensible float", extensible, "", {8000, 1}, {0.5f}},
        {"24-bit samples skipped", wide, "", {8000, 1}, {}},
        {"8-bit read as 16-bit values", eight, "", {8000, 1}, {0.0f, 127 / 32768.0f, -128 / 32768.0f, -128 / 32768.0f}},
        {"text", "just a note, not audio at all", "no RIFF tag found"},
        {"no wave", std::string("RIFF\x04\x00\x00\x00WAVX", 12), "no WAVE tag found"},
        {"data first", riff(chunk("data", pcm16({1})) + chunk("fmt ", fmt_body(1, 1, 8000, 16))), "missing fmt chunk"},
        {"fmt too small", riff(chunk("fmt ", std::string(14, '\0')) + chunk("data", "")), "invalid fmt chunk size"},
        {"zero channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 16, "", 2, 16000)) + chunk("data", "")), "file contains zero channels"},
        {"inconsistent", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16, "", 2, 1234)) + chunk("data", "")), "inconsistent fmt chunk"},
        {"bits over the container", riff(chunk("fmt ", fmt_body(1, 1, 8000, 32, "", 2, 16000)) + chunk("data", "")), "sample bits exceeds size of sample"},
        {"pcm chunk of 20", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16, "abcd")) + chunk("data", "")), "unexpected fmt chunk size"},
        {"float of 16 bits", riff(chunk("fmt ", fmt_body(3, 1, 8000, 16)) + chunk("data", "")), "bits per sample is not 32"},
        {"adpcm", riff(chunk("fmt ", fmt_body(2, 1, 8000, 16)) + chunk("data", "")), "The wave format of the file is not supported."},
        {"odd data", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("data", "abc")), "data chunk length is not a multiple of sample size"},
        {"half a frame", riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", pcm16({1}))), "invalid data chunk length"},
        {"cut short", std::string("RIFF\x10\x00", 6), "Failed to read enough bytes."},
        {"no data chunk", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16))), "Failed to read enough bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir / "case.wav";
        write(file, c.bytes);
        auto audio = read_for_playback(file);
        if (!c.failure.empty()) {
            ASSERT_FALSE(audio);
            EXPECT_EQ(audio.error(), c.failure);
            continue;
        }
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_EQ(audio->format, c.format);
        EXPECT_EQ(audio->samples, c.samples);
    }
    auto missing = read_for_playback(dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Wav, TheSpeakerReaderTakesTheFirstChannelAndRefusesWhatItCannotRead) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string failure;
        std::uint32_t rate = 0;
        std::vector<float> samples{};
    };
    const Case cases[] = {
        {"16-bit stereo: the left channel", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + chunk("data", pcm16({16384, 1, -16384, 2}))), "", 44100,
         {0.5f, -0.5f}},
        {"32-bit float", riff(chunk("fmt ", fmt_body(3, 1, 8000, 32)) + chunk("data", floats({0.75f, -0.25f}))), "", 8000, {0.75f, -0.25f}},
        {"data before fmt: 16-bit mono at 16 kHz", riff(chunk("data", pcm16({8192, 4096})) + chunk("fmt ", fmt_body(1, 2, 8000, 32))), "", 16000,
         {0.25f, 0.125f}},
        {"a short fmt chunk is skipped", riff(chunk("fmt ", "abcdef") + chunk("data", pcm16({-32768}))), "", 16000, {-1.0f}},
        {"odd chunks are padded", riff(chunk("junk", "abc") + std::string(1, '\0') + chunk("data", pcm16({16384}))), "", 16000, {0.5f}},
        {"a data size past the end is cut to whole frames",
         riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", pcm16({100, 200, 300}), 1000)), "", 8000, {100 / 32768.0f}},
        {"8-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk("data", "ab")), "Unsupported bit depth: 8"},
        {"24-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 24)) + chunk("data", "abc")), "Unsupported bit depth: 24"},
        {"eleven bytes", "RIFF1234WAV", "Not a valid WAV file"},
        {"not riff", std::string("RIFX\x04\x00\x00\x00WAVEdata", 16), "Not a valid WAV file"},
        {"no data chunk", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16))), "No data chunk found in WAV"},
        {"a chunk header cut short", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + "dat"), "No data chunk found in WAV"},
        {"fmt past the end", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16), 40)), "The WAV file's format chunk is cut short"},
        {"zero channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 16, "", 2, 16000)) + chunk("data", pcm16({1}))), "The WAV file declares no channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir / "case.wav";
        write(file, c.bytes);
        auto read = read_first_channel(file);
        if (!c.failure.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.failure);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->sample_rate, c.rate);
        EXPECT_EQ(read->samples, c.samples);
    }
    auto missing = read_first_channel(dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read WAV: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qir::wav
