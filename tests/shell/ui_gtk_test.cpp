// The GTK window, its menus and dialogs, driven on a private Xvfb server.
//
// GTK is initialised once per process and lives on the thread that did it, so every
// test here runs on gtest's main thread against the one shared server, and every wait
// is a run of the main loop bounded by a timeout source.
#include "shell/ui.hpp"
#include "shell/window_module.hpp"
#include "support/build_paths.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
// Before the X11 headers, whose macros (Success, None) collide with its names.
#include <httplib.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef None  // Xlib's, which would shadow StandardItem::None

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qir::shell;

constexpr int WAIT_MS = 10000;
// Only ends a test that would otherwise hang; nothing waits for it on a healthy run.
constexpr int HANG_MS = 120000;

// Runs the main loop until `done` holds or the timeout passes; returns done().
bool spin_until(const std::function<bool()>& done, int timeout_ms = WAIT_MS) {
    bool timed_out = false;
    guint source = g_timeout_add(
        timeout_ms,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(source);
    return done();
}

struct Command {
    int status = -1;
    std::string out;
    std::string error;
};

// Runs a tool (xdotool, xprop) against the test display and waits for it; the tools
// talk to the X server only, so the loop need not run meanwhile.
Command run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Command result;
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &result.status,
                      &error)) {
        result.error = error->message;
        g_error_free(error);
        return result;
    }
    result.out = out ? out : "";
    result.error = err ? err : "";
    g_free(out);
    g_free(err);
    return result;
}

std::string xid_of(GtkWidget* window) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
}

// Whether the X server itself shows the window. GTK calls a window mapped as soon as it asked
// for the map; giving it the input focus before the server has mapped it fails with BadMatch.
bool viewable_on_server(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return false;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, GDK_WINDOW_XID(gdk), &attributes) && attributes.map_state == IsViewable;
}

// Real key presses through XTest, into the window after giving it the X input focus.
// (Events sent straight to a window with XSendEvent never reach GTK, which reads
// keyboard input through XInput2.)
void press_keys(GtkWidget* window, const std::string& keys) {
    ASSERT_TRUE(spin_until([&] { return viewable_on_server(window); })) << "the window never became viewable";
    auto r = run_tool({"timeout", "10", "xdotool", "windowfocus", "--sync", xid_of(window), "key", keys});
    ASSERT_EQ(r.status, 0) << "xdotool key " << keys << ": " << r.error;
}

// The accelerator a menu item shows: its own binding in the window's accelerator
// group, or the label-only one of an item whose key the web view handles.
std::pair<guint, GdkModifierType> shown_accel(GtkWidget* item) {
    GList* closures = gtk_widget_list_accel_closures(item);
    std::pair<guint, GdkModifierType> out{0, GdkModifierType(0)};
    for (GList* l = closures; l; l = l->next) {
        auto* closure = static_cast<GClosure*>(l->data);
        GtkAccelKey* key = gtk_accel_group_find(
            gtk_accel_group_from_accel_closure(closure),
            [](GtkAccelKey*, GClosure* c, gpointer wanted) -> gboolean { return c == wanted; }, closure);
        if (key) out = {key->accel_key, key->accel_mods};
    }
    g_list_free(closures);
    if (out.first == 0) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), &out.first, &out.second);
    return out;
}

std::vector<GtkWidget*> children(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// Visible toplevels of one type: the main window, dialogs.
std::vector<GtkWidget*> toplevels(GType type) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// A menu as text: "-" for a separator, the label otherwise.
std::vector<std::string> entries(GtkWidget* menu) {
    std::vector<std::string> out;
    for (GtkWidget* item : children(menu))
        out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    return out;
}

GtkWidget* find_item(GtkWidget* menu, const std::string& label) {
    for (GtkWidget* item : children(menu))
        if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && gtk_menu_item_get_label(GTK_MENU_ITEM(item)) == label) return item;
    return nullptr;
}

MenuItem custom(std::string label, std::string id, std::string accelerator = {}) {
    return MenuItem{MenuItem::Kind::Custom, std::move(label), std::move(id), std::move(accelerator), StandardItem::None};
}
MenuItem standard(StandardItem item) { return MenuItem{MenuItem::Kind::Standard, {}, {}, {}, item}; }
MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, {}, {}, {}, StandardItem::None}; }

