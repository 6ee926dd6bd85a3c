#pragma once
// Documents made from the active client's synced data (a client report, a metrics table, a
// lead export, an invoice; HTML pages or CSV tables), written to a private exports folder and
// opened at once; and the applications a file can be opened with.
#include "core/result.hpp"
#include "intelligence/client_data.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::documents {

inline constexpr std::string_view EXPORTS_FOLDER = "qir-exports";
inline constexpr std::string_view NO_CLIENT = "No client data available";

// What a document is made from; the lists the kind does not read stay empty.
struct DocumentData {
    intelligence::ClientSummary summary;  // for the invoice only its client is read
    std::vector<intelligence::ActivityItem> activity;
    std::vector<intelligence::Insight> insights;
    std::vector<intelligence::Lead> leads;
};

// The kinds: which data each reads, and its content at the local time `now`.
enum class Kind { ClientReport, MetricsCsv, LeadsCsv, LeadsPage, Invoice };
std::optional<Kind> kind_of(std::string_view doc_type, std::string_view format);
std::string render(Kind kind, const DocumentData& data, std::chrono::system_clock::time_point now);

// One CSV field: quoted when it holds a comma, a double quote, a line feed or a carriage
// return; a text that a spreadsheet would read as a formula gets a leading apostrophe.
std::string csv_text(std::string_view text);
// Text for an HTML page: &, <, >, " and ' as entities.
std::string html_text(std::string_view text);

// The folder documents are written to: "qir-exports", 0700, in the private temporary folder.
Result<std::filesystem::path> exports_folder(shell::App& app);

// Opens `path` with `app` (empty: the default application; else a desktop-entry id or the
// path of a desktop-entry file), without waiting. "Failed to open: {}" when it cannot start.
Result<void> open_with(const std::string& path, const std::string& app);

// An application of the catalogue that is installed: its desktop-entry file.
struct DetectedApp {
    std::string id, name, path, category;
};
// The catalogue's applications found in $XDG_DATA_HOME/applications, then in each
// $XDG_DATA_DIRS entry's applications/ (the first folder holding an entry wins), in
// catalogue order.
std::vector<DetectedApp> installed_apps();

// Front-end commands.
Result<nlohmann::json> generate_document(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> detect_apps(shell::App& app, const shell::Args& args);
Result<nlohmann::json> open_in_app(shell::App& app, const shell::Args& args);

}  // namespace qir::documents
