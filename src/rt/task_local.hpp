#pragma once
// A value that belongs to the running task (the run origin of a tool call, for one).
// It is visible to code called inside scope() on the same thread, and to everything that
// code starts through the runtime: rt::spawn, rt::spawn_blocking and timers/loops capture
// the task-local values current at the call and every run of theirs sees them (a timer's
// runs see the values of the moment it was scheduled). Threads started any other way, and
// tasks spawned outside the scope, never see it.
// Each TaskLocal is named by its own tag type, so two values of one type never share a slot:
//   struct RunOriginTag; inline constexpr rt::TaskLocal<RunOriginTag, std::string> RUN_ORIGIN;
// Values are shared read-only between a scope and the tasks it starts, so T must be safe
// to read from several threads at once (as plain values and std::string are).
#include <memory>
#include <utility>

namespace qir::rt {

namespace detail {

// One link of the chain of task-local values a task sees; a newer link for the same
// TaskLocal shadows older ones. Links never change once made, so a chain can be handed
// to another thread by copying its head.
struct LocalLink {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const LocalLink> next;
};
using LocalChain = std::shared_ptr<const LocalLink>;

// The chain of the task running on this thread (the runtime swaps it per task).
LocalChain& current_locals();

}  // namespace detail

template <class Tag, class T>
class TaskLocal {
public:
    constexpr TaskLocal() = default;

    // Runs f with this local set to `value`; the previous value comes back afterwards,
    // also when f throws.
    template <class F>
    decltype(auto) scope(T value, F&& f) const {
        detail::LocalChain& head = detail::current_locals();
        Restore restore{head, head};
        head = std::make_shared<const detail::LocalLink>(
            detail::LocalLink{&KEY, std::make_shared<const T>(std::move(value)), head});
        return std::forward<F>(f)();
    }

    // The value of the innermost scope of this task, or null outside any.
    // It stays valid until that scope ends.
    const T* get() const {
        for (const detail::LocalLink* link = detail::current_locals().get(); link; link = link->next.get()) {
            if (link->key == &KEY) return static_cast<const T*>(link->value.get());
        }
        return nullptr;
    }

private:
    // Its address names the slot: one object per <Tag, T>.
    static constexpr char KEY = 0;

    struct Restore {
        detail::LocalChain& slot;
        detail::LocalChain saved;
        ~Restore() { slot = std::move(saved); }
    };
};

}  // namespace qir::rt