// The application's own bar, item for item.
MenuBar app_menu() {
    MenuBar bar;
    bar.about = {"QIR — Torvan Digital Intelligence", "Torvan Digital Intelligence", "© Torvan Digital", "https://torvan.example"};
    bar.submenus.push_back({"QIR",
                            {standard(StandardItem::About), separator(), custom("Settings…", "nav:/settings", "Cmd+,"),
                             separator(), standard(StandardItem::Services), separator(), standard(StandardItem::Hide),
                             standard(StandardItem::HideOthers), separator(), standard(StandardItem::Quit)}});
    bar.submenus.push_back({"File", {custom("New Chat", "action:new-chat", "CmdOrCtrl+N"), separator(), standard(StandardItem::CloseWindow)}});
    bar.submenus.push_back({"Edit",
                            {standard(StandardItem::Undo), standard(StandardItem::Redo), separator(), standard(StandardItem::Cut),
                             standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll)}});
    Submenu view{"View", {}};
    const std::pair<const char*, const char*> nav[] = {{"/", "Chat"},        {"/dashboard", "Dashboard"}, {"/code", "Code"},
                                                        {"/farm", "AI Farm"},  {"/jobs", "Jobs"},          {"/automations", "Automations"},
                                                        {"/reports", "Reports"}, {"/connections", "Connections"}};
    int digit = 1;
    for (auto [route, label] : nav) view.items.push_back(custom(label, std::string("nav:") + route, "CmdOrCtrl+" + std::to_string(digit++)));
    view.items.push_back(separator());
    view.items.push_back(custom("Leads", "nav:/leads", "CmdOrCtrl+9"));
    view.items.push_back(custom("Clients", "nav:/clients", "CmdOrCtrl+0"));
    view.items.push_back(custom("Intelligence", "nav:/intelligence", "CmdOrCtrl+Shift+I"));
    bar.submenus.push_back(std::move(view));
    bar.submenus.push_back({"Help", {custom("Help for This Page", "action:help-context", "F1"), separator(), custom("QIR Help", "nav:/help")}});
    return bar;
}

WindowConfig app_window(std::string url = "about:blank") {
    WindowConfig config;
    config.title = "QIR Desktop";
    config.width = 1280;
    config.height = 1024;
    config.min_width = 900;
    config.min_height = 768;
    config.url = std::move(url);
    return config;
}

