#pragma once
// The on-device speech models: a built-in catalogue of four, which of them are ready (shipped
// in the resources folder or installed in the models folder of the data folder), and a
// download run that fetches, checks against the build's pinned digest, unpacks and verifies
// every model that is not, reporting "model-download-progress" events.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::model_downloader {

struct ModelEntry {
    std::string id;
    std::string name;
    std::string file;        // on the content server, and downloaded into the models folder
    std::string check_file;  // proves the model installed; empty: any entry of its folder
    std::optional<std::string> sha256;
    std::uint64_t size_bytes;  // approximate: progress, and the cap on what an archive unpacks
    bool archive;              // a gzip-compressed tar unpacked into a folder of its own
};

// The digests pinned by the build, by file name; a state object of this type registered in
// the application replaces them (tests do).
struct PinnedDigests {
    std::map<std::string, std::string> by_file;
};

// An archive may unpack to at most this many times its catalogue size.
inline constexpr std::uint64_t UNPACK_CAP_FACTOR = 4;
// A download may be at most this many times its catalogue size: more is not the model, and
// the transfer is stopped there rather than filling the disk.
inline constexpr std::uint64_t DOWNLOAD_CAP_FACTOR = 2;
inline constexpr const char* EVENT = "model-download-progress";
inline constexpr const char* RUN_IN_PROGRESS = "A speech model download is already running; wait for it to finish.";

// The four rows, digests from the application's PinnedDigests or else the build's.
std::vector<ModelEntry> model_catalog(shell::App& app);
// "<data folder>/models" (not created); "models" when the data folder is unknown.
std::filesystem::path models_dir(shell::App& app);
// The installed model in `models`: the archive's folder (file name without its ".tar.gz"
// endings), or the plain file.
std::filesystem::path model_path(const std::filesystem::path& models, const ModelEntry& entry);
bool is_downloaded(const std::filesystem::path& models, const ModelEntry& entry);
// Why this build cannot fetch the model (it pins no digest for it) and where to put it by
// hand instead; none when the digest is pinned.
std::optional<std::string> unavailable_reason(const std::filesystem::path& models, const ModelEntry& entry);
// Shipped in <resources>/models, or installed.
bool is_model_ready(const std::optional<std::filesystem::path>& resources, const std::filesystem::path& models,
                    const ModelEntry& entry);

// Where a run gets its models and puts them.
struct RunPlace {
    std::optional<std::filesystem::path> resources;
    std::filesystem::path models;
    std::string base;  // the content server's origin, without a trailing slash
};
// One download run over `catalog`: fails with the first failure; one run at a time.
Result<void> download_catalog(shell::App& app, const std::vector<ModelEntry>& catalog, const RunPlace& place);

// Task, no arguments: the models folder's path.
Result<nlohmann::json> get_models_dir(shell::App& app, const shell::Args& args);
// Task, no arguments: [{id, name, ready, size_bytes}] in catalogue order; a model that is not
// ready and that this build cannot fetch also has "unavailable", the sentence saying why.
Result<nlohmann::ordered_json> check_models_status(shell::App& app, const shell::Args& args);
// Task, no arguments: null once every model is ready.
Result<nlohmann::json> download_models(shell::App& app, const shell::Args& args);

}  // namespace qir::model_downloader
