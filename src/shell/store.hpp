#pragma once
// The key-value store service: one shared in-memory map per file, loaded on first use,
// saved whole (atomically) on demand, about 100 ms after an unsaved change, and at exit.
// Every change is announced to the interface as "store://change".
#include "core/locked.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {

class EventHub;

inline constexpr const char* STORE_CHANGE_EVENT = "store://change";

class Store : public std::enable_shared_from_this<Store> {
public:
    ~Store();
    std::optional<nlohmann::json> get(const std::string& key) const;
    void set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key);
    // Writes the whole map to its file through a sibling temporary file.
    Result<void> save();
    // Sets the key and saves. When the save fails the key goes back to the value it had
    // (or away again), unless another writer changed it meanwhile: a value that never
    // reached the file is neither served nor written by a later save.
    Result<void> set_and_save(const std::string& key, nlohmann::json value);
    const std::filesystem::path& path() const { return m_path; }

private:
    friend class StoreService;
    Store(std::filesystem::path path, EventHub* events);
    void load();
    void changed(const std::string& key, const nlohmann::json* value);
    Result<void> save_locked();  // with m_save_lock held

    std::filesystem::path m_path;
    EventHub* m_events;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&, const std::vector<std::string>&)> m_on_set_aside;
    // Held across one whole save (copy of the map, then the file write), so saves reach the
    // file in the order they copied the map and a returned save is never undone by an older
    // one. It guards that order, not data; taken before the contents' lock.
    std::mutex m_save_lock;
    struct Contents {
        nlohmann::json map = nlohmann::json::object();
        bool dirty = false;
        rt::Timer autosave;
        // When an unreadable file could not be set aside, saving would destroy it: refuse instead.
        std::optional<std::string> blocked;
    };
    mutable Locked<Contents> m_contents;
};

// Members nested deeper than this are unreadable: writing one out again (indented, by a
// recursive writer) would multiply its size and, deep enough, overflow the stack.
inline constexpr std::size_t STORE_MAX_DEPTH = 256;

class StoreService {
public:
    // `refused` names the members left out of a file otherwise read, which stays where it was;
    // empty when the whole file could not be read and was moved aside.
    using SetAsideHook =
        std::function<void(const std::filesystem::path& original, const std::filesystem::path& set_aside, const std::vector<std::string>& refused)>;

    // `base` is the application data folder; empty when it could not be resolved.
    StoreService(std::filesystem::path base, EventHub* events);

    // The same relative path always gives the same shared store.
    Result<std::shared_ptr<Store>> open(const std::string& relative);
    void save_all();
    // Called when a file that cannot be read as a JSON object was moved aside, or when a copy
    // was kept of a file some of whose members could not be read.
    void on_set_aside(SetAsideHook hook);

private:
    std::filesystem::path m_base;
    EventHub* m_events;
    struct Opened {
        SetAsideHook set_aside;
        std::map<std::string, std::shared_ptr<Store>> stores;
    };
    Locked<Opened> m_opened;
};

}  // namespace qir::shell
