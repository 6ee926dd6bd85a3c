#pragma once
// FIFOs left where a file is expected, and calls that must answer beside them at once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace qir::test {

// A FIFO at the path, its folder made when missing; fails the test when it cannot be made.
void make_fifo(const std::filesystem::path& path);

// Runs `call` and waits for it to end, at most `limit`: true when it ended. When it did not,
// each FIFO is opened for writing once, which lets an open stuck on it go, so that the test
// still ends (and reports the wait) instead of hanging.
bool ends_beside_fifos(const std::function<void()>& call, const std::vector<std::filesystem::path>& fifos,
                       std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace qir::test
