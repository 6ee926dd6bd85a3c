// A live server's fingerprint and launch description: the file digests against sha256sum,
// the digest cache keyed by size and modification time, and the package runner rules.
#include "mcp/server_identity.hpp"

#include "core/util.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;

// The first word sha256sum prints for the file.
std::string sha256sum(const fs::path& file) {
    test::ProgramRun run = test::run_program({"sha256sum", file.string()});
    EXPECT_EQ(run.status, 0) << "sha256sum " << file;
    return run.output.substr(0, run.output.find(' '));
}

// The modification time as the system keeps it, to put back after a same-size rewrite.
timespec modified(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mtim;
}

void set_modified(const fs::path& file, timespec when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ServerFingerprint, FileLinesAndTheirDigests) {
    test::TempDir dir;
    const fs::path script = dir / "srv" / "server.mjs";
    test::write_file(script, "console.log('serving');\n");
    const std::string s = script.string();
    const std::string digest = sha256sum(script);
    const std::string folder = (dir / "srv.d").string();
    fs::create_directories(folder);
    ASSERT_EQ(digest.size(), 64u);
    struct Case {
        const char* what;
        std::vector<std::string> command_line;
        std::string text;  // what the fingerprint hashes
    };
    const Case cases[] = {
        {"a remote server has no file lines", {}, "fp:sig"},
        {"node has no extension, the absolute script has one", {"/usr/bin/node", s}, "fp:sig\nfile:" + s + ":" + digest},
        {"a relative script gets no line", {"node", "srv/server.mjs"}, "fp:sig"},
        {"a leading dot is no extension", {"node", (dir / ".hidden").string()}, "fp:sig"},
        {"the parent component is no file", {"node", "/srv/.."}, "fp:sig"},
        {"a path that is not there is unreadable", {"node", "/nonexistent/qir/a.mjs"}, "fp:sig\nfile:/nonexistent/qir/a.mjs:unreadable"},
        {"a folder cannot be read", {"node", folder}, "fp:sig\nfile:" + folder + ":unreadable"},
    };
    for (const Case& c : cases) EXPECT_EQ(server_fingerprint("sig", c.command_line), util::sha256_hex(c.text)) << c.what;
    // The fingerprint itself is the SHA-256 of that text: check one against sha256sum too.
    test::write_file(dir / "text", "fp:sig\nfile:" + s + ":" + digest);
    EXPECT_EQ(server_fingerprint("sig", {"/usr/bin/node", s}), sha256sum(dir / "text"));
    EXPECT_NE(server_fingerprint("sig", {}), server_fingerprint("sig2", {})) << "a remote server changes with its signature";
}

TEST(ServerFingerprint, TheCacheFollowsSizeAndModificationTime) {
    test::TempDir dir;
    const fs::path script = dir / "server.mjs";
    test::write_file(script, "version one\n");
    const std::vector<std::string> line{"node", script.string()};
    const std::string first = server_fingerprint("sig", line);
    const timespec when = modified(script);

    // Same size, same time: the cached digest stands until the application restarts.
    test::write_file(script, "version two\n");
    set_modified(script, when);
    EXPECT_EQ(server_fingerprint("sig", line), first);

    // A byte more: hashed again, and the digest is the file's.
    test::write_file(script, "version three\n");
    const std::string third = server_fingerprint("sig", line);
    EXPECT_NE(third, first);
    EXPECT_EQ(lock_file_digests()->entries.at(script.string()).digest, sha256sum(script));

    // Same size, another time: hashed again.
    test::write_file(script, "version four!\n");
    set_modified(script, timespec{when.tv_sec, (when.tv_nsec + 1) % 1000000000});
    EXPECT_EQ(lock_file_digests()->entries.at(script.string()).size, 14u);
    EXPECT_NE(server_fingerprint("sig", line), third);
    EXPECT_EQ(lock_file_digests()->entries.at(script.string()).digest, sha256sum(script));

    // Gone: unreadable, and the fingerprint differs from the readable one.
    const std::string readable = server_fingerprint("sig", line);
    fs::remove(script);
    EXPECT_NE(server_fingerprint("sig", line), readable);
    EXPECT_EQ(file_digest(script), "unreadable");
}

