// The desktop's X11 side: synthetic input through XTEST, the root window read back with the
// pointer drawn in (XFixes) and encoded by libpng, the window manager's client lists and the
// EWMH requests that move, resize, minimise, maximise, activate and close its clients.
// Every call opens its own connection, so nothing is shared between threads.
#include "x11_desktop.hpp"

#include <fmt/core.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>

// Xlib last: its macros (None, Bool, Status, True, False) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include "x11_connection.hpp"

namespace qir::shell {
namespace {

constexpr auto SETTLE = std::chrono::milliseconds(20);
// A spare keycode is lent anew, or given back, only once the client with the keyboard has read
// the keys made with it: toolkits read the keymap again when they learn that it changed, and
// would read the next character's keysym for the previous one's key. A client that answers the
// window manager's ping answers after the events before it; one that does not gets this long.
constexpr auto REMAP_SETTLE = std::chrono::milliseconds(150);
// How long a ping may go unanswered (a busy or stopped client) before the typing goes on.
constexpr auto PING_LIMIT = std::chrono::seconds(2);
// How often those waits ask whether the action is still wanted.
constexpr auto STOP_CHECK = std::chrono::milliseconds(20);
constexpr const char* NO_TEXT_EVENT = "failed creating event to enter the text";

using DisplayPtr = std::unique_ptr<x11::OwnDisplay>;

class XTestConnection final : public x11::InputConnection {
public:
    explicit XTestConnection(DisplayPtr display) : m_display(std::move(display)) {}

    ~XTestConnection() override {
        Display* d = m_display->get();
        for (unsigned button : m_buttons) XTestFakeButtonEvent(d, button, False, CurrentTime);
        for (KeyCode key : m_keys) XTestFakeKeyEvent(d, key, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(SETTLE);
        if (m_used > 0) {
            // A stopped action gives the spares back at once: the keys its client has not read
            // yet may then read as other keysyms, which is part of what was stopped.
            (void)let_the_client_read();
            std::vector<KeySym> none(static_cast<std::size_t>(m_per_code), NoSymbol);
            for (std::size_t i = 0; i < m_used; ++i) XChangeKeyboardMapping(d, m_spares[i], m_per_code, none.data(), 1);
            XSync(d, False);
        }
    }

    Result<void> move_to(int x, int y) override {
        Display* d = m_display->get();
        if (!XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime)) return fail("failed creating event to move the mouse");
        return flush();
    }

    Result<void> press_button(unsigned button) override {
        if (!XTestFakeButtonEvent(m_display->get(), button, True, CurrentTime)) return fail("failed creating event to enter mouse button");
        m_buttons.insert(button);
        return flush();
    }

    Result<void> release_button(unsigned button) override {
        if (!XTestFakeButtonEvent(m_display->get(), button, False, CurrentTime)) return fail("failed creating event to enter mouse button");
        m_buttons.erase(button);
        return flush();
    }

    Result<void> stroke_keysym(unsigned long keysym) override {
        auto [code, shifted] = TRY(keycode_for(keysym));
        KeyCode shift = mapped_keycode(XK_Shift_L, m_per_code).first;
        if (shifted && shift) TRY(key(shift, true));
        TRY(key(code, true));
        TRY(key(code, false));
        if (shifted && shift) TRY(key(shift, false));
        return flush();
    }

    Result<std::pair<int, int>> pointer() override {
        Display* d = m_display->get();
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        bool same_screen = XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
        TRY(m_display->alive());
        if (!same_screen) return fail("the pointer is on another screen");
        return std::pair{root_x, root_y};
    }

    void hear_stop(std::function<Result<void>()> still_wanted) override { m_still_wanted = std::move(still_wanted); }

private:
    Result<void> flush() {
        XFlush(m_display->get());
        return m_display->alive();
    }

    Result<void> key(KeyCode code, bool press) {
        if (!XTestFakeKeyEvent(m_display->get(), code, press ? True : False, CurrentTime))
            return fail(press ? "failed creating event to press the key" : "failed creating event to release the key");
        if (press) m_keys.insert(code);
        else m_keys.erase(code);
        return {};
    }

