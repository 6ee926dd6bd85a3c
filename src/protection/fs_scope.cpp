#include "protection/fs_scope.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "shell/app.hpp"
#include "storage/workspace_list.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::fs_scope {
namespace {

constexpr const char* SETTINGS_FILE = "settings.json";
// Symbolic links followed while resolving one path before it counts as a loop (Linux's own limit).
constexpr int MAX_LINK_HOPS = 40;
constexpr std::size_t MAX_BARE_PATH_BYTES = 4096;

// ---- Unicode ----

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (auto cp = unicode::next_code_point(s, i); cp && unicode::is_white_space(*cp)) return true;
    return false;
}

bool is_blank(std::string_view s) { return unicode::trim_white_space(s).empty(); }

// ---- ASCII helpers ----

// Only ASCII letters change (text::ascii_lower). For tests against ASCII words this equals
// full Unicode lower casing: no other character lower-cases to these words' letters (the
// Kelvin sign, which becomes "k", cannot occur in any of them).
using qir::text::ascii_lower;

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_control_character(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// ---- path texts ----

std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string parent_of(std::string_view real) {
    std::size_t slash = real.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(real.substr(0, slash));
}

// Whether the key lies in (or is) the root's key, by whole components.
bool key_within(std::string_view key, std::string_view root_key) {
    if (root_key.empty()) return false;
    if (key == root_key) return true;
    return key.size() > root_key.size() && key.starts_with(root_key) && key[root_key.size()] == '/';
}

bool is_broad(const ParsedPath& parsed) {
    if (parsed.components.empty()) return true;
    if (parsed.components.size() != 1) return false;
    std::string lower = ascii_lower(parsed.components.front());
    return lower == "home" || lower == "users" || lower == "documents and settings";
}

// Byte for byte: names on these file systems are case-sensitive.
bool component_prefix(const ParsedPath& root, const ParsedPath& path) {
    if (root.components.size() > path.components.size()) return false;
    return std::equal(root.components.begin(), root.components.end(), path.components.begin());
}

// ---- the disk ----

std::optional<std::string> real_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Where a path really leads: the longest prefix that exists with every symbolic link in it
// followed, and the names after it that do not exist (yet). A link whose target is missing is
// followed too, so a file created through it is judged where it would really land.
struct Resolution {
    std::string real;                  // absolute, no links
    std::vector<std::string> missing;  // in path order
};

std::optional<Resolution> resolve_links(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string current = "/";
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
        current = cwd;
    }
    std::deque<std::string> pending;
    for (std::string_view part : split_components(path)) pending.emplace_back(part);
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            current = parent_of(current);
            continue;
        }
        std::string next = join_path(current, name);
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            Resolution out{std::move(current), {std::move(name)}};
            out.missing.insert(out.missing.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
            return out;
        }
        if (!S_ISLNK(st.st_mode)) {
            current = std::move(next);
            continue;
        }
        if (++hops > MAX_LINK_HOPS) return std::nullopt;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(length));
        if (target.front() == '/') current = "/";
        auto parts = split_components(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
    }
    return Resolution{std::move(current), {}};
}

std::string joined(const Resolution& resolution) {
    std::string out = resolution.real;
    for (const std::string& name : resolution.missing) out = join_path(out, name);
    return unicode::lossy_utf8(out);
}

// "/" and the components joined by "/": a "file:" URL becomes a plain path.
std::string plain_path(const ParsedPath& parsed) {
    std::string plain = "/";
    for (std::size_t i = 0; i < parsed.components.size(); ++i) {
        if (i > 0) plain += '/';
        plain += parsed.components[i];
    }
    return plain;
}

bool holds_parent_step(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name == ".."; });
}

// "PROGRA~1": a short-name alias, which may name an existing folder under another name.
bool is_short_name(std::string_view name) {
    std::size_t tilde = name.find('~');
    return tilde != std::string_view::npos && tilde + 1 < name.size() && is_ascii_digit(name[tilde + 1]);
}

// ---- the path-argument walk ----

constexpr std::array<std::string_view, 15> AMBIGUOUS_KEYS{"to",   "uri",   "src",    "dst",    "from",   "root",    "uris",   "dest",
                                                         "input", "roots", "output", "source", "target", "sources", "targets"};
