#pragma once
// What the application can tell about itself, area by area, as the document
// "qir.diagnostics/v1": the system, the selected engine, the coding-agent tools, the MCP
// servers, the integrations, the Google Workspace connection, the local Ollama server and
// the recent notable events. The document is meant for bug reports, so every probe reports
// presence and health only and `scrub` masks every member whose key looks like a secret.
//
// The debug bundle and bug report (debug_bundle.hpp) and the acceptance checks
// (acceptance.hpp) reuse the area probes.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::diagnostics {

inline constexpr std::string_view SCHEMA = "qir.diagnostics/v1";
inline constexpr std::string_view REDACTED = "***REDACTED***";
inline constexpr std::size_t MAX_EVENTS = 300;
inline constexpr std::size_t EVENT_DETAIL_MAX_CHARS = 280;
inline constexpr std::size_t CAPTURE_MAX_CHARS = 200;
inline constexpr std::uint16_t OLLAMA_PORT = 11434;
inline constexpr std::chrono::milliseconds OLLAMA_CONNECT_LIMIT{500};
// A probe ("--version" of a coding tool) still running after this long, on the process
// clock, is stopped: these probes run on the thread that delivered an inline command, and a
// hung tool must not hold that thread for good.
inline constexpr std::chrono::milliseconds PROBE_LIMIT{10000};

// One recent notable event, oldest first in the process-wide list.
struct DiagnosticEvent {
    std::string ts;
    std::string kind;
    std::string area;
    std::string summary;
    std::string detail;
};

// What a probe printed and how it ended. `code` is -1 when the program could not be started,
// was ended by a signal, or was stopped at the time limit; `err` then says why.
struct CapturedOutput {
    std::string out;
    int code = -1;
    std::string err;
};

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ" (whole seconds).
std::string utc_timestamp();

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Masks, in place and recursively, the values of members whose key names a secret.
void scrub(nlohmann::json& value);

// Runs `program` with one argument, standard input empty, both outputs captured (decoded
// lossily and trimmed). The child runs in its own process group, which is killed when it is
// still running after `limit` on the process clock.
CapturedOutput run_capture(const std::string& program, const std::string& argument,
                           std::chrono::milliseconds limit = PROBE_LIMIT);

// True when a TCP connection to 127.0.0.1:`port` opens within `limit`; nothing is sent.
bool port_reachable(std::uint16_t port, std::chrono::milliseconds limit);

// How a tool's executable was found, judged from its path (lower-cased).
std::string resolution_method(std::string_view path);

void record_event(DiagnosticEvent event);
// The tool event of a built-in tool call: kind "tool" when it succeeded, else "tool_error".
void record_tool_event(std::string_view tool, bool succeeded, std::string_view text);
// A copy of the recent events, oldest first.
std::vector<DiagnosticEvent> recent_events();

// The area probes; each object carries `area` and `timestamp`, not yet scrubbed.
nlohmann::json system_area(shell::App& app);
nlohmann::json ai_engine_area(shell::App& app);
nlohmann::json cli_area();
nlohmann::json mcp_servers_area(shell::App& app);
nlohmann::json integrations_area(shell::App& app);
nlohmann::json google_workspace_area(shell::App& app);
nlohmann::json ollama_area();

// The whole document, scrubbed.
nlohmann::json build_snapshot(shell::App& app);
// Two-space indentation, members sorted; {"error":"…"} when the value cannot be written.
std::string write_out(const nlohmann::json& value);

// Command bodies (inline).
Result<nlohmann::json> diagnostics_snapshot(shell::App& app, const shell::Args& args);
Result<nlohmann::json> diagnostics_copy_area(shell::App& app, const shell::Args& args);

}  // namespace qir::diagnostics
