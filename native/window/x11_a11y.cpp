// Other applications' accessibility trees over AT-SPI. The accessibility bus is looked for
// the way AT-SPI's client library looks for it, and its registry must answer before the
// library is started: the library, once started without a bus, would end the process on its
// first call. Every call it makes waits A11Y_CALL_LIMIT_MS at most.
#include "x11_desktop.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <atspi/atspi.h>
#include <gio/gio.h>

// Xlib last: its macros (None, Bool, Status, True, False) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "x11_connection.hpp"

namespace qir::shell {
namespace {

// How long the bus and the registry have to answer the probe: the first asks may start them.
constexpr int PROBE_LIMIT_MS = 10000;

// The library keeps one connection and one cache for the process and is not safe to use from
// two threads: every call into it, and every release of one of its objects, holds this lock.
std::recursive_mutex& library_lock() {
    static std::recursive_mutex lock;
    return lock;
}

struct ObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// Propagates a failed accessibility call; yields the value otherwise.
#define TRY_A11Y(expr)                                                          \
    ({                                                                          \
        auto&& qir_a11y_result_ = (expr);                                       \
        if (!qir_a11y_result_) return std::unexpected(std::move(qir_a11y_result_).error()); \
        std::move(qir_a11y_result_).value();                                    \
    })

struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};

std::string take_text(gchar* text) {
    std::string value = text ? text : "";
    g_free(text);
    return value;
}

x11::A11yFailure failure_of(GError* error, std::chrono::steady_clock::time_point started) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    std::string message = error->message ? error->message : "";
    auto waited = std::chrono::steady_clock::now() - started;
    bool timed_out = waited >= std::chrono::milliseconds(x11::A11Y_CALL_LIMIT_MS) || message.find("timeout") != std::string::npos ||
                     message.find("Did not receive a reply") != std::string::npos || message.find("NoReply") != std::string::npos;
    if (timed_out) return {x11::A11yCode::NoReply, message};
    if (message.find("UnknownObject") != std::string::npos || message.find("does not exist") != std::string::npos)
        return {x11::A11yCode::Gone, message};
    return {x11::A11yCode::Failed, message};
}

// Runs one library call that reports through a GError.
template <class Call>
auto checked(Call call) -> x11::A11yResult<decltype(call(std::declval<GError**>()))> {
    GError* error = nullptr;
    auto started = std::chrono::steady_clock::now();
    auto value = call(&error);
    if (error) return std::unexpected(failure_of(error, started));
    return value;
}

class AtspiElement final : public x11::A11yElement {
public:
    explicit AtspiElement(AtspiAccessible* object) : m_object(object) {}

    ~AtspiElement() override {
        std::lock_guard hold(library_lock());
        m_object.reset();
    }

    x11::A11yResult<std::string> role_name() override {
        return text_of([&](GError** e) { return atspi_accessible_get_role_name(obj(), e); });
    }
    x11::A11yResult<std::string> name() override {
        return text_of([&](GError** e) { return atspi_accessible_get_name(obj(), e); });
    }
    x11::A11yResult<std::string> description() override {
        return text_of([&](GError** e) { return atspi_accessible_get_description(obj(), e); });
    }

    x11::A11yResult<std::string> label_name() override {
        std::lock_guard hold(library_lock());
        GArray* relations = TRY_A11Y(checked([&](GError** e) { return atspi_accessible_get_relation_set(obj(), e); }));
        Ref<AtspiAccessible> label;
        for (guint i = 0; relations && i < relations->len; ++i) {
            AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
            if (!label && atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY &&
                atspi_relation_get_n_targets(relation) > 0)
                label.reset(atspi_relation_get_target(relation, 0));
            g_object_unref(relation);
        }
        if (relations) g_array_free(relations, TRUE);
        if (!label) return std::string();
        return text_of([&](GError** e) { return atspi_accessible_get_name(label.get(), e); });
    }

    x11::A11yResult<std::string> text() override {
        std::lock_guard hold(library_lock());
        Ref<AtspiText> text(atspi_accessible_get_text_iface(obj()));
        if (!text) return std::string();
        int count = TRY_A11Y(checked([&](GError** e) { return atspi_text_get_character_count(text.get(), e); }));
        return text_of([&](GError** e) { return atspi_text_get_text(text.get(), 0, count, e); });
    }

