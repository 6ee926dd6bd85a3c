#pragma once
// The sound server's default input and output (PulseAudio, or PipeWire's PulseAudio server),
// reached through a module of its own ("libqir_audio.so", beside the executable) that is opened
// on first use: libpulse brings some thirty shared objects, which a process that never records
// or plays must not load. The module also decodes MP3 files (libmpg123). The module and the
// executable are built from one tree, so they share these C++ types; the entry point is a C
// symbol so it can be found with dlsym (as the window modules are, shell/window_module.hpp).
//
// Tests register their own `Devices` in the application state in place of the module's.
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::audio_device {

inline constexpr const char* MODULE_FILE = "libqir_audio.so";
inline constexpr const char* MODULE_ENTRY = "qir_audio_module";
// Raised whenever the types below change, so a stale module beside a new executable is refused.
inline constexpr int MODULE_VERSION = 1;

struct Format {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    bool operator==(const Format&) const = default;
};

// Interleaved 32-bit float frames in their format.
struct Audio {
    Format format;
    std::vector<float> samples;
};

// A stream of float frames on a device, opened paused. Destroying it stops it and releases the
// device; an output stream plays what it was given before it goes.
class Stream {
public:
    virtual ~Stream() = default;
    virtual Result<void> start() = 0;
};

// Called on the sound server's thread with each recorded buffer of interleaved frames.
using OnInput = std::function<void(std::span<const float> frames)>;
// Called on the sound server's thread to fill the next buffer to play, interleaved.
using OnOutput = std::function<void(std::span<float> frames)>;
// A fault the sound server reports while the stream runs.
using OnError = std::function<void(const std::string& message)>;

class Devices {
public:
    virtual ~Devices() = default;
    // The default source or sink in its own sample spec; nothing when the sound server cannot be
    // reached or names none; a failure when its format cannot be read.
    virtual Result<std::optional<Format>> default_input() = 0;
    virtual Result<std::optional<Format>> default_output() = 0;
    // A stream on the default source or sink in `format`; the sound server converts.
    virtual Result<std::unique_ptr<Stream>> open_input(Format format, OnInput on_input, OnError on_error) = 0;
    virtual Result<std::unique_ptr<Stream>> open_output(Format format, OnOutput on_output, OnError on_error) = 0;
    // An MP3 file decoded to float frames in its own rate and channels.
    virtual Result<Audio> decode_mp3(const std::filesystem::path& file) = 0;
};

struct AudioModule {
    int version;
    Devices* (*devices)();
};

// The devices registered in the application state, else the module's (opened once from the
// executable's folder, shell::module_folder); the module's failure when it cannot be opened.
Result<std::shared_ptr<Devices>> devices(shell::App& app);

inline constexpr const char* NO_OUTPUT = "No audio output device found";
inline constexpr const char* OUTPUT_NOT_BUILT = "Failed to build output stream: {}";
inline constexpr const char* OUTPUT_NOT_STARTED = "Failed to start playback: {}";
inline constexpr const char* PLAYBACK_STALLED = "Playback stopped: the audio device stopped taking the audio";
inline constexpr std::chrono::seconds PLAYBACK_GRACE{5};

// Plays `audio` on the default sink in its own format and returns once it has been heard (100 ms
// after the last frame was handed over), or fails with PLAYBACK_STALLED when the sink has not
// taken it all by the audio's own length and PLAYBACK_GRACE on the process clock. `log_target`
// names who logs the stream's faults.
Result<void> play(Devices& devices, const Audio& audio, std::string_view log_target);

}  // namespace qir::audio_device
