#include "desktop/operator.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace qir::operator_ {
namespace {

constexpr const char* EMPTY_URL = "Refusing to open an empty URL";
constexpr const char* NOT_WEB_PAGE = "Refusing to open \"{}\": file and network-share paths are not web pages";
constexpr const char* NOT_ABSOLUTE = "Refusing to open \"{}\": not an absolute URL";
constexpr const char* WRONG_SCHEME = "Refusing to open a {}: URL: only http and https links can be opened";
constexpr const char* NO_HOST = "Refusing to open \"{}\": the URL has no host";
constexpr const char* NOT_PLAIN_HOST = "Refusing to open \"{}\": the host is not a plain domain name";
constexpr const char* CREDENTIALS = "Refusing to open \"{}\": URLs carrying a user name or password are not opened";
constexpr const char* NOT_PLAIN_NAME = "Refusing to open \"{}\": not a plain application name";
constexpr const char* CODE_FILE = "Refusing to open \"{}\": .{} files run code, they are not apps";
constexpr const char* ONE_TAP =
    "Refusing to open \"{}\" with a one-tap launch: shells, script hosts and log-off/shutdown commands only run through the "
    "approval-gated command tools";

constexpr std::string_view DESKTOP_ENTRY_SUFFIX = ".desktop";
constexpr std::size_t MAX_NAME_CHARACTERS = 100;

struct WebApp {
    std::array<std::string_view, 3> names;
    std::string_view address;
};
constexpr std::array<WebApp, 9> WEB_APPS{{
    {{"gmail", "google mail", ""}, "https://mail.google.com/"},
    {{"gcal", "calendar", "google calendar"}, "https://calendar.google.com/"},
    {{"docs", "google docs", ""}, "https://docs.google.com/"},
    {{"drive", "gdrive", "google drive"}, "https://drive.google.com/"},
    {{"sheets", "google sheets", ""}, "https://docs.google.com/spreadsheets/"},
    {{"github", "", ""}, "https://github.com/"},
    {{"google", "", ""}, "https://www.google.com/"},
    {{"youtube", "", ""}, "https://www.youtube.com/"},
    {{"outlook", "", ""}, "https://outlook.live.com/"},
}};

bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto step = unicode::decode_at(text, at);
        if (step.cp && (*step.cp < 32 || (*step.cp >= 127 && *step.cp <= 159))) return true;
        at += step.length;
    }
    return false;
}

bool looks_like_code_file(std::string_view lower) {
    auto extension = file_extension(lower);
    if (!extension) return false;
    if (*extension == "exe") return true;
    return *extension != "com" && std::find(SCRIPT_EXTENSIONS.begin(), SCRIPT_EXTENSIONS.end(), *extension) != SCRIPT_EXTENSIONS.end();
}

// Letters and digits of any script (the Alphabetic property and the number categories),
// blanks and ' ( ) + - . _ only.
bool plain_name_characters(std::string_view text) {
    if (!unicode::valid_utf8(text)) return false;
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp = *unicode::decode_at(text, at).cp;
        at += unicode::decode_at(text, at).length;
        if (cp < 0x80 && std::string_view(" '()+-._").find(static_cast<char>(cp)) != std::string_view::npos) continue;
        auto c = static_cast<UChar32>(cp);
        int8_t type = u_charType(c);
        bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !numeric) return false;
    }
    return true;
}

// The ASCII form of an international host name (UTS 46, non-transitional, as browsers use),
// or none when the name cannot have one.
std::optional<std::string> ascii_host(const std::string& host) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status), uidna_close);
    if (U_FAILURE(status) || !idna) return std::nullopt;
    std::string out(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || length < 0 || length > static_cast<int32_t>(out.size())) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Bytes a browser would escape in a path, query or fragment, and the eight characters that
// a shell or a script would read as its own.
std::string escape_rest(std::string_view rest) {
    constexpr std::string_view SHELL_CHARACTERS = "$';\\`{|}";
    std::string out;
    for (char c : rest) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || SHELL_CHARACTERS.find(c) != std::string_view::npos)
            out += fmt::format("%{:02X}", byte);
        else
            out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> file_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::optional<std::string> web_app_url(std::string_view name) {
    std::string_view t = unicode::trim_white_space(name);
    std::string l = qir::text::ascii_lower(t);
    if (l.starts_with("http://") || l.starts_with("https://")) return std::string(t);
    for (const WebApp& app : WEB_APPS)
        if (std::find(app.names.begin(), app.names.end(), l) != app.names.end() && !l.empty()) return std::string(app.address);
    // A bare domain name; one that begins with a dot is no name at all.
    if (t.find('.') != std::string_view::npos && !t.starts_with(".") && t.find(' ') == std::string_view::npos && t.find('\\') == std::string_view::npos &&
        t.find('/') == std::string_view::npos && !looks_like_code_file(l))
        return "https://" + std::string(t);
    return std::nullopt;
}