    x11::A11yResult<x11::A11yStates> states() override {
        std::lock_guard hold(library_lock());
        Ref<AtspiStateSet> set(atspi_accessible_get_state_set(obj()));
        x11::A11yStates states;
        if (!set) return states;
        states.sensitive = atspi_state_set_contains(set.get(), ATSPI_STATE_SENSITIVE);
        states.focused = atspi_state_set_contains(set.get(), ATSPI_STATE_FOCUSED);
        states.manages_descendants = atspi_state_set_contains(set.get(), ATSPI_STATE_MANAGES_DESCENDANTS);
        return states;
    }

    x11::A11yResult<std::optional<std::array<int, 4>>> screen_extents() override {
        std::lock_guard hold(library_lock());
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(obj()));
        if (!component) return std::optional<std::array<int, 4>>();
        AtspiRect* rect = TRY_A11Y(checked([&](GError** e) { return atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, e); }));
        if (!rect) return std::optional<std::array<int, 4>>();
        std::array<int, 4> extents{rect->x, rect->y, rect->width, rect->height};
        g_free(rect);
        return std::optional(extents);
    }

    x11::A11yResult<std::vector<std::string>> action_names() override {
        std::lock_guard hold(library_lock());
        Ref<AtspiAction> action(atspi_accessible_get_action_iface(obj()));
        std::vector<std::string> names;
        if (!action) return names;
        int count = TRY_A11Y(checked([&](GError** e) { return atspi_action_get_n_actions(action.get(), e); }));
        for (int i = 0; i < count; ++i)
            names.push_back(TRY_A11Y(text_of([&](GError** e) { return atspi_action_get_action_name(action.get(), i, e); })));
        return names;
    }

    x11::A11yResult<int> child_count() override {
        std::lock_guard hold(library_lock());
        return checked([&](GError** e) { return atspi_accessible_get_child_count(obj(), e); });
    }

    x11::A11yResult<std::unique_ptr<x11::A11yElement>> child(int index) override {
        std::lock_guard hold(library_lock());
        AtspiAccessible* found = TRY_A11Y(checked([&](GError** e) { return atspi_accessible_get_child_at_index(obj(), index, e); }));
        if (!found) return std::unique_ptr<x11::A11yElement>();
        return std::unique_ptr<x11::A11yElement>(std::make_unique<AtspiElement>(found));
    }

    x11::A11yResult<void> do_action(int index) override {
        std::lock_guard hold(library_lock());
        Ref<AtspiAction> action(atspi_accessible_get_action_iface(obj()));
        if (!action) return std::unexpected(x11::A11yFailure{x11::A11yCode::Unsupported, "no Action interface"});
        gboolean done = TRY_A11Y(checked([&](GError** e) { return atspi_action_do_action(action.get(), index, e); }));
        if (!done) return std::unexpected(x11::A11yFailure{x11::A11yCode::Failed, "the action was refused"});
        return {};
    }

    x11::A11yResult<void> grab_focus() override {
        std::lock_guard hold(library_lock());
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(obj()));
        if (!component) return std::unexpected(x11::A11yFailure{x11::A11yCode::Unsupported, "no Component interface"});
        gboolean done = TRY_A11Y(checked([&](GError** e) { return atspi_component_grab_focus(component.get(), e); }));
        if (!done) return std::unexpected(x11::A11yFailure{x11::A11yCode::Failed, "the focus was refused"});
        return {};
    }

    x11::A11yResult<void> set_text(const std::string& text) override {
        std::lock_guard hold(library_lock());
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(obj()));
        if (!editable) return std::unexpected(x11::A11yFailure{x11::A11yCode::Unsupported, "no EditableText interface"});
        gboolean done = TRY_A11Y(checked([&](GError** e) { return atspi_editable_text_set_text_contents(editable.get(), text.c_str(), e); }));
        if (!done) return std::unexpected(x11::A11yFailure{x11::A11yCode::Failed, "the text was refused"});
        return {};
    }

private:
    AtspiAccessible* obj() const { return m_object.get(); }

    template <class Call>
    static x11::A11yResult<std::string> text_of(Call call) {
        std::lock_guard hold(library_lock());
        gchar* text = TRY_A11Y(checked(call));
        return take_text(text);
    }

    Ref<AtspiAccessible> m_object;
};

class AtspiSession final : public x11::A11ySession {
public:
    explicit AtspiSession(std::unique_lock<std::recursive_mutex> hold) : m_hold(std::move(hold)) {}