TEST(LaunchDescription, PackageRunnersArePinnedOnlyByAnExactVersion) {
    struct Case {
        std::vector<std::string> command_line;
        RunnerLaunch launch;
    };
    const Case cases[] = {
        {{"npx", "-y", "@scope/tool@1.2.3"}, RunnerLaunch::Fixed},
        {{"/usr/local/bin/npx", "--yes", "-q", "tool@10.0.22"}, RunnerLaunch::Fixed},
        {{"NPX.CMD", "-y", "tool@1.2.3"}, RunnerLaunch::Fixed},
        {{"bunx", "tool@1.2.3"}, RunnerLaunch::Fixed},
        {{"pnpx", "tool@1.2.3"}, RunnerLaunch::Fixed},
        {{"npx", "-y", "@scope/tool"}, RunnerLaunch::Unfixed},
        {{"npx", "-y", "@scope/tool@latest"}, RunnerLaunch::Unfixed},
        {{"npx", "-y", "@scope/tool@1.2"}, RunnerLaunch::Unfixed},
        {{"npx", "-y", "@scope/tool@1.2.3-beta.1"}, RunnerLaunch::Unfixed},
        {{"npx", "--package", "tool@1.2.3"}, RunnerLaunch::Unfixed},
        {{"npx", "@scope@1.2.3"}, RunnerLaunch::Unfixed},
        {{"npx", "@/tool@1.2.3"}, RunnerLaunch::Unfixed},
        {{"npx", "_tool@1.2.3"}, RunnerLaunch::Unfixed},
        {{"npx", "@1.2.3"}, RunnerLaunch::Unfixed},
        {{"npx"}, RunnerLaunch::Unfixed},
        {{"uvx", "-q", "mcp-server-fetch==0.4.1"}, RunnerLaunch::Fixed},
        {{"uvx", "mcp-server-fetch>=0.4.1"}, RunnerLaunch::Unfixed},
        {{"uvx", "-y", "mcp-server-fetch==0.4.1"}, RunnerLaunch::Unfixed},
        {{"node", "/srv/a.mjs"}, RunnerLaunch::NotARunner},
        {{"npx.sh", "tool@1.2.3"}, RunnerLaunch::NotARunner},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.command_line) line += word + " ";
        EXPECT_EQ(package_runner_launch(c.command_line), c.launch) << line;
    }

    struct Name {
        const char* command;
        const char* runner;
    };
    const Name names[] = {{"/opt/bin/NPX.CMD", "npx"}, {"uvx.exe", "uvx"}, {".exe", ""}, {"a.ps1", "a"}, {"x.cmd.bat", "x.cmd"}, {"npx.cmd.exe", "npx"}};
    for (const Name& n : names) EXPECT_EQ(runner_name(n.command), n.runner) << n.command;
    EXPECT_EQ(unfixed_launch_description("npx"),
              "it is started through npx, so its code can change without QIR seeing it (only QIR's built-in servers, remote servers "
              "and a fixed package version such as npx -y package@1.2.3 can be approved in advance)");
}

TEST(LaunchDescription, PackageArgumentsNamesAndVersions) {
    EXPECT_EQ(first_package_argument({"-y", "", "x"}, {"-y"}), "") << "an empty argument is the answer";
    EXPECT_EQ(first_package_argument({"-y", "-q"}, {"-y", "-q"}), std::nullopt) << "nothing left";
    EXPECT_EQ(first_package_argument({"-x", "tool"}, {"-y"}), std::nullopt) << "an unknown option ends the search";
    for (std::string_view good : {"a", "A-b.c_d", "0x"}) EXPECT_TRUE(is_valid_package_name(good)) << good;
    for (std::string_view bad : {"", ".a", "_a", "a/b", "a@b", "a\xc3\xa4"}) EXPECT_FALSE(is_valid_package_name(bad)) << bad;
    for (std::string_view good : {"0.0.0", "1.22.333"}) EXPECT_TRUE(is_exact_version(good)) << good;
    for (std::string_view bad : {"", "1.2", "1.2.3.4", "1..3", "1.2.x", "v1.2.3", "1.2.3 "}) EXPECT_FALSE(is_exact_version(bad)) << bad;
}

}  // namespace
}  // namespace qir::mcp
