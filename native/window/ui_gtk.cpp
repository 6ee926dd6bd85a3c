#include "shell/ui.hpp"

#include "core/log.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace qir::shell {
namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::shell";

constexpr const char* NO_DISPLAY = "no display could be opened";
constexpr const char* SCRIPT_WITHOUT_ORIGIN = "the injected script needs the bridge origin";
constexpr const char* WINDOW_GONE = "the window is gone";

// The labels of the platform items, as a GNOME application names them.
constexpr const char* LABEL_ABOUT = "About";
constexpr const char* LABEL_HIDE = "Hide";
constexpr const char* LABEL_QUIT = "Quit";
constexpr const char* LABEL_CLOSE_WINDOW = "Close Window";
constexpr const char* LABEL_UNDO = "Undo";
constexpr const char* LABEL_REDO = "Redo";
constexpr const char* LABEL_CUT = "Cut";
constexpr const char* LABEL_COPY = "Copy";
constexpr const char* LABEL_PASTE = "Paste";
constexpr const char* LABEL_SELECT_ALL = "Select All";
// The tray item's menu.
constexpr const char* LABEL_TRAY_SHOW = "Show";
constexpr const char* LABEL_TRAY_QUIT = "Quit";
constexpr const char* TRAY_ID = "qir-desktop";
// The file dialogs' own titles and buttons when the page gives no title.
constexpr const char* TITLE_OPEN = "Open";
constexpr const char* TITLE_OPEN_FOLDER = "Choose a Folder";
constexpr const char* TITLE_SAVE = "Save";
constexpr const char* BUTTON_CANCEL = "_Cancel";
constexpr const char* BUTTON_OPEN = "_Open";
constexpr const char* BUTTON_SELECT = "_Select";
constexpr const char* BUTTON_SAVE = "_Save";

// ---- main-loop hand-off ------------------------------------------------------------

// Runs a std::function once on the default main context; g_idle_add is safe to call
// from any thread, and the destroy notify frees the function even if the loop never
// gets to it.
void idle_once(std::function<void()> fn, gint priority = G_PRIORITY_DEFAULT_IDLE) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- accelerators -------------------------------------------------------------------

struct Accel {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

// "CmdOrCtrl+Shift+I", "Cmd+,", "F1": modifiers first, the key last. Cmd has no
// counterpart on Linux keyboards that applications may claim (Super belongs to the
// desktop), so it means Control here, as CmdOrCtrl does.
Result<Accel> parse_accelerator(std::string_view text) {
    Accel accel;
    std::string_view rest = text;
    std::optional<std::string_view> key;
    while (!rest.empty()) {
        // The key itself may be "+" ("Ctrl++"), so a trailing '+' after a '+' is the key.
        std::size_t plus = rest.find('+', 1);
        std::string_view part = plus == std::string_view::npos ? rest : rest.substr(0, plus);
        rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
        if (rest.empty() && plus != std::string_view::npos) return fail(fmt::format("invalid accelerator \"{}\"", text));
        if (rest.empty()) {
            key = part;
            break;
        }
        auto mod = lower(part);
        if (mod == "cmd" || mod == "command" || mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" ||
            mod == "control")
            accel.mods = GdkModifierType(accel.mods | GDK_CONTROL_MASK);
        else if (mod == "shift")
            accel.mods = GdkModifierType(accel.mods | GDK_SHIFT_MASK);
        else if (mod == "alt" || mod == "option")
            accel.mods = GdkModifierType(accel.mods | GDK_MOD1_MASK);
        else if (mod == "super" || mod == "meta")
            accel.mods = GdkModifierType(accel.mods | GDK_SUPER_MASK);
        else
            return fail(fmt::format("invalid accelerator \"{}\": unknown modifier \"{}\"", text, part));
    }
    if (!key || key->empty()) return fail(fmt::format("invalid accelerator \"{}\"", text));

    if (key->size() == 1) {
        // Letters are bound lower-case with the Shift mask, as GTK's own parser does.
        accel.key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower((*key)[0])));
    } else {
        static constexpr std::pair<std::string_view, guint> NAMED[] = {
            {"enter", GDK_KEY_Return},     {"return", GDK_KEY_Return},     {"escape", GDK_KEY_Escape},
            {"esc", GDK_KEY_Escape},       {"space", GDK_KEY_space},       {"tab", GDK_KEY_Tab},
            {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},  {"insert", GDK_KEY_Insert},
            {"home", GDK_KEY_Home},        {"end", GDK_KEY_End},           {"pageup", GDK_KEY_Page_Up},
            {"pagedown", GDK_KEY_Page_Down}, {"up", GDK_KEY_Up},           {"down", GDK_KEY_Down},
            {"left", GDK_KEY_Left},        {"right", GDK_KEY_Right},       {"plus", GDK_KEY_plus},
        };
        auto name = lower(*key);
        for (const auto& [n, k] : NAMED)
            if (name == n) accel.key = k;
        if (accel.key == 0 && name.size() >= 2 && name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
            int n = std::atoi(name.c_str() + 1);
            if (n >= 1 && n <= 24) accel.key = GDK_KEY_F1 + static_cast<guint>(n - 1);
        }
    }
    if (accel.key == 0 || accel.key == GDK_KEY_VoidSymbol || !gtk_accelerator_valid(accel.key, accel.mods))
        return fail(fmt::format("invalid accelerator \"{}\"", text));
    return accel;
}

