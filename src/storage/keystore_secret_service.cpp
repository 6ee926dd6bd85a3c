#include "storage/keystore_secret_service.hpp"

#include "core/log.hpp"

#include <fmt/core.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qir::keystore {
namespace {

constexpr const char* VAULT_LABEL = "QIR Desktop vault";
constexpr std::string_view SCHEMA_NAME = "org.freedesktop.Secret.Generic";
constexpr const char* DUPLICATE_ITEMS = "{} keyring items hold it (in the collections {}); keep the current one and remove the others";
constexpr const char* LOCKED_ITEM = "the keyring item is locked";
constexpr const char* QUITTING = "QIR is quitting";
constexpr const char* SILENT_LOG = "[keystore] the system keyring did not answer within {} s; it is not asked again until a retry";
constexpr std::string_view LOG = "qir_desktop_lib::keystore";

// Every keyring operation runs on a thread of its own while its caller waits at most the
// answer limit: a keyring whose unlock prompt nobody answers, or a daemon that hangs, would
// otherwise hold the caller (the start-up among them) for ever. An operation left waiting is
// cancelled, which dismisses its prompt, and keeps running to its end on its own thread.
struct Waits {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    bool stopped = false;  // the process is quitting
    bool silent = false;   // an operation went unanswered: later ones fail at once until forgotten
};

// Never destroyed: an abandoned operation may finish while the process exits.
Waits& waits() {
    static auto* state = new Waits;
    return *state;
}

struct CancellableUnref {
    void operator()(GCancellable* cancellable) const { g_object_unref(cancellable); }
};

template <class T>
Result<T> bounded(std::function<Result<T>(GCancellable*)> operation) {
    auto& state = waits();
    {
        std::lock_guard guard(state.lock);
        if (state.stopped) return fail(QUITTING);
        if (state.silent) return fail(KEYRING_SILENT);
    }
    struct Call {
        std::unique_ptr<GCancellable, CancellableUnref> cancellable{g_cancellable_new()};
        std::optional<Result<T>> answer;  // under the waits' lock
    };
    auto call = std::make_shared<Call>();
    std::thread([call, operation = std::move(operation)] {
        Result<T> answer = fail("the keyring operation failed");
        try {
            answer = operation(call->cancellable.get());
        } catch (const std::exception& e) {
            answer = fail(e.what());
        }
        std::lock_guard guard(waits().lock);
        call->answer = std::move(answer);
        waits().changed.notify_all();
    }).detach();

    std::unique_lock held(state.lock);
    state.changed.wait_for(held, KEYRING_ANSWER_LIMIT, [&] { return call->answer.has_value() || state.stopped; });
    if (call->answer) return std::move(*call->answer);
    const bool quitting = state.stopped;
    if (!quitting) state.silent = true;
    held.unlock();
    g_cancellable_cancel(call->cancellable.get());
    if (quitting) return fail(QUITTING);
    log::warn(LOG, SILENT_LOG, KEYRING_ANSWER_LIMIT.count());
    return fail(KEYRING_SILENT);
}

// Items are searched by the two attributes only, and the schema name is checked on what
// was found: an item of another schema belongs to another program, while one with no
// schema name (written with secret-tool, say) is taken as ours.
const SecretSchema* item_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = SCHEMA_NAME.data();
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::string message_of(GError* error) { return error && error->message ? error->message : "unknown error"; }

// The handle of one item: the connection to the Secret Service and the item's attributes.
struct Entry {
    ServicePtr service;
    TablePtr attributes;
    GCancellable* cancellable = nullptr;  // the operation's, owned by its wait
};

// A connection of its own for each operation: one shared with an operation that was left
// waiting would keep its stuck session.
Result<Entry> open_entry(const std::string& service_name, const std::string& account, GCancellable* cancellable) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
    ErrorPtr error(raw);
    if (!service) return fail(fmt::format("Keystore error: {}", message_of(error.get())));
    TablePtr attributes(
        secret_attributes_build(item_schema(), "service", service_name.c_str(), "account", account.c_str(), nullptr));
    if (!attributes) return fail("Keystore error: the item's attributes were refused");
    return Entry{std::move(service), std::move(attributes), cancellable};
}

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

bool is_ours(SecretItem* item) {
    std::unique_ptr<gchar, decltype(&g_free)> schema(secret_item_get_schema_name(item), g_free);
    return !schema || !*schema || std::string_view(schema.get()) == SCHEMA_NAME;
}

// "login" for /org/freedesktop/secrets/collection/login/3.
std::string collection_of(SecretItem* item) {
    std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    constexpr std::string_view MARK = "/collection/";
    auto at = path.find(MARK);
    if (at == std::string_view::npos) return std::string(path);
    path.remove_prefix(at + MARK.size());
    return std::string(path.substr(0, path.find('/')));
}

// Every item of ours with the entry's attributes, in every collection, locked ones
// included (the search asks to unlock them). Two copies are never told apart by guessing:
// a write to the default collection while the read took a copy elsewhere is how the real
// one got overwritten.
struct Found {
    ItemsPtr all;  // holds the references
    std::vector<SecretItem*> ours;
};

