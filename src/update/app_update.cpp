#include "update/app_update.hpp"

#include "core/encoding.hpp"
#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/unicode.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace qir::app_update {
namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::app_update";

constexpr const char* NOT_A_VERSION = "\"{}\" is not a version: {}";
constexpr const char* HOLD_TEXT =
    "A required security update (QIR {} or later) must be installed first. Choose Update now in QIR; "
    "until then approvals and connector tools are paused.";
constexpr const char* BELOW_MINIMUM_LOG = "[updater] running {} is below the required {}: approvals and tools are paused";

// ---- The strict grammar ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<Version> parse() {
        if (m_text.empty()) return fail("empty string, expected a semantic version");
        Version v;
        v.major = TRY(number("major"));
        TRY_VOID(dot("major"));
        v.minor = TRY(number("minor"));
        TRY_VOID(dot("minor"));
        v.patch = TRY(number("patch"));
        if (peek() == '-') {
            ++m_pos;
            v.pre = TRY(identifiers("pre-release", /*numeric_without_leading_zero=*/true));
        }
        if (peek() == '+') {
            ++m_pos;
            v.build = TRY(identifiers("build metadata", /*numeric_without_leading_zero=*/false));
        }
        if (m_pos < m_text.size())
            return fail(fmt::format("unexpected character {} after the {}", encoding::describe_byte(m_text[m_pos]),
                                    v.build.empty() ? (v.pre.empty() ? "patch version number" : "pre-release") : "build metadata"));
        return v;
    }

private:
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

    Result<std::uint64_t> number(const char* part) {
        std::size_t start = m_pos;
        while (m_pos < m_text.size() && is_digit(m_text[m_pos])) ++m_pos;
        if (m_pos == start) {
            if (m_pos == m_text.size()) return fail(fmt::format("unexpected end of input while parsing the {} version number", part));
            return fail(fmt::format("unexpected character {} while parsing the {} version number", encoding::describe_byte(m_text[m_pos]), part));
        }
        auto digits = m_text.substr(start, m_pos - start);
        if (digits.size() > 1 && digits[0] == '0') return fail(fmt::format("invalid leading zero in the {} version number", part));
        std::uint64_t value = 0;
        for (char c : digits) {
            auto d = static_cast<std::uint64_t>(c - '0');
            if (value > (UINT64_MAX - d) / 10) return fail(fmt::format("the {} version number is too large", part));
            value = value * 10 + d;
        }
        return value;
    }

    Result<void> dot(const char* after) {
        if (peek() == '.') {
            ++m_pos;
            return {};
        }
        if (m_pos == m_text.size()) return fail(fmt::format("unexpected end of input after the {} version number", after));
        return fail(fmt::format("unexpected character {} after the {} version number", encoding::describe_byte(m_text[m_pos]), after));
    }

    Result<std::string> identifiers(const char* what, bool numeric_without_leading_zero) {
        std::size_t start = m_pos;
        while (true) {
            std::size_t begin = m_pos;
            while (m_pos < m_text.size() && is_identifier_char(m_text[m_pos])) ++m_pos;
            auto id = m_text.substr(begin, m_pos - begin);
            if (id.empty()) return fail(fmt::format("empty identifier in the {}", what));
            if (numeric_without_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id))
                return fail(fmt::format("invalid leading zero in the {} identifier {}", what, id));
            if (peek() != '.') break;
            ++m_pos;
        }
        return std::string(m_text.substr(start, m_pos - start));
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// ---- Precedence ----

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Numeric identifiers compare by value, however long; equal values with more leading
// zeros (possible in build metadata only) come after, so equal means identical.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    auto va = strip(a), vb = strip(b);
    if (auto c = va.size() <=> vb.size(); c != 0) return c;
    if (auto c = compare_text(va, vb); c != 0) return c;
    return a.size() <=> b.size();
}

// Identifier by identifier: numeric ones by value and below alphanumeric ones, those in
// ASCII order; a list that is a prefix of the other comes first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        auto ea = a.find('.'), eb = b.find('.');
        auto ia = a.substr(0, ea), ib = b.substr(0, eb);
        bool na = all_digits(ia), nb = all_digits(ib);
        std::strong_ordering c = na && nb ? compare_numeric(ia, ib)
                                 : na     ? std::strong_ordering::less
                                 : nb     ? std::strong_ordering::greater
                                          : compare_text(ia, ib);
        if (c != 0) return c;
        bool more_a = ea != std::string_view::npos, more_b = eb != std::string_view::npos;
        if (!more_a || !more_b) return more_a <=> more_b;
        a.remove_prefix(ea + 1);
        b.remove_prefix(eb + 1);
    }
}

std::string os_error() { return std::strerror(errno); }

