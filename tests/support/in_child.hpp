#pragma once
// Runs a piece of a test in a forked child process, for work that may be done only once per
// process (opening the speech library, which is never closed) or that may end the process.
#include <functional>
#include <optional>
#include <string>

namespace qir::test {

// What `body` returned in the child; nothing when the child did not end normally (a crash, an
// abort, a failed expectation's exit).
std::optional<std::string> in_child(const std::function<std::string()>& body);

}  // namespace qir::test