Result<Found> find_items(const Entry& entry, SecretSearchFlags extra) {
    GError* raw = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
    Found found;
    found.all.reset(secret_service_search_sync(entry.service.get(), item_schema(), entry.attributes.get(), flags, entry.cancellable, &raw));
    ErrorPtr error(raw);
    if (error) return fail(message_of(error.get()));
    for (GList* at = found.all.get(); at; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (is_ours(item)) found.ours.push_back(item);
    }
    if (found.ours.size() > 1) {
        std::string where;
        for (auto* item : found.ours) where += (where.empty() ? "" : ", ") + collection_of(item);
        return fail(fmt::format(DUPLICATE_ITEMS, found.ours.size(), where));
    }
    return found;
}

// The item's password; nothing for a missing item. Failures carry libsecret's text only.
// A search rather than secret_service_lookup_sync: the lookup answers "no item" when the item
// exists but stays locked (the unlock prompt dismissed), and a locked vault read as empty
// would be overwritten by the next write with only the secrets written after it.
Result<std::optional<std::string>> read_password(const Entry& entry) {
    auto found = TRY(find_items(entry, SECRET_SEARCH_LOAD_SECRETS));
    if (found.ours.empty()) return std::optional<std::string>{};
    auto* item = found.ours.front();
    if (secret_item_get_locked(item)) return fail(LOCKED_ITEM);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return fail("the keyring item's secret could not be loaded");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // libsecret keeps its copy in memory that it wipes when the value is released.
    return std::optional<std::string>{std::string(bytes ? bytes : "", bytes ? length : 0)};
}

// Replaces the secret of the one item that reads find, in its own collection with its own
// label and attributes; only when there is none is an item made in the default collection.
Result<void> write_password(const Entry& entry, const std::string& password) {
    auto found = TRY(find_items(entry, SECRET_SEARCH_NONE));
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean stored = FALSE;
    if (!found.ours.empty()) {
        auto* item = found.ours.front();
        if (secret_item_get_locked(item)) return fail(LOCKED_ITEM);
        stored = secret_item_set_secret_sync(item, value.get(), entry.cancellable, &raw);
    } else {
        stored = secret_service_store_sync(entry.service.get(), item_schema(), entry.attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           VAULT_LABEL, value.get(), entry.cancellable, &raw);
    }
    ErrorPtr error(raw);
    if (!stored) return fail(message_of(error.get()));
    return {};
}

class SecretServiceBackend final : public VaultBackend {
public:
    explicit SecretServiceBackend(std::string service) : m_service(std::move(service)) {}

    Result<VaultMap> read() override {
        return bounded<VaultMap>([service = m_service](GCancellable* cancellable) -> Result<VaultMap> {
            auto entry = TRY(open_entry(service, VAULT_ACCOUNT, cancellable));
            auto password = read_password(entry);
            if (!password) return fail(fmt::format("Keychain read failed: {}", password.error()));
            if (!*password) return VaultMap{};  // a fresh installation
            return parse_vault_json(**password);
        });
    }

    Result<void> write(const VaultMap& map) override {
        auto text = vault_json(map);
        if (!text) return fail(fmt::format("Failed to write keychain: {}", text.error()));
        // The operation owns its copy of the text, since it may outlive this call.
        auto owned = std::make_shared<SecretText>(std::move(*text));
        wipe(*text);
        return bounded<void>([service = m_service, owned](GCancellable* cancellable) -> Result<void> {
            auto entry = TRY(open_entry(service, VAULT_ACCOUNT, cancellable));
            auto stored = write_password(entry, owned->expose());
            if (!stored) return fail(fmt::format("Failed to write keychain: {}", stored.error()));
            return {};
        });
    }

    Result<std::optional<std::string>> read_legacy_item(const std::string& account) override {
        return bounded<std::optional<std::string>>([service = m_service, account](GCancellable* cancellable) -> Result<std::optional<std::string>> {
            auto entry = TRY(open_entry(service, account, cancellable));
            return read_password(entry);
        });
    }

    Result<void> delete_legacy_item(const std::string& account) override {
        return bounded<void>([service = m_service, account](GCancellable* cancellable) -> Result<void> {
            auto entry = TRY(open_entry(service, account, cancellable));
            GError* raw = nullptr;
            secret_service_clear_sync(entry.service.get(), item_schema(), entry.attributes.get(), entry.cancellable, &raw);
            ErrorPtr error(raw);
            if (error) return fail(message_of(error.get()));
            return {};
        });
    }

private:
    std::string m_service;
};

}  // namespace

std::unique_ptr<VaultBackend> keychain_backend() { return std::make_unique<SecretServiceBackend>(SERVICE); }

void stop_keyring_waits() {
    std::lock_guard guard(waits().lock);
    waits().stopped = true;
    waits().changed.notify_all();
}

void ask_silent_keyring_again() {
    std::lock_guard guard(waits().lock);
    waits().silent = false;
}

}  // namespace qir::keystore