// ---- the window ---------------------------------------------------------------------

// What the exit request needs; shared with idle callbacks that may outlive the Ui
// when another thread asks for the exit while the window is being torn down.
// An exit is requested once per shell.
struct ExitState {
    std::atomic<bool> requested{false};
    bool loop_running = false;               // main thread only
    bool pending = false;                    // main thread only: asked for before run()
    std::function<void(RunEvent)> on_event;  // main thread only
};

// On the main thread: the exit request, then the end of the loop. A request that
// arrives while the loop is not running waits for run().
void exit_now(const std::shared_ptr<ExitState>& exit) {
    if (!exit->loop_running) {
        exit->pending = true;
        return;
    }
    if (exit->on_event) exit->on_event(RunEvent::ExitRequested);
    gtk_main_quit();
}

class GtkUi final : public Ui {
public:
    explicit GtkUi(const WindowConfig& config) : m_config(config), m_exit(std::make_shared<ExitState>()) {}

    ~GtkUi() override {
        if (m_tray) g_object_unref(m_tray);
        if (m_tray_menu) gtk_widget_destroy(m_tray_menu);
        if (m_about) gtk_widget_destroy(m_about);
        if (m_window) {
            g_signal_handlers_disconnect_by_data(m_window, this);
            gtk_widget_destroy(m_window);
        }
    }

    Result<void> build();

    void run(std::function<void()> ready, std::function<void(RunEvent)> on_event) override {
        m_exit->on_event = std::move(on_event);
        m_exit->loop_running = true;
        // Ahead of anything already posted, so `ready` is the first thing the loop does.
        if (ready) idle_once(std::move(ready), G_PRIORITY_HIGH);
        if (std::exchange(m_exit->pending, false)) idle_once([exit = m_exit] { exit_now(exit); });
        gtk_main();
        m_exit->loop_running = false;
        if (m_exit->on_event) m_exit->on_event(RunEvent::Exit);
    }

    void post(std::function<void()> fn) override {
        if (fn) idle_once(std::move(fn));
    }

    void wait_for(const std::shared_future<void>& done) override {
        // The exit request is held back as before run(), so nothing of it runs in the middle
        // of the start-up step.
        const bool running = std::exchange(m_exit->loop_running, false);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
        m_exit->loop_running = running;
        if (running && std::exchange(m_exit->pending, false)) idle_once([exit = m_exit] { exit_now(exit); });
    }

    void request_exit() override {
        if (m_exit->requested.exchange(true)) return;
        idle_once([exit = m_exit] { exit_now(exit); });
    }

    Result<void> install_menu(const MenuBar& bar, std::function<void(const std::string&)> on_item) override;

