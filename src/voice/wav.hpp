#pragma once
// WAV files of the voice profile: the writer of enrollment samples (16-bit mono PCM), the
// reader that plays a sample back (PCM, IEEE float and extensible files, in their own channels
// and rate) and the reader that feeds speaker verification (the first channel only).
#include "core/result.hpp"
#include "voice/audio_device.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qir::wav {

inline constexpr const char* NOT_CREATED = "Failed to create WAV file: {}";

// The largest file a RIFF header can describe (its size field counts 32 bits of what follows
// the first eight bytes): nothing longer is a WAV file.
inline constexpr std::size_t FILE_LIMIT = (std::size_t{1} << 32) + 7;

// The whole file at `path`, a link followed, at most FILE_LIMIT bytes. Fails with the reason
// alone ("No such file or directory (os error 2)", "not a regular file"), for messages that
// name the file themselves.
Result<std::string> read_file(const std::filesystem::path& path);

// One sample as 16-bit PCM: times 32767, clamped to -32768..32767, truncated toward zero (not a
// number: 0).
std::int16_t to_pcm16(float sample);

// A 44-byte RIFF/WAVE header and `samples` as 16-bit mono PCM at `rate`, replacing any file of
// that name (created 0600: the recording is the user's voice). Fails with NOT_CREATED when the
// file cannot be made, else with the write's own text.
Result<void> write_mono16(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t rate);

// For playback: every sample in the file's interleaved order as a float (integer samples read
// as 16-bit values over 32768, wider ones skipped; 32-bit float samples as they are). Fails with
// the reason alone ("no RIFF tag found", "missing fmt chunk", ..., the system's text).
Result<audio_device::Audio> read_for_playback(const std::filesystem::path& path);

// For speaker verification: the first channel of each frame (16-bit over 32768, or 32-bit
// float) and the sample rate in force (16-bit mono at 16 kHz until a "fmt " chunk says
// otherwise). Fails with "Failed to read WAV: {}", "Not a valid WAV file", "No data chunk found
// in WAV", "Unsupported bit depth: {}", or a sentence for a format chunk that cannot be read.
struct FirstChannel {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};
Result<FirstChannel> read_first_channel(const std::filesystem::path& path);

}  // namespace qir::wav