    // The keycode that gives `keysym` on the first group, and whether Shift is needed.
    Result<std::pair<KeyCode, bool>> keycode_for(unsigned long keysym) {
        if (auto lent = m_lent.find(keysym); lent != m_lent.end()) return std::pair{lent->second, false};
        TRY(read_keymap());
        if (auto [code, level] = mapped_keycode(keysym, 2); code) return std::pair{code, level == 1};
        return std::pair{TRY(lend_spare(keysym)), false};
    }

    // The keymap as the connection found it, and the keycodes without keysyms, highest first.
    // Keys are looked up in this copy, never in Xlib's own: that copy is refreshed from the
    // server on the next lookup after a mapping change (ours included), and a refresh on a
    // connection the server has just closed leaves it unusable, so a lookup then crashes.
    Result<void> read_keymap() {
        if (m_keymap_read) return {};
        Display* d = m_display->get();
        XDisplayKeycodes(d, &m_min_code, &m_max_code);
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(m_min_code), m_max_code - m_min_code + 1, &m_per_code);
        TRY(m_display->alive());
        if (!map) return fail(NO_TEXT_EVENT);
        m_keymap.assign(map, map + static_cast<std::size_t>(m_max_code - m_min_code + 1) * static_cast<std::size_t>(m_per_code));
        XFree(map);
        for (int code = m_max_code; code >= m_min_code; --code) {
            const KeySym* syms = m_keymap.data() + static_cast<std::size_t>(code - m_min_code) * static_cast<std::size_t>(m_per_code);
            if (std::all_of(syms, syms + m_per_code, [](KeySym s) { return s == NoSymbol; })) m_spares.push_back(static_cast<KeyCode>(code));
        }
        m_keymap_read = true;
        return {};
    }

    // The lowest keycode that gives `keysym` on the lowest of the first `levels` levels, and that
    // level; spares never count, since what they give changes as they are lent. {0, 0} for none.
    std::pair<KeyCode, int> mapped_keycode(unsigned long keysym, int levels) const {
        for (int level = 0; level < std::min(levels, m_per_code); ++level)
            for (int code = m_min_code; code <= m_max_code; ++code) {
                const KeySym given = m_keymap[static_cast<std::size_t>(code - m_min_code) * static_cast<std::size_t>(m_per_code) + static_cast<std::size_t>(level)];
                if (given == keysym && std::find(m_spares.begin(), m_spares.end(), code) == m_spares.end()) return {static_cast<KeyCode>(code), level};
            }
        return {0, 0};
    }

    // The next spare keycode takes `keysym` (on both levels, so Shift does not matter). When all
    // are lent, the strokes made so far are read first, and the round starts again.
    Result<KeyCode> lend_spare(unsigned long keysym) {
        TRY(read_keymap());
        if (m_spares.empty()) return fail(NO_TEXT_EVENT);
        if (m_lent.size() == m_spares.size()) {
            TRY(m_display->sync());
            TRY(let_the_client_read());
            TRY(m_display->alive());
            m_lent.clear();
        }
        KeyCode code = m_spares[m_lent.size()];
        KeySym both[2] = {keysym, keysym};
        XChangeKeyboardMapping(m_display->get(), code, 2, both, 1);
        m_used = std::max(m_used, m_lent.size() + 1);
        if (auto mapped = m_display->sync(); !mapped) return fail(mapped.error() == x11::CONNECTION_LOST ? mapped.error() : NO_TEXT_EVENT);
        m_lent.emplace(keysym, code);
        return code;
    }

    // The client window that holds the keyboard focus and answers pings, if any: the focus
    // window or the nearest of its ancestors that lists _NET_WM_PING among its protocols.
    std::optional<Window> pinged_client() {
        Display* d = m_display->get();
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        Atom ping = XInternAtom(d, "_NET_WM_PING", False);
        for (Window w = focus; w != 0 && w != PointerRoot && w != DefaultRootWindow(d);) {
            Atom* protocols = nullptr;
            int count = 0;
            if (XGetWMProtocols(d, w, &protocols, &count)) {
                bool pings = std::find(protocols, protocols + count, ping) != protocols + count;
                XFree(protocols);
                if (pings) return w;
            }
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            w = parent;
        }
        return std::nullopt;
    }

