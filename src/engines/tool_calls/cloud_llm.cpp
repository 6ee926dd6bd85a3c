#include "engines/tool_calls/cloud_llm.hpp"

#include "core/unicode.hpp"
#include "rt/runtime.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace qir::cloud_llm {
namespace {

// "<<<" and ">>>" become look-alike guillemets, so a text can neither open nor close a fence;
// the source label also loses its quotes and line breaks, since it sits inside the marker.
std::string neutralise(std::string_view text, bool label) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "<<<") == 0) {
            out += "‹‹‹";
            i += 2;
        } else if (text.compare(i, 3, ">>>") == 0) {
            out += "›››";
            i += 2;
        } else if (label && (text[i] == '"' || text[i] == '\n' || text[i] == '\r')) {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string current_month_key() {
    std::time_t now = std::chrono::system_clock::to_time_t(rt::clock().now());
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 16> text{};
    auto length = std::strftime(text.data(), text.size(), "%Y-%m", &local);
    return std::string(text.data(), length);
}

std::string wrap_untrusted(std::string_view source, std::string_view text, std::size_t limit) {
    std::string_view kept = unicode::first_chars(text, limit);
    std::string body = neutralise(kept, false);
    if (kept.size() < text.size()) body += TRUNCATED_SUFFIX;
    return fmt::format(fmt::runtime(UNTRUSTED_OPEN), neutralise(source, true)) + "\n" + std::string(UNTRUSTED_NOTE) + "\n" +
           body + "\n" + std::string(UNTRUSTED_CLOSE);
}

bool current_turn_stopped(std::string_view origin, rt::SteadyTime since) { return chat_turn::current_turn_stopped(origin, since); }

}  // namespace qir::cloud_llm