constexpr std::array<std::string_view, 4> PATH_KEYS{"cwd", "filename", "filenames", "destination"};
// Tested in this order; any match suffices.
constexpr std::array<std::string_view, 11> PATH_KEY_ENDINGS{"path", "paths",   "dir",     "dirs", "directory", "directories",
                                                            "folder", "folders", "file", "files", "location"};

enum class KeyClass { Ambiguous, Path, Other };

KeyClass classify_key(std::string_view name) {
    std::string lower = ascii_lower(name);
    if (std::find(AMBIGUOUS_KEYS.begin(), AMBIGUOUS_KEYS.end(), lower) != AMBIGUOUS_KEYS.end()) return KeyClass::Ambiguous;
    if (std::find(PATH_KEYS.begin(), PATH_KEYS.end(), lower) != PATH_KEYS.end()) return KeyClass::Path;
    for (std::string_view ending : PATH_KEY_ENDINGS)
        if (std::string_view(lower).ends_with(ending)) return KeyClass::Path;
    return KeyClass::Other;
}

// Home-relative, UNC, "file:" and drive-letter forms: paths whatever the member is called.
bool has_lenient_form(std::string_view t) {
    if (t == "~" || t.starts_with("~/") || t.starts_with("~\\") || t.starts_with("\\\\")) return true;
    if (starts_with_ascii_nocase(t, "file:")) return true;
    return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

bool is_collected(std::string_view text, bool path_valued, bool strict) {
    std::string_view t = unicode::trim_white_space(text);
    if (!strict) return has_lenient_form(t);
    if (path_valued) return true;
    bool bare_absolute = t.find('\n') == std::string_view::npos && t.size() >= 2 && t.size() <= MAX_BARE_PATH_BYTES &&
                         (t[0] == '/' || t[0] == '\\') && t[1] != '*' && t[1] != '/';
    return bare_absolute || has_lenient_form(t);
}

// A file name with an extension (report.pdf, data.tar.gz), not a number (3.14) or a sentence.
bool looks_like_file_name(std::string_view t) {
    if (has_white_space(t)) return false;
    std::size_t dot = t.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view extension = t.substr(dot + 1);
    if (extension.empty() || extension.size() > 8) return false;
    bool letter = false;
    for (char c : extension) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
        letter = letter || is_ascii_letter(c);
    }
    return letter;
}

bool ambiguous_text_is_path(std::string_view text) {
    std::string_view t = unicode::trim_white_space(text);
    if (t.find("://") != std::string_view::npos || t.find('@') != std::string_view::npos) return false;
    if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) return true;
    if (!t.empty() && (t.front() == '.' || t.front() == '~')) return true;
    return looks_like_file_name(t);
}

// How a value is judged: by its member's class, or (path-valued) inherited through arrays.
enum class Judge { Other, Path, Ambiguous };

Judge judge_for(std::string_view name) {
    switch (classify_key(name)) {
        case KeyClass::Ambiguous: return Judge::Ambiguous;
        case KeyClass::Path: return Judge::Path;
        case KeyClass::Other: break;
    }
    return Judge::Other;
}

// Depth first, in walk order, on a stack of its own: the arguments come from a model, and
// nesting deep enough to exhaust a thread's stack must not end the process.
void walk(const nlohmann::json& arguments, bool strict, std::vector<std::string>& out) {
    std::vector<std::pair<const nlohmann::json*, Judge>> pending{{&arguments, Judge::Other}};
    auto push_elements = [&](const nlohmann::json& array, Judge judge) {
        for (auto it = array.rbegin(); it != array.rend(); ++it) pending.emplace_back(&*it, judge);
    };
    while (!pending.empty()) {
        auto [value, judge] = pending.back();
        pending.pop_back();
        if (judge == Judge::Ambiguous) {
            // Arrays are judged element by element; in lenient mode, or for anything but a
            // string, the value is walked as not path-valued.
            if (value->is_array()) {
                push_elements(*value, Judge::Ambiguous);
                continue;
            }
            if (strict && value->is_string()) {
                const std::string& text = value->get_ref<const std::string&>();
                if (is_collected(text, ambiguous_text_is_path(text), strict)) out.push_back(text);
                continue;
            }
            judge = Judge::Other;
        }
        if (value->is_string()) {
            const std::string& text = value->get_ref<const std::string&>();
            if (is_collected(text, judge == Judge::Path, strict)) out.push_back(text);
        } else if (value->is_array()) {
            push_elements(*value, judge);
        } else if (value->is_object()) {
            // Members in byte order of their names (the object's own order), first on top.
            std::vector<std::pair<const nlohmann::json*, Judge>> members;
            for (const auto& [name, member] : value->items()) members.emplace_back(&member, judge_for(name));
            pending.insert(pending.end(), members.rbegin(), members.rend());
        }
    }
}