    x11::A11yResult<std::unique_ptr<x11::A11yElement>> application(std::int64_t pid) override {
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return std::unexpected(x11::A11yFailure{x11::A11yCode::Failed, "the registry gave no desktop"});
        int count = TRY_A11Y(checked([&](GError** e) { return atspi_accessible_get_child_count(desktop.get(), e); }));
        for (int i = 0; i < count; ++i) {
            auto app = checked([&](GError** e) { return atspi_accessible_get_child_at_index(desktop.get(), i, e); });
            if (!app || !*app) continue;
            Ref<AtspiAccessible> held(*app);
            auto owner = checked([&](GError** e) { return atspi_accessible_get_process_id(held.get(), e); });
            if (owner && static_cast<std::int64_t>(*owner) == pid)
                return std::unique_ptr<x11::A11yElement>(std::make_unique<AtspiElement>(held.release()));
        }
        return std::unique_ptr<x11::A11yElement>();
    }

private:
    std::unique_lock<std::recursive_mutex> m_hold;
};

std::optional<std::string> root_window_address(const std::string& display_name) {
    auto display = x11::OwnDisplay::open(display_name);
    if (!display) return std::nullopt;
    Display* d = (*display)->get();
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> address;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "AT_SPI_BUS", False), 0, 4096, False, XA_STRING, &actual, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 8 && count > 0) address = std::string(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    if (!(*display)->alive()) return std::nullopt;
    return address;
}

// A private connection: the shared one of GIO ends the process when its bus goes away.
Result<Ref<GDBusConnection>> connect_bus(const std::string& address) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (!bus) {
        std::unique_ptr<GError, ErrorFree> owned(error);
        return fail(error ? error->message : "the bus could not be reached");
    }
    return Ref<GDBusConnection>(bus);
}

Result<Ref<GDBusConnection>> session_bus() {
    // Without an address GIO would try to start a bus of its own (dbus-launch) for us.
    if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !given || !*given) return fail("no session bus");
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        std::unique_ptr<GError, ErrorFree> owned(error);
        return fail(fmt::format("no session bus: {}", error ? error->message : "no address"));
    }
    std::string text = take_text(address);
    auto bus = connect_bus(text);
    if (!bus) return fail(fmt::format("no session bus: {}", bus.error()));
    return bus;
}

struct VariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

Result<VariantRef> call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                           GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, PROBE_LIMIT_MS,
                                                  nullptr, &error);
    if (!reply) {
        std::unique_ptr<GError, ErrorFree> owned(error);
        return fail(error ? error->message : "no reply");
    }
    return VariantRef(reply);
}

Result<std::string> accessibility_bus_address(const std::string& display_name) {
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) return std::string(given);
    if (auto published = root_window_address(display_name)) return *published;
    auto session = TRY(session_bus());
    auto reply = call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    if (!reply) return fail(fmt::format("no accessibility bus on the session bus: {}", reply.error()));
    const gchar* address = nullptr;
    g_variant_get(reply->get(), "(&s)", &address);
    return std::string(address ? address : "");
}

Result<void> registry_answers(const std::string& address) {
    auto bus = connect_bus(address);
    if (!bus) return fail(fmt::format("the accessibility bus does not answer: {}", bus.error()));
    auto reply = call(bus->get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), "(v)");
    if (!reply) return fail(fmt::format("the accessibility registry does not answer: {}", reply.error()));
    return {};
}

}  // namespace

Result<std::unique_ptr<x11::A11ySession>> open_x11_accessibility(const std::string& display_name) {
    std::string address = TRY(accessibility_bus_address(display_name));
    TRY(registry_answers(address));
    std::unique_lock hold(library_lock());
    // The library keeps the bus it found first; when the accessibility bus has been started
    // anew (its launcher ended with a session), it is started again on the new one.
    static std::optional<std::string> started_on;
    if (started_on != address) {
        if (started_on) atspi_exit();
        atspi_init();
        // No grace for applications that have only just started: a stalled one stalls a read.
        atspi_set_timeout(x11::A11Y_CALL_LIMIT_MS, -1);
        started_on = address;
    }
    return std::unique_ptr<x11::A11ySession>(std::make_unique<AtspiSession>(std::move(hold)));
}

Result<void> enable_accessibility() {
    auto session = TRY(session_bus());
    auto set = call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                    g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
    if (!set) return fail(fmt::format("accessibility could not be turned on: {}", set.error()));
    return {};
}

}  // namespace qir::shell