    void show_message_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        GtkMessageType type = kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                              : kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                            : GTK_MESSAGE_INFO;
        GtkWidget* dialog = gtk_message_dialog_new(m_window ? GTK_WINDOW(m_window) : nullptr,
                                                   GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   type, GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

    void ask(DialogKind kind, const std::string& title, const std::string& text, DialogButtons buttons,
             std::function<void(bool)> done) override;
    void choose_files(const FileDialogOptions& options, std::function<void(std::optional<std::vector<std::string>>)> done) override;

    bool focus_window(const std::string& label) override {
        if (!m_window || label != m_config.label) return false;
        // Each step stands alone: a window manager may refuse one without the others failing.
        gtk_window_deiconify(GTK_WINDOW(m_window));
        gtk_widget_show(m_window);
        gtk_window_present(GTK_WINDOW(m_window));
        return true;
    }

    bool has_window() const override { return m_window != nullptr; }

private:
    struct ItemHandler {
        GtkUi* ui;
        std::string id;
        StandardItem standard;
    };

    void on_activate(const ItemHandler& handler);
    void show_about();
    void build_tray();
    bool navigation_allowed(const char* uri) const;

    WindowConfig m_config;
    std::shared_ptr<ExitState> m_exit;
    std::string m_allowed_origin;  // top-frame navigations stay on this origin

    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menubar = nullptr;
    GtkAccelGroup* m_accel = nullptr;  // owned by the window once added
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_about = nullptr;
    AppIndicator* m_tray = nullptr;
    GtkWidget* m_tray_menu = nullptr;

    AboutMetadata m_about_data;
    std::function<void(const std::string&)> m_on_item;
};

// "scheme://host[:port]" of an http(s) address, empty for anything else.
std::string origin_of(std::string_view uri) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (uri.substr(0, scheme.size()) != scheme) continue;
        auto end = uri.find_first_of("/?#", scheme.size());
        return std::string(uri.substr(0, end));
    }
    return {};
}

// "scheme://host/*" for an http(s) origin, the port left out; empty otherwise.
std::string host_pattern(std::string_view origin) {
    auto o = origin_of(std::string(origin) + "/");
    if (o.empty()) return {};
    auto host_start = o.find("://") + 3;
    if (host_start >= o.size()) return {};
    auto host_end = o[host_start] == '[' ? o.find(']', host_start) : o.find(':', host_start);
    if (host_end != std::string::npos && o[host_start] == '[') ++host_end;
    return o.substr(0, host_end) + "/*";
}

// A JavaScript string literal holding `text`.
std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>') {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The work area of the monitor the window will open on (the primary one, else the first).
bool work_area(GdkRectangle& area) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return false;
    gdk_monitor_get_workarea(monitor, &area);
    return area.width > 0 && area.height > 0;
}

bool GtkUi::navigation_allowed(const char* uri) const {
    std::string_view u = uri ? uri : "";
    if (u == m_config.url || u == "about:blank") return true;
    return !m_allowed_origin.empty() && origin_of(u) == m_allowed_origin;
}

