#include "shell/global_shortcut.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "shell/window_module.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

// Key symbol names only: the grab itself is in the window module, with Xlib.
#include <X11/X.h>
#include <X11/keysym.h>

namespace qir::shell {
namespace {

// ---- Accelerator text ----

std::optional<unsigned> modifier_named(const std::string& name) {
    // Command means the Super key here; CommandOrControl is Control, as on every
    // system without a Command key.
    static const std::pair<const char*, unsigned> MODIFIERS[] = {
        {"shift", Accelerator::SHIFT},
        {"control", Accelerator::CONTROL},
        {"ctrl", Accelerator::CONTROL},
        {"commandorcontrol", Accelerator::CONTROL},
        {"commandorctrl", Accelerator::CONTROL},
        {"cmdorcontrol", Accelerator::CONTROL},
        {"cmdorctrl", Accelerator::CONTROL},
        {"alt", Accelerator::ALT},
        {"option", Accelerator::ALT},
        {"super", Accelerator::SUPER},
        {"command", Accelerator::SUPER},
        {"cmd", Accelerator::SUPER},
        {"meta", Accelerator::SUPER},
    };
    for (const auto& [n, bit] : MODIFIERS)
        if (name == n) return bit;
    return std::nullopt;
}

std::optional<KeySym> key_named(const std::string& name) {
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return XK_a + (name[0] - 'a');
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return XK_0 + (name[0] - '0');
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit) && name[1] != '0') {
        int n = std::atoi(name.c_str() + 1);
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
        return std::nullopt;
    }
    static const std::pair<const char*, KeySym> KEYS[] = {
        {"period", XK_period},       {".", XK_period},
        {"comma", XK_comma},         {",", XK_comma},
        {"minus", XK_minus},         {"-", XK_minus},
        {"equal", XK_equal},         {"=", XK_equal},
        {"plus", XK_plus},
        {"slash", XK_slash},         {"/", XK_slash},
        {"backslash", XK_backslash}, {"\\", XK_backslash},
        {"semicolon", XK_semicolon}, {";", XK_semicolon},
        {"quote", XK_apostrophe},    {"'", XK_apostrophe},
        {"backquote", XK_grave},     {"`", XK_grave},
        {"bracketleft", XK_bracketleft},   {"[", XK_bracketleft},
        {"bracketright", XK_bracketright}, {"]", XK_bracketright},
        {"space", XK_space},
        {"enter", XK_Return},        {"return", XK_Return},
        {"tab", XK_Tab},
        {"escape", XK_Escape},       {"esc", XK_Escape},
        {"backspace", XK_BackSpace},
        {"delete", XK_Delete},       {"del", XK_Delete},
        {"insert", XK_Insert},
        {"home", XK_Home},           {"end", XK_End},
        {"pageup", XK_Page_Up},      {"pagedown", XK_Page_Down},
        {"up", XK_Up},               {"arrowup", XK_Up},
        {"down", XK_Down},           {"arrowdown", XK_Down},
        {"left", XK_Left},           {"arrowleft", XK_Left},
        {"right", XK_Right},         {"arrowright", XK_Right},
        {"printscreen", XK_Print},
    };
    for (const auto& [n, sym] : KEYS)
        if (name == n) return sym;
    return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    std::string whole(text);
    if (util::trim_ascii(text).empty()) return fail("the shortcut is empty");
    Accelerator accelerator{.text = whole};
    std::optional<std::string> key_part;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('+', start);
        auto part = util::trim_ascii(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (part.empty()) return fail(fmt::format("shortcut \"{}\" has an empty part", whole));
        auto name = text::ascii_lower(part);
        if (key_part) return fail(fmt::format("shortcut \"{}\" has \"{}\" after its key \"{}\"; the one key comes last", whole, part, *key_part));
        if (auto bit = modifier_named(name)) {
            accelerator.modifiers |= *bit;
        } else if (auto sym = key_named(name)) {
            accelerator.keysym = *sym;
            key_part = std::string(part);
        } else {
            return fail(fmt::format("shortcut \"{}\": unknown key \"{}\"", whole, part));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!key_part) return fail(fmt::format("shortcut \"{}\" has no key besides its modifiers", whole));
    return accelerator;
}
Result<std::unique_ptr<GlobalShortcut>> GlobalShortcut::register_shortcut(const Accelerator& accelerator, Handler on_press,
                                                                            const std::string& display) {
    // Checked here as well as in the module, so that a process without a display never loads Xlib.
    const char* env = std::getenv("DISPLAY");
    if (display.empty() && (!env || !*env)) return fail("no X display: DISPLAY is not set");
    auto module = TRY(shortcut_module());
    auto impl = TRY(module->register_shortcut(accelerator, std::move(on_press), display));
    return std::unique_ptr<GlobalShortcut>(new GlobalShortcut(std::move(impl)));
}

// The module is loaded: a shortcut exists only once it has registered one.
GlobalShortcut::~GlobalShortcut() { unregister(); }

void GlobalShortcut::unregister() { (*shortcut_module())->unregister_shortcut(*m_impl); }

const Accelerator& GlobalShortcut::accelerator() const { return (*shortcut_module())->shortcut_accelerator(*m_impl); }

std::uint64_t GlobalShortcut::events_seen() const { return (*shortcut_module())->shortcut_events(*m_impl); }

}  // namespace qir::shell
