#pragma once
// On-device transcription: the microphone capture buffer and the cached recognizer.
#include "core/locked.hpp"

#include <memory>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::stt {

// The loaded speech recognizer (created on first use).
class Recognizer {
public:
    virtual ~Recognizer() = default;
};

struct Stt {
    bool capturing = false;
    std::vector<float> samples;  // 16 kHz mono
    std::shared_ptr<Recognizer> recognizer;
};
// Registered off, with an empty buffer and no recognizer.
struct SttState : Locked<Stt> {};

// Absent before the start-up step registered it.
std::shared_ptr<SttState> stt_state(shell::App& app);

}  // namespace qir::stt