class UiGtk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in tests
        // WebKit keeps its caches and storage under these: not in the developer's home.
        s_data = std::filesystem::temp_directory_path() / ("qir-ui-gtk-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_data);
        for (auto& [name, saved] : s_saved_env) {
            const char* value = std::getenv(name);
            saved = value ? std::optional<std::string>(value) : std::nullopt;
            ::setenv(name, (s_data / name).c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        // Later suites in this process see the folders they had.
        for (auto& [name, saved] : s_saved_env) {
            if (saved)
                ::setenv(name, saved->c_str(), 1);
            else
                ::unsetenv(name);
        }
        std::error_code ignored;
        std::filesystem::remove_all(s_data, ignored);
    }

    void SetUp() override {
        auto server = qir::test::Xvfb::shared();
        ASSERT_TRUE(server) << server.error();
        open(app_window());
    }

    void TearDown() override {
        m_ui.reset();
        // Let the destroyed window's last events go before the next test looks at toplevels.
        spin_until([] { return toplevels(GTK_TYPE_WINDOW).empty(); }, 2000);
    }

    void open(const WindowConfig& config) {
        m_ui.reset();
        auto ui = make_gtk_ui(config);
        ASSERT_TRUE(ui) << ui.error();
        m_ui = std::move(*ui);
        auto windows = toplevels(GTK_TYPE_WINDOW);
        ASSERT_EQ(windows.size(), 1u);
        m_window = windows[0];
        // Counted from before the loop first turns, so no finished load is missed.
        m_loads = 0;
        ASSERT_NE(view(), nullptr);
        g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loads) {
                             if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(loads);
                         }),
                         &m_loads);
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(m_window); })) << "the window was never mapped";
    }

    GtkWidget* box() const { return gtk_bin_get_child(GTK_BIN(m_window)); }

    GtkWidget* menubar() const {
        for (GtkWidget* w : children(box()))
            if (GTK_IS_MENU_BAR(w)) return w;
        return nullptr;
    }

    WebKitWebView* view() const {
        for (GtkWidget* w : children(box()))
            if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
        return nullptr;
    }

    GtkWidget* submenu(const std::string& label) const {
        GtkWidget* top = find_item(menubar(), label);
        return top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
    }

    void install_app_menu() {
        auto installed = m_ui->install_menu(app_menu(), [this](const std::string& id) { m_items.push_back(id); });
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_NE(menubar(), nullptr);
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(menubar()); }));
    }

    void wait_loaded() {
        ASSERT_TRUE(spin_until([&] { return m_loads > 0; })) << "the page never finished loading";
    }

    // The page's answer to a script, as text.
    std::string eval(const std::string& script) {
        struct Pending {
            bool done = false;
            std::string value;
        } pending;
        webkit_web_view_evaluate_javascript(
            view(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (value) {
                    gchar* text = jsc_value_to_string(value);
                    p->value = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    p->value = std::string("error: ") + error->message;
                    g_error_free(error);
                }
                p->done = true;
            },
            &pending);
        EXPECT_TRUE(spin_until([&] { return pending.done; })) << "no answer to " << script;
        return pending.value;
    }

    inline static std::filesystem::path s_data;
    inline static std::pair<const char*, std::optional<std::string>> s_saved_env[] = {
        {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
    int m_loads = 0;  // finished page loads of the current window
    std::unique_ptr<Ui> m_ui;
    GtkWidget* m_window = nullptr;
    std::vector<std::string> m_items;
};

TEST_F(UiGtk, WindowOpensWithTitleAndDefaultSize) {
    EXPECT_TRUE(m_ui->has_window());
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(m_window)), "QIR Desktop");
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 1024);
    // The X window itself, as the server has it (no window manager adds a frame here).
    int x = 0, y = 0;
    gdk_window_get_geometry(gtk_widget_get_window(m_window), &x, &y, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 1024);
    ASSERT_NE(view(), nullptr);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view())));
}

TEST_F(UiGtk, TheWindowCarriesTheApplicationsIcon) {
    EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(m_window)), nullptr) << "no icon configured, none set";
    auto config = app_window();
    config.icon_path = (qir::test::source_dir() / "resources" / "icons" / "32x32.png").string();
    open(config);
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(m_window));
    ASSERT_NE(icon, nullptr);
    // 32 x 32 RGBA: 4,096 bytes of pixels.
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);

    // A missing icon file is logged and the window opens all the same.
    config.icon_path = "/nonexistent/icon.png";
    open(config);
    EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(m_window)), nullptr);
}

TEST_F(UiGtk, AWindowLargerThanTheScreenOpensWithinItsWorkArea) {
    // The test server's screen is 1920 x 1200 and has no panels: that is its work area.
    auto config = app_window();
    config.width = 2600;
    config.height = 1600;
    config.min_width = 2000;
    config.min_height = 1300;
    open(config);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1200);
    auto hints = run_tool({"xprop", "-id", xid_of(m_window), "WM_NORMAL_HINTS"});
    ASSERT_EQ(hints.status, 0) << hints.error;
    EXPECT_NE(hints.out.find("minimum size: 1920 by 1200"), std::string::npos) << hints.out;
}