Result<void> GtkUi::build() {
    if (!m_config.injected_script.empty() && m_config.origin.empty()) return fail(SCRIPT_WITHOUT_ORIGIN);
    m_allowed_origin = !m_config.origin.empty() ? origin_of(m_config.origin + "/") : origin_of(m_config.url);
    if (!m_config.injected_script.empty() && host_pattern(m_config.origin).empty())
        return fail(fmt::format("the bridge origin \"{}\" is not an http origin", m_config.origin));

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), m_config.title.c_str());
    // The configured size is what a large screen gets; on a smaller one the window opens no
    // larger than the monitor's work area (the screen less panels and docks), and its minimum
    // gives way too, so the window never opens partly off the screen.
    int width = m_config.width, height = m_config.height, min_width = m_config.min_width, min_height = m_config.min_height;
    if (GdkRectangle area{}; work_area(area)) {
        width = std::min(width, area.width);
        height = std::min(height, area.height);
        min_width = std::min(min_width, area.width);
        min_height = std::min(min_height, area.height);
    }
    if (width > 0 && height > 0) gtk_window_set_default_size(GTK_WINDOW(m_window), width, height);
    if (min_width > 0 || min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = min_width;
        hints.min_height = min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    // Closing the window is the application's exit request; the loop's end tears it down.
    g_signal_connect(m_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkUi*>(self)->request_exit();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* ui = static_cast<GtkUi*>(self);
                         ui->m_window = nullptr;
                         ui->m_menubar = nullptr;
                         ui->m_view = nullptr;
                     }),
                     this);

    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(m_window), m_box);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!m_config.injected_script.empty()) {
        // Only the bridge's own page, only its top frame, before any of its scripts run:
        // the key must never reach another origin or an embedded frame. WebKit's allow
        // list matches scheme and host but ignores the port (a pattern naming the port
        // never matches at all), so the list narrows to the host and the script itself
        // checks the full origin before its body runs.
        std::string pattern = host_pattern(m_config.origin);
        std::string source = "if (window.location.origin === " + js_string(m_allowed_origin) + ") {\n" +
                             m_config.injected_script + "\n}\n";
        const char* allow[] = {pattern.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The window shows the interface and nothing else: a link elsewhere is opened by the
    // interface through the shell's open operation, never by navigating this view. New
    // windows are refused by leaving "create" unhandled.
    g_signal_connect(m_view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                         auto* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         if (static_cast<GtkUi*>(self)->navigation_allowed(uri)) return FALSE;
                         // The origin only: a path or query may carry a token.
                         std::string_view u = uri ? uri : "";
                         std::string where = origin_of(u);
                         if (where.empty()) where = std::string(u.substr(0, u.find(':'))) + ":";
                         log::info(TARGET, "[window] refused navigation to {}", where);
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     this);

    if (!m_config.icon_path.empty()) {
        GError* error = nullptr;
        if (!gtk_window_set_icon_from_file(GTK_WINDOW(m_window), m_config.icon_path.c_str(), &error)) {
            log::warn(TARGET, "[window] the window icon could not be loaded: {}", error ? error->message : "unknown error");
            if (error) g_error_free(error);
        }
    }
    build_tray();

    gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_widget_show_all(m_window);
    // Typing goes to the page from the start.
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    webkit_web_view_load_uri(m_view, m_config.url.c_str());
    return {};
}

// ---- the tray item -----------------------------------------------------------------

// A StatusNotifierItem (Ayatana AppIndicator) with Show and Quit. Where the desktop runs no
// StatusNotifierWatcher the library falls back to the older system tray, and where there is
// neither nothing shows; the window stays the way in.
void GtkUi::build_tray() {
    if (m_config.tray_tooltip.empty() || m_config.icon_path.empty()) return;
    std::filesystem::path icon(m_config.icon_path);
    // The item names its icon by name in a theme folder of its own: the icon's folder.
    m_tray = app_indicator_new(TRAY_ID, icon.stem().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(m_tray, icon.parent_path().c_str());
    app_indicator_set_title(m_tray, m_config.tray_tooltip.c_str());

    m_tray_menu = gtk_menu_new();
    g_object_ref_sink(m_tray_menu);
    GtkWidget* show = gtk_menu_item_new_with_label(LABEL_TRAY_SHOW);
    g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         auto* ui = static_cast<GtkUi*>(self);
                         ui->focus_window(ui->m_config.label);
                     }),
                     this);
    GtkWidget* quit = gtk_menu_item_new_with_label(LABEL_TRAY_QUIT);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<GtkUi*>(self)->request_exit(); }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_tray_menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_tray_menu), quit);
    gtk_widget_show_all(m_tray_menu);
    app_indicator_set_menu(m_tray, GTK_MENU(m_tray_menu));
    app_indicator_set_status(m_tray, APP_INDICATOR_STATUS_ACTIVE);
}

// ---- dialogs ------------------------------------------------------------------------

