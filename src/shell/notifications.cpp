#include "shell/notifications.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"

#include <gio/gio.h>

#include <atomic>

namespace qir::shell {
namespace {

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::notifications";
constexpr const char* UNAVAILABLE_LOG = "[notifications] desktop notifications are unavailable: {}";

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* APP_NAME = "QIR Desktop";
// The service's own limit; a service that does not answer must not hold a pool thread long.
constexpr int CALL_TIMEOUT_MS = 5000;

struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

void log_unavailable_once(const char* reason) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) log::warn(LOG_TARGET, UNAVAILABLE_LOG, reason ? reason : "unknown error");
}

void call_notify(const std::string& title, const std::string& body) {
    GError* raw = nullptr;
    // The process-wide shared connection: made on first use, kept for the life of the process.
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorHolder error(raw);
    if (!bus) {
        log_unavailable_once(error ? error->message : nullptr);
        return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* args = g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1);
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), SERVICE, OBJECT_PATH, SERVICE, "Notify", args, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw);
    error.reset(raw);
    if (reply)
        g_variant_unref(reply);
    else
        log_unavailable_once(error ? error->message : nullptr);
}

// Services may read a body as markup, links included, and our bodies quote titles that a
// model chose: the characters that open markup are sent escaped, so the text stays text.
// Quotes stay as they are; they open nothing in a body.
std::string markup_safe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    return out;
}

class SessionBusNotifier final : public Notifier {
public:
    void show(const std::string& title, const std::string& body) override {
        // The bus refuses a whole call whose texts are not UTF-8.
        rt::spawn_blocking([clean_title = unicode::lossy_utf8(title), plain_body = markup_safe(unicode::lossy_utf8(body))] {
            call_notify(clean_title, plain_body);
        });
    }
};

}  // namespace

std::shared_ptr<Notifier> session_bus_notifier() {
    static auto* notifier = new std::shared_ptr<Notifier>(std::make_shared<SessionBusNotifier>());
    return *notifier;
}

void notify(App& app, const std::string& title, const std::string& body) {
    auto notifier = app.state().try_get<Notifier>();
    if (!notifier) notifier = session_bus_notifier();
    notifier->show(title, body);
}

}  // namespace qir::shell