TEST_F(UiGtk, WindowCannotShrinkBelowMinimum) {
    // What a window manager enforces: the minimum in WM_NORMAL_HINTS.
    auto hints = run_tool({"xprop", "-id", xid_of(m_window), "WM_NORMAL_HINTS"});
    ASSERT_EQ(hints.status, 0) << hints.error;
    EXPECT_NE(hints.out.find("minimum size: 900 by 768"), std::string::npos) << hints.out;

    // What GTK enforces itself: a smaller request is raised to the minimum, a larger one is kept.
    struct Case {
        int request_w, request_h, want_w, want_h;
    } cases[] = {{400, 300, 900, 768}, {1000, 800, 1000, 800}, {899, 1100, 900, 1100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request_w << "x" << c.request_h);
        gtk_window_resize(GTK_WINDOW(m_window), c.request_w, c.request_h);
        GdkWindow* gdk = gtk_widget_get_window(m_window);
        bool reached = spin_until([&] { return gdk_window_get_width(gdk) == c.want_w && gdk_window_get_height(gdk) == c.want_h; }, 3000);
        EXPECT_TRUE(reached) << "window is " << gdk_window_get_width(gdk) << "x" << gdk_window_get_height(gdk);
    }
}

TEST_F(UiGtk, MenuHasTheApplicationsSubmenusWithLinuxItems) {
    ASSERT_NO_FATAL_FAILURE(install_app_menu());
    EXPECT_EQ(entries(menubar()), (std::vector<std::string>{"QIR", "File", "Edit", "View", "Help"}));
    // Services and Hide Others have no desktop counterpart; the separators around them do not pile up.
    EXPECT_EQ(entries(submenu("QIR")), (std::vector<std::string>{"About QIR — Torvan Digital Intelligence", "-", "Settings…", "-",
                                                                  "Hide", "-", "Quit"}));
    EXPECT_EQ(entries(submenu("File")), (std::vector<std::string>{"New Chat", "-", "Close Window"}));
    EXPECT_EQ(entries(submenu("Edit")),
              (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}));
    EXPECT_EQ(entries(submenu("View")).size(), 12u);
    EXPECT_EQ(entries(submenu("Help")), (std::vector<std::string>{"Help for This Page", "-", "QIR Help"}));

    // The shown accelerators, including the edit keys that the web view handles itself.
    struct Case {
        const char* menu;
        const char* item;
        guint key;
        GdkModifierType mods;
    } cases[] = {
        {"QIR", "Settings…", GDK_KEY_comma, GDK_CONTROL_MASK},
        {"QIR", "Quit", GDK_KEY_q, GDK_CONTROL_MASK},
        {"View", "Intelligence", GDK_KEY_i, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
        {"Help", "Help for This Page", GDK_KEY_F1, GdkModifierType(0)},
        {"Edit", "Copy", GDK_KEY_c, GDK_CONTROL_MASK},
        {"Edit", "Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        GtkWidget* item = find_item(submenu(c.menu), c.item);
        ASSERT_NE(item, nullptr);
        auto [key, mods] = shown_accel(item);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(mods, c.mods);
    }
}

TEST_F(UiGtk, AcceleratorKeysSendTheItemIds) {
    ASSERT_NO_FATAL_FAILURE(install_app_menu());
    struct Case {
        const char* keys;
        const char* id;
    } cases[] = {
        {"ctrl+1", "nav:/"},
        {"ctrl+comma", "nav:/settings"},
        {"F1", "action:help-context"},
        {"ctrl+n", "action:new-chat"},
        {"ctrl+shift+i", "nav:/intelligence"},
        {"ctrl+0", "nav:/clients"},
        {"ctrl+8", "nav:/connections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        m_items.clear();
        // A bare digit is the page's, not a menu key: only the accelerator that follows
        // it may arrive (the server delivers the two presses in order).
        ASSERT_NO_FATAL_FAILURE(press_keys(m_window, "2"));
        ASSERT_NO_FATAL_FAILURE(press_keys(m_window, c.keys));
        EXPECT_TRUE(spin_until([&] { return !m_items.empty(); })) << "no menu event";
        EXPECT_EQ(m_items, std::vector<std::string>{c.id});
    }
}

TEST_F(UiGtk, ChoosingItemsSendsIdsAndOpensAbout) {
    ASSERT_NO_FATAL_FAILURE(install_app_menu());
    const std::pair<const char*, const char*> clicks[] = {
        {"QIR", "Settings…"}, {"View", "Chat"}, {"Help", "QIR Help"}, {"File", "New Chat"}};
    for (auto [menu, label] : clicks) {
        GtkWidget* item = find_item(submenu(menu), label);
        ASSERT_NE(item, nullptr) << label;
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
    }
    EXPECT_EQ(m_items, (std::vector<std::string>{"nav:/settings", "nav:/", "nav:/help", "action:new-chat"}));

    gtk_menu_item_activate(GTK_MENU_ITEM(find_item(submenu("QIR"), "About QIR — Torvan Digital Intelligence")));
    ASSERT_TRUE(spin_until([] { return !toplevels(GTK_TYPE_ABOUT_DIALOG).empty(); })) << "no about dialog";
    auto* about = GTK_ABOUT_DIALOG(toplevels(GTK_TYPE_ABOUT_DIALOG)[0]);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "QIR — Torvan Digital Intelligence");
    EXPECT_STREQ(gtk_about_dialog_get_comments(about), "Torvan Digital Intelligence");
    EXPECT_STREQ(gtk_about_dialog_get_copyright(about), "© Torvan Digital");
    EXPECT_STREQ(gtk_about_dialog_get_website(about), "https://torvan.example");
    EXPECT_EQ(gtk_about_dialog_get_version(about), nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), GTK_WINDOW(m_window));
    EXPECT_EQ(m_items.size(), 4u) << "the about item is the platform's, not a menu event";
    gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_TRUE(spin_until([] { return toplevels(GTK_TYPE_ABOUT_DIALOG).empty(); })) << "the about dialog stayed";
}

