#include "shell/store.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "shell/events.hpp"

#include <utility>
#include <vector>

namespace qir::shell {
namespace {

constexpr auto AUTOSAVE_DELAY = std::chrono::milliseconds(100);
constexpr std::string_view LOG = "qir_desktop_lib::store";

}  // namespace

Store::Store(std::filesystem::path path, EventHub* events) : m_path(std::move(path)), m_events(events) {}

Store::~Store() { m_contents.lock()->autosave.stop(); }

void Store::load() {
    std::error_code ec;
    if (!std::filesystem::exists(m_path, ec)) return;
    nlohmann::json members;
    std::optional<std::vector<std::string>> refused;
    auto text = file_read::read_own(m_path);
    if (text) refused = json_depth::parse_members(*text, STORE_MAX_DEPTH, members);
    if (refused && refused->empty()) {
        m_contents.lock()->map = std::move(members);
        return;
    }
    // What cannot be read is never overwritten: an unreadable file is moved aside and the store
    // starts empty; a file with members nested too deep is copied aside and the store keeps the
    // members it could read.
    auto aside = fs_atomic::unreadable_name(m_path, rt::clock().now());
    if (refused) {
        // The copy is of the bytes just read, so it is the file the members came from.
        if (auto copied = fs_atomic::write_file(aside, *text); !copied) ec = std::make_error_code(std::errc::io_error);
    } else {
        std::filesystem::rename(m_path, aside, ec);
    }
    if (ec) {
        auto blocked = fmt::format("{} could not be read and could not be set aside ({})", m_path.filename().string(), ec.message());
        log::warn(LOG, "[store] {}", blocked);
        m_contents.lock()->blocked = std::move(blocked);
        return;
    }
    if (refused) {
        m_contents.lock()->map = std::move(members);
        log::warn(LOG, "[store] {} holds {} member(s) nested too deep to read; kept a copy as {}", m_path.filename().string(),
                  refused->size(), aside.filename().string());
    } else {
        log::warn(LOG, "[store] {} could not be read; set aside as {}", m_path.filename().string(), aside.filename().string());
    }
    if (m_on_set_aside) m_on_set_aside(m_path, aside, refused.value_or(std::vector<std::string>{}));
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
    auto contents = m_contents.lock();
    auto it = contents->map.find(key);
    if (it == contents->map.end()) return std::nullopt;
    return *it;
}

void Store::set(const std::string& key, nlohmann::json value) {
    m_contents.lock()->map[key] = value;
    changed(key, &value);
}

bool Store::remove(const std::string& key) {
    bool removed = m_contents.lock()->map.erase(key) > 0;
    if (removed) changed(key, nullptr);
    return removed;
}

void Store::changed(const std::string& key, const nlohmann::json* value) {
    {
        auto contents = m_contents.lock();
        contents->dirty = true;
        if (contents->autosave.stopped()) {
            // A weak handle: a store that is gone by the time the save is due is simply not saved.
            contents->autosave = rt::run_after(AUTOSAVE_DELAY, [weak = weak_from_this()](std::stop_token) {
                auto self = weak.lock();
                if (!self) return;
                if (!self->m_contents.lock()->dirty) return;
                if (auto saved = self->save(); !saved)
                    log::warn(LOG, "[store] automatic save of {} failed: {}", self->m_path.filename().string(), saved.error());
            });
        }
    }
    if (m_events) {
        m_events->emit(STORE_CHANGE_EVENT, nlohmann::json{{"path", m_path.filename().string()},
                                                          {"key", key},
                                                          {"value", value ? *value : nlohmann::json()},
                                                          {"exists", value != nullptr}});
    }
}

Result<void> Store::save() {
    std::lock_guard saving(m_save_lock);
    return save_locked();
}

Result<void> Store::set_and_save(const std::string& key, nlohmann::json value) {
    // Held from the change to the revert, so no other save writes the value in between.
    std::lock_guard saving(m_save_lock);
    std::optional<nlohmann::json> previous;
    {
        auto contents = m_contents.lock();
        if (auto it = contents->map.find(key); it != contents->map.end()) previous = *it;
        contents->map[key] = value;
    }
    changed(key, &value);
    auto saved = save_locked();
    if (saved) return saved;
    bool reverted = false;
    {
        auto contents = m_contents.lock();
        auto it = contents->map.find(key);
        if (it != contents->map.end() && *it == value) {
            if (previous) *it = *previous;
            else contents->map.erase(it);
            reverted = true;
        }
    }
    if (reverted) changed(key, previous ? &*previous : nullptr);
    return saved;
}

Result<void> Store::save_locked() {
    std::string text;
    {
        auto contents = m_contents.lock();
        if (contents->blocked) return fail(*contents->blocked);
        text = contents->map.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        contents->dirty = false;
        contents->autosave.stop();
    }
    auto written = fs_atomic::write_file(m_path, text);
    if (!written) m_contents.lock()->dirty = true;
    return written;
}

StoreService::StoreService(std::filesystem::path base, EventHub* events) : m_base(std::move(base)), m_events(events) {}

void StoreService::on_set_aside(SetAsideHook hook) {
    m_opened.lock()->set_aside = std::move(hook);
}

Result<std::shared_ptr<Store>> StoreService::open(const std::string& relative) {
    if (m_base.empty()) return fail("the application data folder could not be resolved");
    auto opened = m_opened.lock();
    auto it = opened->stores.find(relative);
    if (it != opened->stores.end()) return it->second;
    auto store = std::shared_ptr<Store>(new Store(m_base / relative, m_events));
    store->m_on_set_aside = opened->set_aside;
    store->load();
    opened->stores.emplace(relative, store);
    return store;
}

void StoreService::save_all() {
    std::vector<std::shared_ptr<Store>> stores;
    {
        auto opened = m_opened.lock();
        for (auto& [name, store] : opened->stores) stores.push_back(store);
    }
    for (auto& store : stores) {
        if (auto saved = store->save(); !saved) log::warn(LOG, "[store] saving {} at exit failed: {}", store->path().filename().string(), saved.error());
    }
}

}  // namespace qir::shell
