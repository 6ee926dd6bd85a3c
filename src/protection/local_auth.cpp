#include "protection/local_auth.hpp"

#include "core/unicode.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "core/log.hpp"

#include <dlfcn.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qir::local_auth {

OwnerPromptLock OWNER_PROMPT_LOCK;

void OwnerPromptLock::lock() {
    std::unique_lock guard(m_lock);
    const std::uint64_t ticket = m_next++;
    m_turn.wait(guard, [&] { return m_serving == ticket; });
}

bool OwnerPromptLock::try_lock() {
    std::lock_guard guard(m_lock);
    if (m_serving != m_next) return false;
    ++m_next;
    return true;
}

void OwnerPromptLock::unlock() {
    {
        std::lock_guard guard(m_lock);
        ++m_serving;
    }
    m_turn.notify_all();
}

namespace {

namespace fs = std::filesystem;

// ---- the shim -----------------------------------------------------------------------

// The shim's exported functions, found by these names.
using AvailableFn = bool (*)();
using VerifyFn = bool (*)(const char* reason, std::int32_t timeout, char** error_out);
using FreeFn = void (*)(char* text);

struct Shim {
    AvailableFn available = nullptr;
    AvailableFn has_biometrics = nullptr;
    VerifyFn verify = nullptr;
    FreeFn free = nullptr;
};

std::mutex SHIM_LOCK;  // guards ACTIVE_SHIM and SHIM_WARNED
std::optional<Shim> ACTIVE_SHIM;
bool SHIM_WARNED = false;

template <class Fn>
Result<Fn> symbol(void* handle, const fs::path& path, const char* name) {
    void* found = dlsym(handle, name);
    if (!found) return fail(fmt::format("{} has no function {}", path.string(), name));
    return reinterpret_cast<Fn>(found);
}

Result<Shim> open_shim(const fs::path& path) {
    // An absolute path, so the loader searches no other folder.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(why ? why : path.string() + " could not be loaded");
    }
    auto resolved = [&]() -> Result<Shim> {
        Shim shim;
        shim.available = TRY(symbol<AvailableFn>(handle, path, "qir_local_auth_available"));
        shim.has_biometrics = TRY(symbol<AvailableFn>(handle, path, "qir_local_auth_has_biometrics"));
        shim.verify = TRY(symbol<VerifyFn>(handle, path, "qir_local_auth_verify"));
        shim.free = TRY(symbol<FreeFn>(handle, path, "qir_local_auth_free"));
        return shim;
    }();
    // A loaded shim is never closed: a prompt may still be running inside it.
    if (!resolved) dlclose(handle);
    return resolved;
}

fs::path shim_beside_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path() / SHIM_FILE;
}

// The active shim, loading the one beside the executable on first need. A missing shim
// is tried again on the next call and makes every check fail closed meanwhile.
Result<Shim> shim() {
    std::lock_guard guard(SHIM_LOCK);
    if (ACTIVE_SHIM) return *ACTIVE_SHIM;
    const fs::path path = shim_beside_executable();
    auto opened = path.empty() ? Result<Shim>(fail("the program's own folder could not be found")) : open_shim(path);
    if (!opened) {
        if (!std::exchange(SHIM_WARNED, true)) log::warn(LOG, "[auth] device-owner check not loaded: {}", opened.error());
        return opened;
    }
    ACTIVE_SHIM = *opened;
    return *opened;
}

// ---- tokens -------------------------------------------------------------------------

struct AuthToken {
    std::string scope;
    std::string token;
    rt::SteadyTime issued;
};

std::mutex TOKENS_LOCK;  // guards TOKENS; held only to prune and insert or remove one
std::vector<AuthToken> TOKENS;  // in issue order; not kept across restarts

// Called with TOKENS_LOCK held.
void prune_expired(rt::SteadyTime now) {
    std::erase_if(TOKENS, [&](const AuthToken& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.issued) >= TOKEN_LIFETIME;
    });
}

}  // namespace

Result<void> load_shim(const std::filesystem::path& path) {
    auto opened = TRY(open_shim(path));
    std::lock_guard guard(SHIM_LOCK);
    ACTIVE_SHIM = opened;
    return {};
}

Result<void> verify_native(std::string_view reason) {
    if (reason.find('\0') != std::string_view::npos) return fail(INVALID_REASON);
    auto lib = shim();
    if (!lib) return fail(fmt::format(SHIM_UNAVAILABLE, lib.error()));
    const std::string text(reason);
    char* error = nullptr;
    const bool verified = lib->verify(text.c_str(), PROMPT_TIMEOUT_SECONDS, &error);
    std::optional<std::string> message;
    if (error) {
        message = unicode::lossy_utf8(error);
        lib->free(error);
    }
    if (verified) return {};
    return fail(message ? *message : std::string(AUTH_FAILED));
}

Result<void> authenticate(std::string_view reason) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    try {
        rt::spawn_blocking([done, text = std::string(reason)] {
            try {
                done->set_value(verify_native(text));
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        return answer.get();
    } catch (const std::exception& e) {
        return fail(fmt::format(TASK_FAILED, e.what()));
    } catch (...) {
        return fail(fmt::format(TASK_FAILED, "unknown error"));
    }
}

bool consume_auth_token(std::string_view scope, std::string_view token) {
    std::lock_guard guard(TOKENS_LOCK);
    prune_expired(rt::clock().steady_now());
    auto found = std::find_if(TOKENS.begin(), TOKENS.end(),
                              [&](const AuthToken& entry) { return entry.scope == scope && entry.token == token; });
    if (found == TOKENS.end()) return false;
    TOKENS.erase(found);
    return true;
}

Result<nlohmann::ordered_json> local_auth_available(shell::App&, const shell::Args&) {
    bool available = false;
    if (auto lib = shim()) available = lib->available();
    // A fixed record: its members in this order.
    return nlohmann::ordered_json{{"available", available}, {"method", available ? METHOD_PASSWORD : METHOD_NONE}, {"label", LABEL_PASSWORD}};
}

Result<nlohmann::json> local_auth_verify(shell::App&, const shell::Args& args) {
    auto reason = TRY(args.text("reason"));
    auto tool = TRY(args.text("tool"));
    TRY_VOID(authenticate(reason));
    std::string token = util::uuid_v4();
    {
        std::lock_guard guard(TOKENS_LOCK);
        const auto now = rt::clock().steady_now();
        prune_expired(now);
        TOKENS.push_back(AuthToken{std::move(tool), token, now});
    }
    return nlohmann::json(token);
}

}  // namespace qir::local_auth