TEST_F(UiGtk, EditItemsActOnThePage) {
    ASSERT_NO_FATAL_FAILURE(open(app_window("data:text/html,<p>copied%20by%20the%20menu</p>")));
    ASSERT_NO_FATAL_FAILURE(install_app_menu());
    ASSERT_NO_FATAL_FAILURE(wait_loaded());
    ASSERT_EQ(eval("document.body.innerText"), "copied by the menu");
    ASSERT_EQ(eval("window.getSelection().toString()"), "");

    gtk_menu_item_activate(GTK_MENU_ITEM(find_item(submenu("Edit"), "Select All")));
    EXPECT_TRUE(spin_until([&] { return eval("window.getSelection().toString()") == "copied by the menu"; }))
        << "Select All did not select the page";

    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "before", -1);
    gtk_menu_item_activate(GTK_MENU_ITEM(find_item(submenu("Edit"), "Copy")));
    auto clipboard_text = [&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    };
    EXPECT_TRUE(spin_until([&] { return clipboard_text() == "copied by the menu"; })) << "clipboard: " << clipboard_text();
    EXPECT_TRUE(m_items.empty());
}

// Every way out: the close button, Ctrl+Q, and the Quit and Close Window items.
TEST_F(UiGtk, EachQuitRouteRequestsExitOnce) {
    ASSERT_NO_FATAL_FAILURE(install_app_menu());
    struct Case {
        const char* name;
        std::function<void()> trigger;
    } cases[] = {
        {"close button", [&] { gtk_window_close(GTK_WINDOW(m_window)); }},
        {"ctrl+q", [&] { press_keys(m_window, "ctrl+q"); }},
        {"Quit item", [&] { gtk_menu_item_activate(GTK_MENU_ITEM(find_item(submenu("QIR"), "Quit"))); }},
        {"Close Window item", [&] { gtk_menu_item_activate(GTK_MENU_ITEM(find_item(submenu("File"), "Close Window"))); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!m_ui) {
            ASSERT_NO_FATAL_FAILURE(open(app_window()));
            ASSERT_NO_FATAL_FAILURE(install_app_menu());
        }
        std::vector<RunEvent> events;
        bool timed_out = false;
        guint guard = g_timeout_add(WAIT_MS, [](gpointer self) -> gboolean {
            static_cast<Ui*>(self)->request_exit();
            return G_SOURCE_REMOVE;
        }, m_ui.get());
        m_ui->run([&] { c.trigger(); }, [&](RunEvent e) {
            events.push_back(e);
            // A second request while the first is handled changes nothing.
            if (e == RunEvent::ExitRequested) m_ui->request_exit();
        });
        if (!g_source_remove(guard)) timed_out = true;
        EXPECT_FALSE(timed_out) << "nothing asked for the exit";
        EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ExitRequested, RunEvent::Exit}));
        // The request ends the loop; the window itself stays until the shell is torn down.
        EXPECT_TRUE(m_ui->has_window());
        EXPECT_TRUE(gtk_widget_get_visible(m_window));
        // An exit is requested once per shell: the next route gets a fresh window.
        m_ui.reset();
        spin_until([] { return toplevels(GTK_TYPE_WINDOW).empty(); }, 2000);
    }
}