// The answer of one dialog, given exactly once: by its response, or (a dialog destroyed
// with the window at exit) as a cancel when it goes.
template <class Value>
struct PendingAnswer {
    std::function<void(Value)> done;
    Value cancelled;
    bool answered = false;
    void give(Value value) {
        if (answered) return;
        answered = true;
        if (done) done(std::move(value));
    }
};

template <class Value>
void connect_answer(GtkWidget* dialog, PendingAnswer<Value>* pending, void (*on_response)(GtkDialog*, gint, gpointer)) {
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    g_object_set_data_full(G_OBJECT(dialog), "qir-answer", pending, [](gpointer data) {
        auto* answer = static_cast<PendingAnswer<Value>*>(data);
        answer->give(answer->cancelled);
        delete answer;
    });
}

void GtkUi::ask(DialogKind kind, const std::string& title, const std::string& text, DialogButtons buttons, std::function<void(bool)> done) {
    GtkMessageType type = kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_INFO;
    GtkButtonsType shown = buttons == DialogButtons::YesNo      ? GTK_BUTTONS_YES_NO
                           : buttons == DialogButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(m_window ? GTK_WINDOW(m_window) : nullptr,
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, shown, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? m_config.title.c_str() : title.c_str());
    connect_answer(dialog, new PendingAnswer<bool>{std::move(done), false}, +[](GtkDialog* d, gint response, gpointer data) {
        static_cast<PendingAnswer<bool>*>(data)->give(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        gtk_widget_destroy(GTK_WIDGET(d));
    });
    gtk_widget_show(dialog);
}

void GtkUi::choose_files(const FileDialogOptions& options, std::function<void(std::optional<std::vector<std::string>>)> done) {
    const bool save = options.mode == FileDialogOptions::Mode::Save;
    const bool folders = !save && options.directory;
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE : folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !options.title.empty() ? options.title : save ? TITLE_SAVE : folders ? TITLE_OPEN_FOLDER : TITLE_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), m_window ? GTK_WINDOW(m_window) : nullptr, action, BUTTON_CANCEL,
                                                    GTK_RESPONSE_CANCEL, save ? BUTTON_SAVE : folders ? BUTTON_SELECT : BUTTON_OPEN,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, !save && options.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // Patterns are case-sensitive; "*.PNG" is as much a picture as "*.png".
            std::string pattern = "*.";
            for (char c : extension) {
                if (g_ascii_isalpha(c)) pattern += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
                else if (c == '*' || c == '?' || c == '[' || c == ']') pattern += fmt::format("[{}]", c);
                else pattern += c;
            }
            gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (!options.default_path.empty()) {
        std::filesystem::path start(options.default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(start, ec)) {
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
        } else if (save) {
            if (start.has_parent_path() && std::filesystem::is_directory(start.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
        } else if (start.is_absolute() && std::filesystem::exists(start, ec)) {
            gtk_file_chooser_set_filename(chooser, start.c_str());
        }
    }
    using Paths = std::optional<std::vector<std::string>>;
    connect_answer(dialog, new PendingAnswer<Paths>{std::move(done), std::nullopt}, +[](GtkDialog* d, gint response, gpointer data) {
        Paths paths;
        if (response == GTK_RESPONSE_ACCEPT) {
            paths.emplace();
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* at = names; at; at = at->next) {
                paths->emplace_back(static_cast<char*>(at->data));
                g_free(at->data);
            }
            g_slist_free(names);
        }
        static_cast<PendingAnswer<Paths>*>(data)->give(std::move(paths));
        gtk_widget_destroy(GTK_WIDGET(d));
    });
    gtk_widget_show(dialog);
}

// ---- menus --------------------------------------------------------------------------

void GtkUi::on_activate(const ItemHandler& handler) {
    switch (handler.standard) {
    case StandardItem::None:
        if (m_on_item) m_on_item(handler.id);
        return;
    case StandardItem::About: show_about(); return;
    // One window: closing it is quitting, as its close button is.
    case StandardItem::Quit:
    case StandardItem::CloseWindow: request_exit(); return;
    case StandardItem::Hide:
        if (m_window) gtk_window_iconify(GTK_WINDOW(m_window));
        return;
    case StandardItem::Undo: if (m_view) webkit_web_view_execute_editing_command(m_view, WEBKIT_EDITING_COMMAND_UNDO); return;
    case StandardItem::Redo: if (m_view) webkit_web_view_execute_editing_command(m_view, WEBKIT_EDITING_COMMAND_REDO); return;
    case StandardItem::Cut: if (m_view) webkit_web_view_execute_editing_command(m_view, WEBKIT_EDITING_COMMAND_CUT); return;
    case StandardItem::Copy: if (m_view) webkit_web_view_execute_editing_command(m_view, WEBKIT_EDITING_COMMAND_COPY); return;
    case StandardItem::Paste: if (m_view) webkit_web_view_execute_editing_command(m_view, WEBKIT_EDITING_COMMAND_PASTE); return;
    case StandardItem::SelectAll:
        if (m_view) webkit_web_view_execute_editing_command(m_view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        return;
    case StandardItem::Services:
    case StandardItem::HideOthers: return;
    }
}

void GtkUi::show_about() {
    if (m_about) {
        gtk_window_present(GTK_WINDOW(m_about));
        return;
    }
    // Only what the metadata gives: no version, logo, authors or licence of its own.
    GtkWidget* about = gtk_about_dialog_new();
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(dialog, m_about_data.name.c_str());
    if (!m_about_data.comments.empty()) gtk_about_dialog_set_comments(dialog, m_about_data.comments.c_str());
    if (!m_about_data.copyright.empty()) gtk_about_dialog_set_copyright(dialog, m_about_data.copyright.c_str());
    if (!m_about_data.website.empty()) gtk_about_dialog_set_website(dialog, m_about_data.website.c_str());
    gtk_about_dialog_set_logo(dialog, nullptr);
    if (m_window) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(m_window));
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
    g_signal_connect(about, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkUi*>(self)->m_about = nullptr; }),
                     this);
    m_about = about;
    gtk_widget_show(about);
}