// ---- the store ----

std::optional<nlohmann::json> stored_granted_roots(shell::App& app) {
    auto store = app.stores().open(SETTINGS_FILE);
    if (!store) return std::nullopt;
    auto value = (*store)->get(std::string(GRANTED_ROOTS_KEY));
    if (!value || !value->is_array()) return std::nullopt;
    return value;
}

}  // namespace

// ---- the allowed roots ----

std::vector<std::string> granted_file_roots(shell::App& app) {
    std::vector<std::string> roots;
    auto stored = stored_granted_roots(app);
    if (!stored) return roots;
    for (const auto& entry : *stored) {
        if (!entry.is_string()) continue;
        std::string_view trimmed = unicode::trim_white_space(entry.get_ref<const std::string&>());
        if (!trimmed.empty()) roots.emplace_back(trimmed);
    }
    return roots;
}

std::vector<std::string> allowed_roots(shell::App& app) {
    std::vector<std::string> roots{workspace_list::workspace_root(app)};
    if (auto stored = stored_granted_roots(app))
        for (const auto& entry : *stored)
            if (entry.is_string() && !is_blank(entry.get_ref<const std::string&>())) roots.push_back(entry.get<std::string>());
    return roots;
}

std::vector<std::string> normalize_root_list(std::vector<std::string> roots) {
    std::vector<std::string> out;
    out.reserve(roots.size());
    for (const std::string& root : roots)
        if (std::string_view trimmed = unicode::trim_white_space(root); !trimmed.empty()) out.emplace_back(trimmed);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<void> store_granted_roots(shell::App& app, const std::vector<std::string>& roots) {
    auto store = app.stores().open(SETTINGS_FILE);
    if (!store) return fail(store.error());
    return (*store)->set_and_save(std::string(GRANTED_ROOTS_KEY), nlohmann::json(normalize_root_list(roots)));
}

// ---- path texts ----

std::string normalize_lexically(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> out;
    for (std::string_view part : split_components(path)) {
        if (part == ".." && !out.empty() && out.back() != "..") {
            out.pop_back();
            continue;
        }
        out.push_back(part);
    }
    std::string text = rooted ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) text += '/';
        text.append(out[i]);
    }
    return text;
}