TEST_F(UiGtk, RunStartsWithReadyAndRunsPostsOnTheMainThread) {
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    std::thread poster;
    m_ui->post([&] { order.push_back("posted before run"); });
    guint guard = g_timeout_add(WAIT_MS, [](gpointer self) -> gboolean {
        static_cast<Ui*>(self)->request_exit();
        return G_SOURCE_REMOVE;
    }, m_ui.get());
    m_ui->run(
        [&] {
            order.push_back("ready");
            poster = std::thread([&] {
                m_ui->post([&] {
                    order.push_back("posted from a thread");
                    threads.push_back(std::this_thread::get_id());
                });
                m_ui->request_exit();
            });
        },
        [&](RunEvent e) {
            order.push_back(e == RunEvent::ExitRequested ? "exit requested" : "exit");
            threads.push_back(std::this_thread::get_id());
        });
    poster.join();
    bool guard_fired = !g_source_remove(guard);
    EXPECT_FALSE(guard_fired);
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "posted before run", "posted from a thread", "exit requested", "exit"}));
    for (auto id : threads) EXPECT_EQ(id, main_thread);
}

TEST_F(UiGtk, ExitRequestedBeforeRunEndsTheRunAfterReady) {
    std::vector<std::string> order;
    m_ui->request_exit();
    // The loop turns before run(), as it does while the window is being set up.
    spin_until([] { return !g_main_context_pending(nullptr); }, 500);
    bool lost = false;
    guint guard = g_timeout_add(WAIT_MS, [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &lost);
    m_ui->run([&] { order.push_back("ready"); },
              [&](RunEvent e) { order.push_back(e == RunEvent::ExitRequested ? "exit requested" : "exit"); });
    if (!lost) g_source_remove(guard);
    EXPECT_FALSE(lost) << "the early request was lost";
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "exit requested", "exit"}));
}

TEST_F(UiGtk, FocusWindowBringsBackAHiddenMinimisedWindow) {
    EXPECT_FALSE(m_ui->focus_window("settings"));

    // Another window takes the keyboard focus first.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 200);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); })) << "the other window never got the focus";

    // Xvfb runs no window manager, so iconifying a mapped window asks a manager that is
    // not there and nothing happens. Minimised-and-hidden is observable, though: GDK
    // keeps the minimised state itself for an unmapped window, and a window mapped
    // without un-minimising would come back still marked minimised.
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    gtk_widget_hide(m_window);
    gtk_window_iconify(GTK_WINDOW(m_window));
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(m_window); }));
    ASSERT_TRUE(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);

    EXPECT_TRUE(m_ui->focus_window("main"));
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(m_window) && gdk_window_is_viewable(gdk); })) << "not shown";
    EXPECT_FALSE(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    EXPECT_TRUE(spin_until([&] { return gtk_window_is_active(GTK_WINDOW(m_window)); })) << "no keyboard focus";
    auto focus = run_tool({"xdotool", "getwindowfocus"});
    ASSERT_EQ(focus.status, 0) << focus.error;
    EXPECT_EQ(focus.out, xid_of(m_window) + "\n");
    gtk_widget_destroy(other);
}