// The file must be one JSON object; each known member absent, null or a text, and
// given at most once. Anything else makes the whole file unreadable.
std::optional<PolicyState> parse_policy(const std::string& text) {
    bool duplicate = false;
    std::set<std::string> seen;
    auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if ((key == "highest_seen" || key == "min_version") && !seen.insert(key).second) duplicate = true;
        }
        return true;
    };
    auto doc = nlohmann::json::parse(text, note_keys, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object() || duplicate) return std::nullopt;
    PolicyState state;
    for (auto [key, slot] : {std::pair{"highest_seen", &state.highest_seen}, std::pair{"min_version", &state.min_version}}) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    return state;
}

}  // namespace

std::string Version::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) text += "-" + pre;
    if (!build.empty()) text += "+" + build;
    return text;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release is above its own pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.pre.empty())
        if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build metadata has no precedence; it only breaks ties so that ordering agrees with
    // equality. Without it comes first.
    if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
    return compare_identifiers(a.build, b.build);
}

Result<Version> parse_version(std::string_view text) {
    auto rest = unicode::trim_white_space(text);
    while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    auto parsed = Parser(rest).parse();
    if (!parsed) return fail(fmt::format(NOT_A_VERSION, text, parsed.error()));
    return parsed;
}

Version current_version(const shell::App&) {
    static const Version running = [] {
        auto parsed = parse_version(QIR_VERSION);
        if (!parsed) {
            // The build sets this; a build that gets it wrong must not run with no version.
            log::error(TARGET, "[updater] the package version {}", parsed.error());
            std::abort();
        }
        return *parsed;
    }();
    return running;
}

std::optional<std::filesystem::path> policy_path(const shell::App& app) {
    const auto& data = app.paths().data_dir;
    if (data.empty()) return std::nullopt;
    return data / POLICY_FILE;
}

PolicyState read_policy(const std::filesystem::path& path) {
    auto text = file_read::read_own(path);
    if (!text) return {};
    return parse_policy(*text).value_or(PolicyState{});
}

Result<void> save_policy(const PolicyState& state, const std::filesystem::path& path) {
    std::error_code ec;
    auto folder = path.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(ec.message());
    }
    nlohmann::ordered_json doc;
    doc["highest_seen"] = state.highest_seen ? nlohmann::ordered_json(*state.highest_seen) : nlohmann::ordered_json();
    doc["min_version"] = state.min_version ? nlohmann::ordered_json(*state.min_version) : nlohmann::ordered_json();
    std::string bytes = doc.dump(2);

    auto temp = path;
    temp.replace_extension(".json.tmp");
    // Never follow a link planted under the temporary name.
    fd::Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (file.fd < 0) return fail(os_error());
    auto discard = [&](std::string message) {
        std::filesystem::remove(temp, ec);
        return fail(std::move(message));
    };
    if (!fd::write_all(file.fd, bytes)) return discard(os_error());
    if (::fsync(file.fd) != 0) return discard(os_error());
    ::close(file.fd);
    file.fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) return discard(os_error());
    fd::Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

std::optional<Version> required_minimum(const PolicyState& state, const Version& running) {
    if (!state.min_version) return std::nullopt;
    auto minimum = parse_version(*state.min_version);
    if (!minimum || !(running < *minimum)) return std::nullopt;
    return *minimum;
}

nlohmann::json policy_view(const PolicyState& state, const Version& running) {
    return {
        {"current_version", running.to_string()},
        {"min_version", state.min_version ? nlohmann::json(*state.min_version) : nlohmann::json()},
        {"security_required", required_minimum(state, running).has_value()},
    };
}

LockedText UPDATE_HOLD;

std::string hold_text(const Version& minimum) { return fmt::format(HOLD_TEXT, minimum.to_string()); }

void set_update_hold(const std::optional<Version>& minimum) {
    UPDATE_HOLD.set(minimum ? std::optional(hold_text(*minimum)) : std::nullopt);
}

void apply_hold_at_startup(const shell::App& app) {
    auto path = policy_path(app);
    if (!path) return;
    auto policy = read_policy(*path);
    auto running = current_version(app);
    auto minimum = required_minimum(policy, running);
    if (minimum) log::warn(TARGET, BELOW_MINIMUM_LOG, running.to_string(), minimum->to_string());
    set_update_hold(minimum);
}

Result<nlohmann::json> app_update_policy(shell::App& app, const shell::Args&) {
    auto path = policy_path(app);
    auto policy = path ? read_policy(*path) : PolicyState{};
    return policy_view(policy, current_version(app));
}

void UpdaterState::Guard::replace(UpdateHandle update) {
    auto& pending = *m_held;
    std::optional<std::string> bundle;
    if (pending && pending->update.version == update.version && pending->update.signature == update.signature)
        bundle = std::move(pending->bundle);
    pending = PendingUpdate{std::move(update), std::move(bundle)};
}

}  // namespace qir::app_update
