#pragma once
// An installer script from the web, run only as it was reviewed: downloaded, its SHA-256
// compared with the digest the build pins, kept in a file only this user can reach, compared
// again as it lies there, run by its interpreter, and removed. Without a pinned digest nothing
// is downloaded.
#include "core/limited_run.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell::checked_script {

struct Script {
    std::string url;
    std::string sha256;  // hexadecimal, either case; empty: none pinned
};

struct Failure {
    enum class Kind {
        NotPinned,    // no digest: nothing was downloaded
        Unreachable,  // the download failed; `detail` says how
        Changed,      // the bytes differ from the pinned digest; nothing ran
        Local,        // the file could not be kept or the interpreter not started; `detail`
    };
    Kind kind;
    std::string detail;
};

// Downloads, checks and runs `script` with `interpreter` (its one argument is the file, kept in
// the private temporary folder of `data_dir` under `file_prefix` and a random name), within
// `limit`. `before_run` is called once the checks passed. How the script ended, or why it did
// not run.
std::expected<limited_run::ProcessResult, Failure> download_and_run(const std::filesystem::path& data_dir, const Script& script,
                                                                    std::string_view interpreter, std::string_view file_prefix,
                                                                    std::optional<std::chrono::seconds> limit,
                                                                    const std::function<void()>& before_run = {});

}  // namespace qir::shell::checked_script