struct StandardSpec {
    const char* label;
    guint key;  // 0: none
    GdkModifierType mods;
    // Edit keys stay with the web view, which performs the same commands itself and lets
    // the page's own key handlers (an editor's undo, say) see them first; the menu only
    // shows them.
    bool key_to_view;
};

std::optional<StandardSpec> standard_spec(StandardItem item) {
    constexpr auto CTRL = GDK_CONTROL_MASK;
    constexpr auto CTRL_SHIFT = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    switch (item) {
    case StandardItem::Quit: return StandardSpec{LABEL_QUIT, GDK_KEY_q, CTRL, false};
    case StandardItem::CloseWindow: return StandardSpec{LABEL_CLOSE_WINDOW, GDK_KEY_w, CTRL, false};
    case StandardItem::Hide: return StandardSpec{LABEL_HIDE, 0, GdkModifierType(0), false};
    case StandardItem::Undo: return StandardSpec{LABEL_UNDO, GDK_KEY_z, CTRL, true};
    case StandardItem::Redo: return StandardSpec{LABEL_REDO, GDK_KEY_z, CTRL_SHIFT, true};
    case StandardItem::Cut: return StandardSpec{LABEL_CUT, GDK_KEY_x, CTRL, true};
    case StandardItem::Copy: return StandardSpec{LABEL_COPY, GDK_KEY_c, CTRL, true};
    case StandardItem::Paste: return StandardSpec{LABEL_PASTE, GDK_KEY_v, CTRL, true};
    case StandardItem::SelectAll: return StandardSpec{LABEL_SELECT_ALL, GDK_KEY_a, CTRL, true};
    case StandardItem::About: return StandardSpec{LABEL_ABOUT, 0, GdkModifierType(0), false};
    // The desktop has no services menu and no "hide the other applications": these
    // items are left out rather than shown doing nothing.
    case StandardItem::Services:
    case StandardItem::HideOthers:
    case StandardItem::None: return std::nullopt;
    }
    return std::nullopt;
}

