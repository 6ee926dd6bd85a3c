#pragma once
// The local Ollama engine: whether its program is installed and whether its server answers.
#include <chrono>
#include <string>
#include <string_view>

namespace qir::ollama {

// Plain HTTP on the loopback interface; fixed, not configurable.
inline constexpr std::string_view BASE_URL = "http://127.0.0.1:11434";
inline constexpr std::chrono::seconds REACH_LIMIT{2};

// The first of the usual program locations that exists, else the bare name "ollama".
std::string find_binary();
// True when the program is at one of the usual locations, or "which ollama" succeeds.
bool is_installed();
// True when the local server answers GET /api/tags within two seconds, whatever its status.
// Runs on the caller's task.
bool is_running();
// True when any HTTP reply to GET `url` arrives within `limit`.
bool answers(const std::string& url, std::chrono::milliseconds limit);

}  // namespace qir::ollama
