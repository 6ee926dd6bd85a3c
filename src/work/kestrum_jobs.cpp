#include "work/kestrum_jobs.hpp"

#include "core/unicode.hpp"

#include <fmt/core.h>

#include <atomic>

namespace qir::kestrum_jobs {
namespace {

// Rust-style debug escaping of one argument, inside double quotes.
std::string quoted_argument(std::string_view arg) {
    std::string out = "\"";
    for (std::size_t at = 0; at < arg.size();) {
        std::size_t begin = at;
        auto cp = unicode::next_code_point(arg, at);
        if (!cp) {
            out += "\\u{fffd}";
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (*cp < 0x20 || *cp == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
                else
                    out.append(arg.substr(begin, at - begin));
        }
    }
    out.push_back('"');
    return out;
}

bool holds_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto cp = unicode::next_code_point(text, at);
        if (cp && unicode::is_white_space(*cp)) return true;
    }
    return false;
}

}  // namespace

JobRegistryGuard lock_job_registry() {
    // Never destroyed, as the child groups: runners may still report while the process exits.
    static auto* jobs = new Locked<KestrumJobRegistry>;
    return jobs->lock();
}

std::uint64_t next_job_sequence() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string display_command_line(const std::vector<std::string>& args) {
    std::string text = "kestrum";
    for (const auto& arg : args) {
        text.push_back(' ');
        text += arg.empty() || holds_white_space(arg) ? quoted_argument(arg) : arg;
    }
    return text;
}

}  // namespace qir::kestrum_jobs