Result<void> GtkUi::install_menu(const MenuBar& bar, std::function<void(const std::string&)> on_item) {
    if (!m_window) return fail(WINDOW_GONE);

    // Built detached and attached only once complete, so a bad item leaves no half menu.
    GtkWidget* menubar = gtk_menu_bar_new();
    g_object_ref_sink(menubar);
    GtkAccelGroup* accel = gtk_accel_group_new();
    auto discard = [&](std::string error) -> Result<void> {
        gtk_widget_destroy(menubar);
        g_object_unref(menubar);
        g_object_unref(accel);
        return fail(std::move(error));
    };

    for (const auto& sub : bar.submenus) {
        if (sub.label.empty()) return discard("a submenu has no label");
        GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);

        // Left-out items can leave two separators together, or one at an end.
        bool separator_pending = false;
        bool any_item = false;
        for (const auto& item : sub.items) {
            GtkWidget* widget = nullptr;
            ItemHandler handler{this, {}, StandardItem::None};
            if (item.kind == MenuItem::Kind::Separator) {
                separator_pending = any_item;
                continue;
            }
            if (item.kind == MenuItem::Kind::Custom) {
                if (item.label.empty()) return discard("a menu item has no label");
                if (item.id.empty()) return discard(fmt::format("menu item \"{}\" has no id", item.label));
                std::optional<Accel> keys;
                if (!item.accelerator.empty()) {
                    auto parsed = parse_accelerator(item.accelerator);
                    if (!parsed) return discard(fmt::format("menu item \"{}\": {}", item.label, parsed.error()));
                    keys = *parsed;
                }
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                handler.id = item.id;
                if (keys) gtk_widget_add_accelerator(widget, "activate", accel, keys->key, keys->mods, GTK_ACCEL_VISIBLE);
            } else {
                auto spec = standard_spec(item.standard);
                if (!spec) continue;
                std::string label = spec->label;
                if (item.standard == StandardItem::About && !bar.about.name.empty()) label += " " + bar.about.name;
                widget = gtk_menu_item_new_with_label(label.c_str());
                handler.standard = item.standard;
                if (spec->key != 0 && spec->key_to_view)
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), spec->key, spec->mods);
                else if (spec->key != 0)
                    gtk_widget_add_accelerator(widget, "activate", accel, spec->key, spec->mods, GTK_ACCEL_VISIBLE);
            }
            if (separator_pending) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            separator_pending = false;
            any_item = true;
            g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                      auto* h = static_cast<ItemHandler*>(data);
                                      h->ui->on_activate(*h);
                                  }),
                                  new ItemHandler(std::move(handler)),
                                  [](gpointer data, GClosure*) { delete static_cast<ItemHandler*>(data); }, GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
    }

    // Replacing an earlier bar takes its accelerators away with it.
    if (m_menubar) gtk_widget_destroy(m_menubar);
    if (m_accel) gtk_window_remove_accel_group(GTK_WINDOW(m_window), m_accel);
    m_menubar = menubar;
    m_accel = accel;
    m_about_data = bar.about;
    m_on_item = std::move(on_item);
    gtk_window_add_accel_group(GTK_WINDOW(m_window), accel);
    g_object_unref(accel);
    gtk_box_pack_start(GTK_BOX(m_box), menubar, FALSE, FALSE, 0);
    g_object_unref(menubar);
    gtk_widget_show_all(menubar);
    return {};
}

}  // namespace

Result<std::unique_ptr<Ui>> make_gtk_window(const WindowConfig& window) {
    // The window's class names the desktop entry (StartupWMClass), so the desktop shows the
    // window with the entry's name and icon.
    if (!g_get_prgname()) g_set_prgname("qir-desktop");
    if (!gtk_init_check(nullptr, nullptr)) return fail(NO_DISPLAY);
    auto ui = std::make_unique<GtkUi>(window);
    TRY_VOID(ui->build());
    return std::unique_ptr<Ui>(std::move(ui));
}

}  // namespace qir::shell