TEST_F(UiGtk, MessageDialogShowsItsKindAndCloses) {
    struct Case {
        DialogKind kind;
        GtkMessageType type;
    } cases[] = {{DialogKind::Info, GTK_MESSAGE_INFO}, {DialogKind::Warning, GTK_MESSAGE_WARNING}, {DialogKind::Error, GTK_MESSAGE_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        struct Seen {
            GtkWidget* main = nullptr;
            std::string title, text, keys_error;
            GtkMessageType type = GTK_MESSAGE_OTHER;
            bool modal = false, transient = false, found = false, forced = false;
        } seen;
        seen.main = m_window;
        // The user's part: look at the dialog, then press Return in it once the X server shows
        // it. A focus request that still fails is tried again on the next tick; the guard only
        // ends a test that would otherwise hang.
        guint look = g_timeout_add(50, [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            auto dialogs = toplevels(GTK_TYPE_MESSAGE_DIALOG);
            if (dialogs.empty() || !gtk_widget_get_mapped(dialogs[0]) || !viewable_on_server(dialogs[0])) return G_SOURCE_CONTINUE;
            GtkWidget* d = dialogs[0];
            s->found = true;
            s->title = gtk_window_get_title(GTK_WINDOW(d));
            gchar* text = nullptr;
            g_object_get(d, "text", &text, "message-type", &s->type, nullptr);
            s->text = text ? text : "";
            g_free(text);
            s->modal = gtk_window_get_modal(GTK_WINDOW(d));
            s->transient = gtk_window_get_transient_for(GTK_WINDOW(d)) == GTK_WINDOW(s->main);
            auto r = run_tool({"timeout", "10", "xdotool", "windowfocus", "--sync", xid_of(d), "key", "Return"});
            if (r.status == 0) return G_SOURCE_REMOVE;
            s->keys_error = r.error;
            return G_SOURCE_CONTINUE;
        }, &seen);
        guint guard = g_timeout_add(HANG_MS, [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            s->forced = true;
            for (GtkWidget* d : toplevels(GTK_TYPE_MESSAGE_DIALOG)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_NONE);
            return G_SOURCE_REMOVE;
        }, &seen);

        m_ui->show_message_dialog(c.kind, "QIR Desktop", "QIR's database is in use by another copy of QIR.");

        g_source_remove(guard);
        // The look is gone once its key press went through; otherwise it is still waiting.
        if (GSource* pending = g_main_context_find_source_by_id(nullptr, look)) g_source_destroy(pending);
        EXPECT_TRUE(seen.found);
        EXPECT_FALSE(seen.forced) << "Return did not dismiss the dialog " << seen.keys_error;
        EXPECT_EQ(seen.title, "QIR Desktop");
        EXPECT_EQ(seen.text, "QIR's database is in use by another copy of QIR.");
        EXPECT_EQ(seen.type, c.type);
        EXPECT_TRUE(seen.modal);
        EXPECT_TRUE(seen.transient);
        EXPECT_TRUE(toplevels(GTK_TYPE_MESSAGE_DIALOG).empty()) << "the dialog outlived the call";
    }
}

TEST_F(UiGtk, BadMenusAreRefusedWithoutTouchingTheWindow) {
    struct Case {
        const char* name;
        MenuItem item;
        const char* error_part;
    } cases[] = {
        {"modifier only", custom("A", "action:a", "CmdOrCtrl+"), "invalid accelerator \"CmdOrCtrl+\""},
        {"unknown modifier", custom("A", "action:a", "Hyper+K"), "unknown modifier \"Hyper\""},
        {"unknown key", custom("A", "action:a", "Ctrl+Launch"), "invalid accelerator \"Ctrl+Launch\""},
        {"no id", custom("A", ""), "menu item \"A\" has no id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuBar bar;
        bar.submenus.push_back({"File", {custom("Fine", "action:fine", "CmdOrCtrl+N"), c.item}});
        auto installed = m_ui->install_menu(bar, [](const std::string&) {});
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
        EXPECT_EQ(menubar(), nullptr);
    }
    // Nothing of the refused bars answers a key either.
    ASSERT_NO_FATAL_FAILURE(install_app_menu());
    ASSERT_NO_FATAL_FAILURE(press_keys(m_window, "ctrl+n"));
    EXPECT_TRUE(spin_until([&] { return !m_items.empty(); }));
    EXPECT_EQ(m_items, std::vector<std::string>{"action:new-chat"});
}

// A page server on the loopback interface; each request is counted.
class PageServer {
public:
    explicit PageServer(std::string body) {
        m_server.Get(".*", [this, body](const httplib::Request& req, httplib::Response& res) {
            ++m_requests;
            if (req.path == "/frame.html")
                res.set_content("<script>window.frameSaw = typeof window.__QIR_KEY__;</script>", "text/html");
            else
                res.set_content(body, "text/html");
        });
        m_server.set_keep_alive_max_count(1);  // so that stopping waits for no idle connection
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // Bound and listening already: connections queue until the accept loop runs.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~PageServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int requests() const { return m_requests; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_requests{0};
};

std::string navigation_uri(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

constexpr const char* PAGE =
    "<!doctype html><script>window.sawAtStart = typeof window.__QIR_KEY__;</script>"
    "<iframe src=\"/frame.html\"></iframe>";

TEST_F(UiGtk, InjectedScriptRunsFirstOnlyInTheBridgesTopFrame) {
    PageServer bridge(PAGE);
    PageServer other(PAGE);

    auto config = app_window(bridge.origin() + "/");
    config.origin = bridge.origin();
    config.injected_script = "window.__QIR_KEY__ = 'launch-key';";
    ASSERT_NO_FATAL_FAILURE(open(config));
    ASSERT_NO_FATAL_FAILURE(wait_loaded());
    EXPECT_EQ(eval("window.sawAtStart"), "string") << "the key came after the page's own script";
    EXPECT_EQ(eval("window.__QIR_KEY__"), "launch-key");
    ASSERT_TRUE(spin_until([&] { return eval("typeof document.querySelector('iframe').contentWindow.frameSaw") == "string"; }))
        << "the frame never loaded";
    EXPECT_EQ(eval("document.querySelector('iframe').contentWindow.frameSaw"), "undefined") << "the key reached a frame";

    // The same page from another origin (another port) gets no key.
    config.url = other.origin() + "/";
    ASSERT_NO_FATAL_FAILURE(open(config));
    ASSERT_NO_FATAL_FAILURE(wait_loaded());
    EXPECT_EQ(eval("window.sawAtStart"), "undefined");
    EXPECT_EQ(eval("typeof window.__QIR_KEY__"), "undefined");
}

TEST_F(UiGtk, TheViewDoesNotNavigateAwayFromTheInterface) {
    PageServer bridge(PAGE);
    PageServer other(PAGE);
    auto config = app_window(bridge.origin() + "/");
    config.origin = bridge.origin();
    ASSERT_NO_FATAL_FAILURE(open(config));
    ASSERT_NO_FATAL_FAILURE(wait_loaded());

    // An emission hook sees every navigation decision before any handler; a handler
    // connected after the window's own sees only those the window let through.
    struct Seen {
        std::vector<std::string> asked, let_through;
    } seen;
    guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint n, const GValue* params, gpointer data) -> gboolean {
            if (n >= 3 && g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
                static_cast<Seen*>(data)->asked.push_back(navigation_uri(WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]))));
            return TRUE;
        },
        &seen, nullptr);
    g_signal_connect(view(), "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
                             static_cast<Seen*>(data)->let_through.push_back(navigation_uri(d));
                         return FALSE;
                     }),
                     &seen);

    const std::string away = other.origin() + "/elsewhere";
    eval("location.href = '" + away + "'; 0");
    EXPECT_TRUE(spin_until([&] { return std::find(seen.asked.begin(), seen.asked.end(), away) != seen.asked.end(); }));
    eval("location.href = '" + bridge.origin() + "/second'; 0");
    EXPECT_TRUE(spin_until([&] { return webkit_web_view_get_uri(view()) == bridge.origin() + "/second" && !webkit_web_view_is_loading(view()); }));
    g_signal_remove_emission_hook(signal, hook);

    EXPECT_EQ(std::count(seen.let_through.begin(), seen.let_through.end(), away), 0);
    EXPECT_EQ(std::count(seen.let_through.begin(), seen.let_through.end(), bridge.origin() + "/second"), 1);
    EXPECT_EQ(other.requests(), 0);
}

// Without a display the window cannot exist, and the caller hears so. GTK initialises
// once per process, so this runs in a fresh child process.
TEST(UiGtkNoDisplay, MakeFailsWithoutADisplay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("GDK_BACKEND", "x11", 1);
            auto ui = make_gtk_ui(app_window());
            std::_Exit(!ui && ui.error() == "no display could be opened" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