    // Pings `client` and waits for its answer, which it sends to the root window once it has
    // handled every event before the ping; false when none came within PING_LIMIT, the action's
    // stop when it came first.
    Result<bool> pinged(Window client) {
        Display* d = m_display->get();
        Window root = DefaultRootWindow(d);
        if (!m_watching_root) {
            XSelectInput(d, root, SubstructureNotifyMask);
            m_watching_root = true;
        }
        Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), ping = XInternAtom(d, "_NET_WM_PING", False);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = client;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = static_cast<long>(++m_pings);
        event.xclient.data.l[2] = static_cast<long>(client);
        XSendEvent(d, client, False, NoEventMask, &event);
        XFlush(d);
        auto until = std::chrono::steady_clock::now() + PING_LIMIT;
        while (m_display->alive()) {
            while (XPending(d) > 0) {
                XEvent got{};
                XNextEvent(d, &got);
                if (got.type == ClientMessage && got.xclient.message_type == protocols && got.xclient.format == 32 &&
                    static_cast<Atom>(got.xclient.data.l[0]) == ping && static_cast<unsigned long>(got.xclient.data.l[1]) == m_pings &&
                    static_cast<Window>(got.xclient.data.l[2]) == client)
                    return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{ConnectionNumber(d), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(std::min(left, STOP_CHECK).count()));
            TRY(still_wanted());
        }
        return false;
    }

    // Until the client with the keyboard has read the keys sent so far (see REMAP_SETTLE); the
    // server has taken them in already. Fails with the action's stop, at once or meanwhile.
    Result<void> let_the_client_read() {
        TRY(still_wanted());
        if (auto client = pinged_client()) {
            bool answered = TRY(pinged(*client));
            if (answered) return {};
        }
        const auto until = std::chrono::steady_clock::now() + REMAP_SETTLE;
        for (auto left = REMAP_SETTLE; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
            std::this_thread::sleep_for(std::min(left, STOP_CHECK));
            TRY(still_wanted());
        }
        return {};
    }

    Result<void> still_wanted() const { return m_still_wanted ? m_still_wanted() : Result<void>{}; }