Result<std::string> check_open_url(std::string_view address) {
    std::string_view t = unicode::trim_white_space(address);
    std::string shown(unicode::first_chars(t, 80));
    if (t.empty()) return fail(EMPTY_URL);
    if (t.find('\\') != std::string_view::npos || t.starts_with("//") || has_control_character(t)) return fail(fmt::format(NOT_WEB_PAGE, shown));

    std::size_t colon = t.find(':');
    bool scheme_syntax = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(t[0]));
    for (std::size_t i = 0; scheme_syntax && i < colon; ++i) {
        char c = t[i];
        scheme_syntax = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme_syntax) return fail(fmt::format(NOT_ABSOLUTE, shown));
    std::string scheme = qir::text::ascii_lower(t.substr(0, colon));
    if (scheme != "http" && scheme != "https") return fail(fmt::format(WRONG_SCHEME, scheme));

    auto url = url::parse(t, url::Schemes::Fetchable, url::Spaces::Allowed);
    if (!url) return fail(fmt::format(NOT_ABSOLUTE, shown));
    const std::optional<std::string>& host = url->host;
    if (!host || host->empty()) return fail(fmt::format(NO_HOST, shown));
    std::string lower_host = qir::text::ascii_lower(*host);
    // An international name opens in its ASCII form, as a browser would send it.
    if (std::any_of(lower_host.begin(), lower_host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        std::optional<std::string> ascii = ascii_host(lower_host);
        if (!ascii) return fail(fmt::format(NOT_PLAIN_HOST, shown));
        lower_host = qir::text::ascii_lower(*ascii);
    }
    if (!lower_host.starts_with("[")) {
        bool plain = std::all_of(lower_host.begin(), lower_host.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
        if (!plain || lower_host.starts_with("-") || lower_host.starts_with(".")) return fail(fmt::format(NOT_PLAIN_HOST, shown));
    }
    if ((url->user && !url->user->empty()) || url->password) return fail(fmt::format(CREDENTIALS, shown));

    std::string normalised = scheme + "://" + lower_host;
    if (const auto& port = url->port; port && *port != (scheme == "https" ? "443" : "80")) normalised += ":" + *port;
    std::string rest = url->path.value_or("/");
    if (rest.empty()) rest = "/";
    if (url->query) rest += "?" + *url->query;
    if (url->fragment) rest += "#" + *url->fragment;
    return normalised + escape_rest(rest);
}

Result<LaunchTarget> launch_target(std::string_view name) {
    std::string_view t = unicode::trim_white_space(name);
    std::string l = qir::text::ascii_lower(t);
    bool desktop_entry = l.size() > DESKTOP_ENTRY_SUFFIX.size() && l.ends_with(DESKTOP_ENTRY_SUFFIX);
    if (!desktop_entry)
        if (auto address = web_app_url(name)) {
            std::string checked = TRY(check_open_url(*address));
            return LaunchTarget{LaunchTarget::Kind::WebAddress, std::move(checked)};
        }

    std::string shown(unicode::first_chars(name, 60));
    if (t.empty() || unicode::char_count(t) > MAX_NAME_CHARACTERS || t.starts_with("-") || t.starts_with(".") || !plain_name_characters(t))
        return fail(fmt::format(NOT_PLAIN_NAME, shown));
    // Paths are refused above; the last component is the whole name.
    if (auto extension = file_extension(l);
        extension && std::find(SCRIPT_EXTENSIONS.begin(), SCRIPT_EXTENSIONS.end(), *extension) != SCRIPT_EXTENSIONS.end())
        return fail(fmt::format(CODE_FILE, t, *extension));
    std::string command = l.ends_with(".exe") ? l.substr(0, l.size() - 4) : l;
    command = std::string(unicode::trim_white_space(command));
    if (std::find(ONE_TAP_BLOCKED_COMMANDS.begin(), ONE_TAP_BLOCKED_COMMANDS.end(), command) != ONE_TAP_BLOCKED_COMMANDS.end())
        return fail(fmt::format(ONE_TAP, t));
    return LaunchTarget{desktop_entry ? LaunchTarget::Kind::DesktopEntry : LaunchTarget::Kind::ApplicationName, std::string(t)};
}

}  // namespace qir::operator_
