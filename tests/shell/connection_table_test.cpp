#include "shell/connection_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qir::shell {
namespace {

using namespace std::chrono_literals;

// A table whose entries record being closed, by name.
class Table : public ::testing::Test {
protected:
    ConnectionLimits limits() const {
        ConnectionLimits l;
        l.max_connections = 4;
        return l;
    }

    std::shared_ptr<ConnectionTable::Entry> open(const std::string& name, Phase phase, rt::SteadyTime at) {
        auto entry = table.admit([this, name] { ++closed[name]; }, at);
        if (entry) entry->enter(phase, at);
        return entry;
    }

    rt::SteadyTime t0{std::chrono::hours(1000)};
    ConnectionTable table{limits()};
    std::map<std::string, int> closed;
};

TEST_F(Table, WhenFullTheLongestIdleGivesWayThenTheSlowestHeaderSender) {
    auto slow = open("slow headers", Phase::Headers, t0);
    auto older_idle = open("older idle", Phase::Idle, t0 + 1s);
    auto newer_idle = open("newer idle", Phase::Idle, t0 + 2s);
    auto stream = open("stream", Phase::Streaming, t0);
    ASSERT_EQ(table.size(), 4u);

    // Idle ones go first, the one idle longest before the other, even though the header
    // sender has been at it longer.
    ASSERT_TRUE(open("a", Phase::Waiting, t0 + 3s));
    EXPECT_EQ(closed, (std::map<std::string, int>{{"older idle", 1}}));
    ASSERT_TRUE(open("b", Phase::Body, t0 + 3s));
    EXPECT_EQ(closed["newer idle"], 1);
    ASSERT_TRUE(open("c", Phase::Writing, t0 + 3s));
    EXPECT_EQ(closed["slow headers"], 1);
    EXPECT_EQ(table.size(), 4u);

    // Everything left is busy: a stream, a command, a body and an answer. Nothing is dropped
    // for a newcomer, which is turned away instead.
    EXPECT_EQ(open("refused", Phase::Idle, t0 + 4s), nullptr);
    EXPECT_EQ(closed.count("stream"), 0u);
    EXPECT_EQ(closed.count("a"), 0u);
    EXPECT_EQ(table.size(), 4u);
}

TEST_F(Table, SweepClosesWhatOutlastedItsPhase) {
    const ConnectionLimits l = limits();
    struct Case {
        const char* name;
        Phase phase;
        rt::Duration allowed;  // zero: no limit
    };
    const Case cases[] = {
        {"idle", Phase::Idle, l.idle},       {"headers", Phase::Headers, l.headers}, {"body", Phase::Body, l.body},
        {"writing", Phase::Writing, l.write}, {"closing", Phase::Closing, l.closing}, {"waiting", Phase::Waiting, 0ms},
        {"streaming", Phase::Streaming, 0ms},
    };
    ConnectionLimits roomy = l;
    roomy.max_connections = 100;
    ConnectionTable wide(roomy);
    std::map<std::string, int> swept;
    std::vector<std::shared_ptr<ConnectionTable::Entry>> entries;
    for (const auto& c : cases) {
        auto entry = wide.admit([&swept, name = std::string(c.name)] { ++swept[name]; }, t0);
        entry->enter(c.phase, t0);
        entries.push_back(entry);
    }
    for (const auto& c : cases) {
        if (c.allowed == 0ms) continue;
        swept.clear();
        wide.sweep(t0 + c.allowed - 1ms);
        EXPECT_EQ(swept.count(c.name), 0u) << c.name << " closed before its time";
        wide.sweep(t0 + c.allowed);
        EXPECT_EQ(swept.count(c.name), 1u) << c.name << " outlived its time";
    }
    swept.clear();
    wide.sweep(t0 + 24h);
    EXPECT_EQ(swept.count("waiting"), 0u) << "a running command answers whenever it ends";
    EXPECT_EQ(swept.count("streaming"), 0u) << "an open event stream that reads is never cut";

    // A new phase starts its own clock: a request's first byte after a long idle spell.
    entries[0]->enter(Phase::Headers, t0 + 24h);
    swept.clear();
    wide.sweep(t0 + 24h + l.headers - 1ms);
    EXPECT_EQ(swept.count("idle"), 0u);
}

TEST_F(Table, RemovedAndDroppedEntriesLeaveRoom) {
    auto a = open("a", Phase::Waiting, t0);
    auto b = open("b", Phase::Waiting, t0);
    auto c = open("c", Phase::Waiting, t0);
    auto d = open("d", Phase::Idle, t0);
    ASSERT_TRUE(open("e", Phase::Waiting, t0));  // d gives way
    table.remove(d);                               // its connection closing later changes nothing
    EXPECT_EQ(table.size(), 4u);
    table.remove(b);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(open("f", Phase::Waiting, t0));
    table.close_all();
    EXPECT_EQ(closed["a"], 1);
    EXPECT_EQ(closed["f"], 1);
    EXPECT_EQ(closed.count("b"), 0u);
}

}  // namespace
}  // namespace qir::shell
