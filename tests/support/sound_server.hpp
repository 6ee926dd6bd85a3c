#pragma once
// A private PulseAudio server for voice tests: `pulseaudio -n` with its own runtime folder,
// a native socket, a pipe source (48 kHz stereo 32-bit floats, the default source: what is
// written to its FIFO is what the microphone hears) and a null sink. Stopped when it goes.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qir::test {

class SoundServer {
public:
    explicit SoundServer(const std::filesystem::path& folder);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The server answers pactl; false when it did not start.
    bool ready() const { return m_ready; }
    void stop();
    // "PULSE_SERVER=unix:<socket>", for a client's environment.
    std::string client_env() const;
    // Writes 48 kHz stereo float frames into the FIFO at the pace a microphone would; what the
    // server does not take in time is dropped.
    bool play(std::string_view frames);
    // What `pactl list short <what>` prints.
    std::string pactl(const std::string& what) const;

private:
    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace qir::test