std::string folder_key(std::string_view path) {
    std::string key = unicode::lossy_utf8(normalize_lexically(path));
    std::replace(key.begin(), key.end(), '\\', '/');
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

std::optional<std::string> containing_root(const std::vector<std::string>& folders, std::string_view path) {
    const std::string key = folder_key(path);
    for (const std::string& folder : folders)
        if (key_within(key, folder_key(folder))) return folder;
    return std::nullopt;
}

std::expected<ParsedPath, ParseFailure> parse_path(std::string_view input) {
    using Failed = std::unexpected<ParseFailure>;
    std::string_view trimmed = unicode::trim_white_space(input);
    if (trimmed.empty() || has_control_character(trimmed)) return Failed(ParseFailure::Invalid);
    std::string text(trimmed);
    if (starts_with_ascii_nocase(text, "file:")) {
        std::string_view rest = std::string_view(text).substr(5);
        if (!rest.starts_with("//")) return Failed(ParseFailure::Invalid);
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        std::string_view remainder = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        std::string decoded;
        for (std::size_t i = 0; i < remainder.size(); ++i) {
            if (remainder[i] != '%') {
                decoded += remainder[i];
                continue;
            }
            if (i + 2 >= remainder.size() || encoding::hex_digit(remainder[i + 1]) < 0 || encoding::hex_digit(remainder[i + 2]) < 0)
                return Failed(ParseFailure::Invalid);
            decoded += static_cast<char>(encoding::hex_digit(remainder[i + 1]) * 16 + encoding::hex_digit(remainder[i + 2]));
            i += 2;
        }
        // A decoded control character (%00, %0A) is refused like a literal one: a NUL would cut
        // the path short for every C interface that later reads it.
        if (!unicode::valid_utf8(decoded) || has_control_character(decoded)) return Failed(ParseFailure::Invalid);
        text = authority.empty() || ascii_lower(authority) == "localhost" ? decoded : "//" + std::string(authority) + decoded;
        if (text.empty()) return Failed(ParseFailure::NotAbsolute);
    }
    if (text.front() == '~') return Failed(ParseFailure::Invalid);
    if (text.front() != '/') return Failed(ParseFailure::NotAbsolute);
    ParsedPath parsed;
    std::string_view rest = std::string_view(text).substr(1);
    std::size_t at = 0;
    while (at <= rest.size()) {
        std::size_t slash = rest.find('/', at);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(at, slash - at);
        if (part == "..") return Failed(ParseFailure::Invalid);
        if (!part.empty() && part != ".") parsed.components.emplace_back(part);
        at = slash + 1;
    }
    return parsed;
}

bool is_too_broad_root(std::string_view text) {
    auto parsed = parse_path(text);
    return !parsed || is_broad(*parsed);
}

bool is_within_roots(std::string_view path, const std::vector<std::string>& roots) {
    auto parsed = parse_path(path);
    if (!parsed) return false;
    for (const std::string& root : roots) {
        auto parsed_root = parse_path(root);
        if (!parsed_root || is_broad(*parsed_root)) continue;
        if (component_prefix(*parsed_root, *parsed)) return true;
    }
    return false;
}

Result<std::string> resolve_in_roots(std::string_view path, const std::vector<std::string>& roots, std::string_view base) {
    if (is_blank(path)) return fail(std::string(PATH_REQUIRED));
    std::string candidate = !path.empty() && path.front() == '/' ? std::string(path)
                            : base.empty()                        ? std::string(path)
                                                                  : join_path(base, path);
    std::string normalized = normalize_lexically(candidate);

    const std::string key = folder_key(normalized);
    bool lexically_inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return key_within(key, folder_key(root)); });
    if (!lexically_inside) return fail(fmt::format(fmt::runtime(OUTSIDE_ROOTS), normalized));

    std::vector<std::string> real_roots;
    for (const std::string& root : roots)
        if (auto real = real_path(root)) real_roots.push_back(folder_key(*real));
    if (auto real = real_path(base)) real_roots.push_back(folder_key(*real));
    if (real_roots.empty()) return normalized;

    // A path whose real location cannot be worked out (a loop of links, a link that climbs
    // out of a folder that does not exist) is refused rather than admitted on its text.
    auto resolution = resolve_links(normalized);
    bool inside = false;
    if (resolution && !holds_parent_step(resolution->missing)) {
        const std::string real_key = folder_key(joined(*resolution));
        inside = std::any_of(real_roots.begin(), real_roots.end(), [&](const std::string& root) { return key_within(real_key, root); });
    }
    if (!inside) return fail(fmt::format(fmt::runtime(OUTSIDE_VIA_SYMLINK), normalized));
    return normalized;
}

// ---- path arguments of tool calls ----

bool is_ambiguous_path_key(std::string_view name) { return classify_key(name) == KeyClass::Ambiguous; }

std::vector<std::string> collect_path_arguments(const nlohmann::json& arguments, bool strict) {
    std::vector<std::string> out;
    walk(arguments, strict, out);
    return out;
}

std::optional<std::string> canonicalize_existing(std::string_view path) {
    auto resolution = resolve_links(path);
    if (!resolution || holds_parent_step(resolution->missing)) return std::nullopt;
    if (std::any_of(resolution->missing.begin(), resolution->missing.end(), [](const std::string& name) { return is_short_name(name); }))
        return std::nullopt;
    return joined(*resolution);
}

std::vector<std::string> paths_outside(const std::vector<std::string>& paths, const std::vector<std::string>& roots) {
    std::vector<std::string> outside;
    if (paths.empty()) return outside;
    // A root is made real from the same plain form as the paths, so that a grant stored with
    // spaces around it or as a "file:" URL is not resolved as a relative path.
    std::vector<std::string> real_roots;
    real_roots.reserve(roots.size());
    for (const std::string& root : roots) {
        auto parsed = parse_path(root);
        auto real = parsed ? canonicalize_existing(plain_path(*parsed)) : std::nullopt;
        real_roots.push_back(real.value_or(root));
    }
    for (const std::string& text : paths) {
        bool inside = false;
        if (is_within_roots(text, roots)) {
            auto real = canonicalize_existing(plain_path(*parse_path(text)));
            inside = real && is_within_roots(*real, real_roots);
        }
        if (!inside) outside.push_back(text);
    }
    return outside;
}

}  // namespace qir::fs_scope
