#pragma once
// The local Ollama engine: whether its program is installed and whether its server answers.
#include "core/result.hpp"

#include <chrono>
#include <stop_token>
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

inline constexpr std::chrono::seconds GENERATE_LIMIT{180};
// One completion: POST /api/generate {"model", "prompt", "stream": false}; the "response" text
// trimmed ("" when absent). The status is not looked at: a reply without "done" fails to parse.
// Fails with "Ollama request failed: {}" or "Failed to parse Ollama response: {}".
Result<std::string> generate(const std::string& model, const std::string& prompt, std::stop_token stop = {});
// The same against the server at `base_url`.
Result<std::string> generate_at(const std::string& base_url, const std::string& model, const std::string& prompt,
                                std::stop_token stop = {});
// Reads a generation reply body: {"done": bool, "response": text or null, ...}; the response text.
Result<std::string> read_generate_response(std::string_view body);

}  // namespace qir::ollama