    DisplayPtr m_display;
    std::set<unsigned> m_buttons;
    std::set<KeyCode> m_keys;
    bool m_keymap_read = false;
    std::vector<KeySym> m_keymap;  // m_per_code keysyms for each keycode from m_min_code
    int m_min_code = 0, m_max_code = 0, m_per_code = 0;
    std::vector<KeyCode> m_spares;
    std::size_t m_used = 0;  // how many spares have been lent, to be given back
    std::map<unsigned long, KeyCode> m_lent;  // this round's
    bool m_watching_root = false;
    unsigned long m_pings = 0;
    std::function<Result<void>()> m_still_wanted;
};

void write_to_string(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

unsigned channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

// Lays the cursor image (premultiplied ARGB) over the RGB rows.
void draw_cursor(Display* d, std::vector<unsigned char>& rgb, int width, int height) {
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(d);
    if (!cursor) return;
    for (int cy = 0; cy < cursor->height; ++cy)
        for (int cx = 0; cx < cursor->width; ++cx) {
            int x = cursor->x - cursor->xhot + cx, y = cursor->y - cursor->yhot + cy;
            if (x < 0 || y < 0 || x >= width || y >= height) continue;
            auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
            unsigned alpha = argb >> 24;
            if (!alpha) continue;
            unsigned char* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            unsigned src[3] = {(argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff};
            for (int c = 0; c < 3; ++c) px[c] = static_cast<unsigned char>(std::min(255u, src[c] + px[c] * (255 - alpha) / 255));
        }
    XFree(cursor);
}

Result<std::string> encode_png(const std::vector<unsigned char>& rgb, int width, int height, int level) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return fail("screen capture failed: the image could not be encoded");
    png_infop info = png_create_info_struct(png);
    std::string out;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return fail("screen capture failed: the image could not be encoded");
    }
    png_set_write_fn(png, &out, write_to_string, nullptr);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<std::size_t>(y) * width * 3]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The values of a 32-bit (or window) property of `window`.
std::vector<unsigned long> cardinal_property(Display* d, Window window, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(d, window, property, 0, 65536, False, type, &actual, &format, &count, &after, &data) == Success && data) {
        if (format == 32) {
            auto* longs = reinterpret_cast<unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        XFree(data);
    }
    return values;
}

// A request on the user's behalf, as a pager sends it.
constexpr long SOURCE_PAGER = 2;
constexpr long NET_WM_STATE_TOGGLE = 2;

std::string text_property(Display* d, Window window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 65536, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (format == 8) value.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return value;
}

std::set<Atom> atom_set(Display* d, Window window, const char* name) {
    auto values = cardinal_property(d, window, XInternAtom(d, name, False), XA_ATOM);
    return {values.begin(), values.end()};
}

x11::ClientWindow describe_client(Display* d, Window root, unsigned long id) {
    x11::ClientWindow client;
    client.id = id;
    XClassHint hint{};
    if (XGetClassHint(d, id, &hint)) {
        if (hint.res_name) client.instance = hint.res_name;
        if (hint.res_class) client.class_name = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    if (auto pid = cardinal_property(d, id, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL); !pid.empty())
        client.pid = static_cast<std::int64_t>(pid.front());
    client.title = text_property(d, id, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    if (client.title.empty()) client.title = text_property(d, id, "WM_NAME", XA_STRING);

    Window child_root = 0, child = 0;
    int x = 0, y = 0, root_x = 0, root_y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(d, id, &child_root, &x, &y, &width, &height, &border, &depth) &&
        XTranslateCoordinates(d, id, root, 0, 0, &root_x, &root_y, &child))
        client.bounds = std::array<int, 4>{root_x, root_y, static_cast<int>(width), static_cast<int>(height)};

    auto state = atom_set(d, id, "_NET_WM_STATE");
    auto has = [&](const std::set<Atom>& set, const char* name) { return set.contains(XInternAtom(d, name, False)); };
    client.keep_above = has(state, "_NET_WM_STATE_ABOVE");
    client.maximized = has(state, "_NET_WM_STATE_MAXIMIZED_VERT") && has(state, "_NET_WM_STATE_MAXIMIZED_HORZ");
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    auto iconic = cardinal_property(d, id, wm_state, wm_state);
    client.minimized = has(state, "_NET_WM_STATE_HIDDEN") || (!iconic.empty() && iconic.front() == IconicState);
    auto types = atom_set(d, id, "_NET_WM_WINDOW_TYPE");
    client.dock = has(types, "_NET_WM_WINDOW_TYPE_DOCK");
    Atom allowed_name = XInternAtom(d, "_NET_WM_ALLOWED_ACTIONS", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool published = XGetWindowProperty(d, id, allowed_name, 0, 0, False, XA_ATOM, &actual, &format, &count, &after, &data) == Success &&
                     actual == XA_ATOM;
    if (data) XFree(data);
    if (published) {
        auto allowed = atom_set(d, id, "_NET_WM_ALLOWED_ACTIONS");
        client.can_close = has(allowed, "_NET_WM_ACTION_CLOSE");
        client.can_maximize = has(allowed, "_NET_WM_ACTION_MAXIMIZE_HORZ") && has(allowed, "_NET_WM_ACTION_MAXIMIZE_VERT");
    }
    return client;
}

// A client message to the root window, which the window manager acts on.
Result<void> send_to_window_manager(Display* d, Window window, const char* message, std::initializer_list<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, message, False);
    event.xclient.format = 32;
    int i = 0;
    for (long value : data) event.xclient.data.l[i++] = value;
    if (!XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event))
        return fail(fmt::format("the {} request could not be sent", message));
    return {};
}

}  // namespace

Result<std::unique_ptr<x11::InputConnection>> open_x11_input(const std::string& display_name) {
    auto display = TRY(x11::OwnDisplay::open(display_name));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) return fail(std::string(x11::NO_PERMISSION));
    return std::unique_ptr<x11::InputConnection>(std::make_unique<XTestConnection>(std::move(display)));
}

