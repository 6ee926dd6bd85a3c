// The Node runtime check: node, npm and npx looked up on a PATH of the test's own, with a
// node stand-in that reports the version a case needs.
#include "mcp/node_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qir::node_runtime {
namespace {

namespace fs = std::filesystem;

void program(const fs::path& path, const std::string& version_line) {
    test::write_file(path, "#!/bin/sh\necho '" + version_line + "'\n");
    fs::permissions(path, fs::perms::owner_all);
}

TEST(NodeRuntime, VersionsParseFromNodesOwnOutput) {
    EXPECT_EQ(parse_version("v20.19.2"), (std::pair{20, 19}));
    EXPECT_EQ(parse_version("v22.1.0\n"), (std::pair{22, 1}));
    EXPECT_EQ(parse_version("20.19"), (std::pair{20, 19}));
    EXPECT_FALSE(parse_version("v20"));
    EXPECT_FALSE(parse_version("node"));
    EXPECT_FALSE(parse_version("v-1.2.3"));
}

TEST(NodeRuntime, OneNoticeNamesWhatIsMissingOrTooOld) {
    struct Case {
        const char* name;
        std::optional<std::string> node_version;  // none: no node at all
        bool npm, npx;
        std::string problem_part;  // empty: no problem
    } cases[] = {
        {"everything", "v20.19.0", true, true, ""},
        {"newer", "v22.3.1", true, true, ""},
        {"too old", "v20.18.3", true, true, "node 20.18.3 is too old"},
        {"much too old", "v18.19.0", true, true, "node 18.19.0 is too old"},
        {"no npx", "v20.19.0", true, false, "npx was not found"},
        {"no npm or npx", "v20.19.0", false, false, "npm and npx were not found"},
        {"nothing", std::nullopt, false, false, "node, npm and npx were not found"},
        {"old and no npx", "v16.0.0", true, false, "node 16.0.0 is too old, and npx was not found"},
        {"silent node", "not a version", true, true, "did not report its version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir bin;
        if (c.node_version) program(bin / "node", *c.node_version);
        if (c.npm) program(bin / "npm", "10.0.0");
        if (c.npx) program(bin / "npx", "10.0.0");
        // Relative and empty entries are never searched, and a later folder is reached.
        test::TempDir empty;
        auto found = check("relative/bin::" + empty.path().string() + ":" + bin.path().string());
        if (c.problem_part.empty()) {
            EXPECT_EQ(found.problem, "");
            EXPECT_EQ(found.node, (bin / "node").string());
        } else {
            EXPECT_NE(found.problem.find(c.problem_part), std::string::npos) << found.problem;
            EXPECT_NE(found.problem.find("Node.js 20.19 or later"), std::string::npos) << found.problem;
        }
    }
}

}  // namespace
}  // namespace qir::node_runtime
