#include "shell/connection_table.hpp"

#include <optional>

namespace qir::shell {
namespace {

std::int64_t ticks(rt::SteadyTime time) { return time.time_since_epoch().count(); }

std::int64_t ticks(rt::Duration duration) {
    return std::chrono::duration_cast<rt::SteadyTime::duration>(duration).count();
}

}  // namespace

// The phase is published after its start time, and read before it, so that a reader who
// sees a phase never pairs it with the start of the phase before.
void ConnectionTable::Entry::enter(Phase phase, rt::SteadyTime now) {
    m_since.store(ticks(now), std::memory_order_relaxed);
    m_phase.store(phase, std::memory_order_release);
}

std::optional<rt::Duration> ConnectionTable::allowed(Phase phase) const {
    switch (phase) {
        case Phase::Idle: return m_limits.idle;
        case Phase::Headers: return m_limits.headers;
        case Phase::Body: return m_limits.body;
        case Phase::Writing: return m_limits.write;
        case Phase::Closing: return m_limits.closing;
        case Phase::Waiting:
        case Phase::Streaming: return std::nullopt;
    }
    return std::nullopt;
}

void ConnectionTable::unlist(Entry& entry) {
    if (!entry.m_listed) return;
    auto last = m_entries.back();
    m_entries[entry.m_index] = last;
    last->m_index = entry.m_index;
    m_entries.pop_back();
    entry.m_listed = false;
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::admit(std::function<void()> close, rt::SteadyTime now) {
    auto entry = std::make_shared<Entry>();
    entry->m_close = std::move(close);
    entry->enter(Phase::Idle, now);
    std::shared_ptr<Entry> victim;
    {
        std::lock_guard guard(m_lock);
        if (m_entries.size() >= m_limits.max_connections) {
            // Idle ones first, then slow header senders; within each, the oldest.
            Entry* best = nullptr;
            for (auto& candidate : m_entries) {
                auto phase = candidate->phase();
                if (phase != Phase::Idle && phase != Phase::Headers) continue;
                if (!best) {
                    best = candidate.get();
                    continue;
                }
                auto best_phase = best->phase();
                if (phase != best_phase) {
                    if (phase == Phase::Idle) best = candidate.get();
                    continue;
                }
                if (candidate->m_since.load(std::memory_order_relaxed) < best->m_since.load(std::memory_order_relaxed)) best = candidate.get();
            }
            if (!best) return nullptr;
            victim = m_entries[best->m_index];
            unlist(*victim);
        }
        entry->m_index = m_entries.size();
        entry->m_listed = true;
        m_entries.push_back(entry);
    }
    if (victim) victim->m_close();
    return entry;
}

void ConnectionTable::remove(const std::shared_ptr<Entry>& entry) {
    if (!entry) return;
    std::lock_guard guard(m_lock);
    unlist(*entry);
}

std::size_t ConnectionTable::sweep(rt::SteadyTime now) {
    const std::int64_t now_ticks = ticks(now);
    std::vector<std::shared_ptr<Entry>> expired;
    {
        std::lock_guard guard(m_lock);
        for (auto& entry : m_entries) {
            auto limit = allowed(entry->phase());
            if (!limit) continue;
            if (now_ticks - entry->m_since.load(std::memory_order_relaxed) >= ticks(*limit)) expired.push_back(entry);
        }
    }
    // Closing happens on each connection's own thread; an entry leaves the table when its
    // connection has closed, so a close that is slow to land is simply asked again.
    for (auto& entry : expired) entry->m_close();
    return expired.size();
}

bool ConnectionTable::start_sweeping() {
    std::lock_guard guard(m_lock);
    if (m_sweeping || m_entries.empty()) return false;
    m_sweeping = true;
    return true;
}

bool ConnectionTable::keep_sweeping() {
    std::lock_guard guard(m_lock);
    m_sweeping = !m_entries.empty();
    return m_sweeping;
}

rt::Timer sweep_while_open(const std::shared_ptr<ConnectionTable>& table, rt::Duration period) {
    if (!table->start_sweeping()) return {};
    std::weak_ptr<ConnectionTable> weak = table;
    return rt::run_loop(period, [weak, period](std::stop_token) -> std::optional<rt::Duration> {
        auto held = weak.lock();
        if (!held) return std::nullopt;
        held->sweep(rt::clock().steady_now());
        if (!held->keep_sweeping()) return std::nullopt;
        return period;
    });
}

void ConnectionTable::close_all() {
    std::vector<std::shared_ptr<Entry>> all;
    {
        std::lock_guard guard(m_lock);
        all = m_entries;
    }
    for (auto& entry : all) entry->m_close();
}

std::size_t ConnectionTable::size() const {
    std::lock_guard guard(m_lock);
    return m_entries.size();
}

}  // namespace qir::shell
