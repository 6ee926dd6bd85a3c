#include "kestrum/pipeline/bridge.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qir::kestrum::pipeline {
namespace {

TEST(KestrumVerbs, ChildGroupsAreOneProcessWideSet) {
    // Runners on several threads add and remove their groups; what the exit path sees is
    // exactly the groups still running.
    std::vector<std::thread> runners;
    for (pid_t group = 5000; group < 5008; ++group) {
        runners.emplace_back([group] {
            lock_child_groups()->insert(group);
            if (group % 2 == 0) lock_child_groups()->erase(group);
        });
    }
    for (auto& runner : runners) runner.join();

    auto groups = lock_child_groups();
    for (pid_t group = 5000; group < 5008; ++group) EXPECT_EQ(groups->contains(group), group % 2 == 1) << group;
    for (pid_t group = 5000; group < 5008; ++group) groups->erase(group);
}

}  // namespace
}  // namespace qir::kestrum::pipeline