Result<std::string> capture_x11_png(const std::string& display_name, int level, bool trial) {
    auto opened = x11::OwnDisplay::open(display_name);
    if (!opened) return fail("screen capture failed — no X display could be opened");
    Display* d = (*opened)->get();
    Window root = DefaultRootWindow(d);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, root, &attributes)) return fail("screen capture failed — the screen could not be read");
    int width = trial ? 1 : attributes.width, height = trial ? 1 : attributes.height;
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return fail("screen capture failed — the screen could not be read");
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                image->byte_order == LSBFirst;
    for (int y = 0; y < height; ++y) {
        unsigned char* row = &rgb[static_cast<std::size_t>(y) * width * 3];
        if (fast) {
            const auto* src = reinterpret_cast<const unsigned char*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
            for (int x = 0; x < width; ++x) {
                row[x * 3] = src[x * 4 + 2];
                row[x * 3 + 1] = src[x * 4 + 1];
                row[x * 3 + 2] = src[x * 4];
            }
        } else {
            for (int x = 0; x < width; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                row[x * 3] = static_cast<unsigned char>(channel(pixel, image->red_mask));
                row[x * 3 + 1] = static_cast<unsigned char>(channel(pixel, image->green_mask));
                row[x * 3 + 2] = static_cast<unsigned char>(channel(pixel, image->blue_mask));
            }
        }
    }
    XDestroyImage(image);
    if (!trial) draw_cursor(d, rgb, width, height);
    TRY((*opened)->alive());
    return encode_png(rgb, width, height, level);
}

Result<std::vector<x11::ClientWindow>> x11_client_windows(const std::string& display_name, x11::ClientOrder order) {
    auto display = TRY(x11::OwnDisplay::open(display_name));
    Display* d = display->get();
    Window root = DefaultRootWindow(d);
    const char* list_name = order == x11::ClientOrder::Stacking ? "_NET_CLIENT_LIST_STACKING" : "_NET_CLIENT_LIST";
    auto ids = cardinal_property(d, root, XInternAtom(d, list_name, False), XA_WINDOW);
    // The stacking list runs bottom to top.
    if (order == x11::ClientOrder::Stacking) std::reverse(ids.begin(), ids.end());
    std::vector<x11::ClientWindow> windows;
    for (unsigned long id : ids) windows.push_back(describe_client(d, root, id));
    TRY(display->alive());
    return windows;
}

Result<std::uint64_t> x11_active_window(const std::string& display_name) {
    auto display = TRY(x11::OwnDisplay::open(display_name));
    Display* d = display->get();
    auto active = cardinal_property(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    TRY(display->alive());
    return active.empty() ? std::uint64_t{0} : std::uint64_t{active.front()};
}

Result<void> x11_window_request(const std::string& display_name, std::uint64_t window, const x11::WindowRequest& request) {
    using Kind = x11::WindowRequest::Kind;
    auto display = TRY(x11::OwnDisplay::open(display_name));
    Display* d = display->get();
    auto w = static_cast<Window>(window);
    switch (request.kind) {
    case Kind::Close:
        TRY(send_to_window_manager(d, w, "_NET_CLOSE_WINDOW", {CurrentTime, SOURCE_PAGER}));
        break;
    case Kind::ToggleMaximized:
        TRY(send_to_window_manager(d, w, "_NET_WM_STATE",
                                   {NET_WM_STATE_TOGGLE, static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                                    static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), SOURCE_PAGER}));
        break;
    case Kind::Minimize:
        if (!XIconifyWindow(d, w, DefaultScreen(d))) return fail("the minimise request could not be sent");
        break;
    case Kind::Activate:
        // A minimised client comes back when it is mapped (the window manager gets the map
        // request); activation alone leaves it iconic under some window managers.
        XMapRaised(d, w);
        TRY(send_to_window_manager(d, w, "_NET_ACTIVE_WINDOW", {SOURCE_PAGER, CurrentTime, 0}));
        break;
    case Kind::MoveResize: {
        // Static gravity places the client area itself at x, y (where the window list reports
        // it), not its frame; bits 8 to 11 say which of x, y, width, height are given.
        long flags = StaticGravity | SOURCE_PAGER << 12;
        const std::optional<int>* parts[4] = {&request.x, &request.y, &request.width, &request.height};
        long values[4] = {};
        for (int i = 0; i < 4; ++i)
            if (*parts[i]) {
                flags |= 1L << (8 + i);
                values[i] = **parts[i];
            }
        TRY(send_to_window_manager(d, w, "_NET_MOVERESIZE_WINDOW", {flags, values[0], values[1], values[2], values[3]}));
        break;
    }
    }
    // The window may have gone meanwhile, which is no failure of the request.
    XSync(d, False);
    return display->alive();
}

Result<void> close_x11_window(const std::string& display_name, std::uint64_t window) {
    return x11_window_request(display_name, window, x11::WindowRequest{.kind = x11::WindowRequest::Kind::Close});
}

}  // namespace qir::shell
