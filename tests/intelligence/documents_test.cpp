// Documents of the active client written to the private exports folder and read back the way
// other programs read them (Python's csv, html5lib); the launches seen by a recording
// xdg-open and by a desktop entry whose Exec records its arguments; the catalogue of
// applications over fixture XDG folders.
#include "intelligence/documents.hpp"

#include "intelligence/intelligence_world.hpp"
#include "shell/ipc.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/run_program.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace qir::documents {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the file exists and ends with a line break (a recorder has finished writing).
std::string wait_for_record(const fs::path& path) {
    for (int i = 0; i < 400; ++i) {
        std::string text = read_text(path);
        if (!text.empty() && text.ends_with('\n')) return text;
        std::this_thread::sleep_for(50ms);
    }
    return "(nothing recorded)";
}

json oracle(const fs::path& file) {
    auto run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/intelligence/document_oracle.py").string(), file.string()});
    EXPECT_EQ(run.status, 0) << run.errors;
    return json::parse(run.output, nullptr, false);
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class Documents : public test::IntelligenceWorld {
protected:
    void SetUp() override {
        IntelligenceWorld::SetUp();
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // A recording opener first on PATH: the launch reaches it instead of the desktop.
        write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir.path() / "xdg-open.args").string() + "'\n", fs::perms::owner_all);
    }
    void client(const std::string& name = "Acme, Inc.") {
        sql(fmt::format("INSERT INTO clients (id, name, domain, plan, products) VALUES ('c1', '{}', 'acme.example', 'Pro', "
                        "'[\"torvan\",\"ads\"]')",
                        name));
    }
    Result<json> generate(const std::string& type, const std::string& format, const std::string& with = "") {
        shell::Payload payload = json{{"docType", type}, {"format", format}, {"openWith", with}};
        return generate_document(app, shell::Args("generate_document", payload));
    }
    fs::path exports() const { return runtime / "qir-desktop" / "qir-exports"; }

    fs::path runtime = dir.path() / "runtime";
    fs::path bin = dir.path() / "bin";
    test::EnvOverride runtime_dir{"XDG_RUNTIME_DIR", runtime.string()};
    test::EnvOverride path{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))};
    test::EnvOverride zone{"TZ", "UTC"};
};

TEST_F(Documents, WithoutAClientNothingIsWrittenWhateverTheKind) {
    EXPECT_EQ(generate("client_report", "html").error(), NO_CLIENT);
    EXPECT_EQ(generate("invoice", "pdf").error(), NO_CLIENT);
    EXPECT_FALSE(fs::exists(exports()));
}

TEST_F(Documents, EveryKindIsWrittenPrivatelyAndOpened) {
    ::tzset();
    client();
    sql("INSERT INTO metrics (client_id, label, value, change, period, product) VALUES ('c1', 'Visitors', '1200', -3.14, '7d', 'torvan')");
    struct Case {
        const char* type;
        const char* format;
        const char* marker;  // something only that kind holds
    };
    const Case cases[] = {
        {"client_report", "html", "<title>Client Report — Acme, Inc.</title>"},
        {"metrics_summary", "html", "<span style=\"color:#DC2626\">-3.1%</span>"},
        {"metrics_summary", "csv", "Metric,Value,Change %,Period,Product\nVisitors,1200,-3.1,7d,torvan\n"},
        {"lead_export", "csv", "Name,Email,Phone,Company,Source,Status,Score,Value,Product,Site,Created\n"},
        {"lead_export", "html", "Acme, Inc. &middot; 0 leads &middot; Total value: $0 &middot; March 14, 2026"},
        {"invoice", "html", "Please reference invoice <strong>INV-202603141200</strong> with your payment."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.format);
        fs::remove(dir.path() / "xdg-open.args");
        auto written = generate(c.type, c.format);
        ASSERT_TRUE(written) << written.error();
        const fs::path file = written->get<std::string>();
        EXPECT_EQ(file, exports() / fmt::format("QIR_{}_20260314_120000.{}", c.type, c.format));
        EXPECT_THAT(read_text(file), HasSubstr(c.marker));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(wait_for_record(dir.path() / "xdg-open.args"), file.string() + "\n");
    }
    EXPECT_EQ(mode_of(exports()), 0700u);
    EXPECT_EQ(generate("client_report", "csv").error(), "Unsupported: client_report/csv");
    EXPECT_EQ(generate("invoice", "csv").error(), "Unsupported: invoice/csv");
    EXPECT_EQ(generate("client_report", "HTML").error(), "Unsupported: client_report/HTML");
}

TEST_F(Documents, TablesKeepTheirColumnsAndPagesShowDataAsText) {
    ::tzset();
    client();
    sql(R"SQL(INSERT INTO metrics (client_id, label, value, change, period, product) VALUES
  ('c1', 'Spend, total', '=1+1', 0, 'last, 7d', 'ads, search'), ('c1', 'Reach', '5', NULL, '7d', 'ads');
INSERT INTO leads (id, client_id, name, email, phone, company, source, status, score, value, product, site, created_at) VALUES
  ('l1', 'c1', '<script>alert(1)</script>', 'a,b@example.com', '+1 555, ext 2', '=cmd|'' /C calc''!A0', 'web, form', 'won, late', 7, 1500.75,
   'torvan, pro', 'acme.example, shop', '2026-03-13 10:00:00'),
  ('l2', 'c1', 'Quote "Q" Smith', 'q@example.com', '', 'Q Ltd', 'manual', 'qualified', -2, 0, 'torvan', '', '2026-03-12 10:00:00');
INSERT INTO alerts (client_id, severity, message, product) VALUES ('c1', 'critical', '<img src=x onerror=alert(2)>', 'ads');
INSERT INTO insights (id, client_id, category, title, description, product, impact, suggested_action) VALUES
  ('i1', 'c1', 'c', '<b>bold</b>', 'd', 'ads', 'high', 'Do "this" & that');
)SQL");
    auto leads = generate("lead_export", "csv");
    ASSERT_TRUE(leads) << leads.error();
    json rows = oracle(leads->get<std::string>())["rows"];
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[1], (json{"<script>alert(1)</script>", "a,b@example.com", "'+1 555, ext 2", "'=cmd|' /C calc'!A0", "web, form", "won, late", "7",
                             "1500.75", "torvan, pro", "acme.example, shop", "2026-03-13 10:00:00"}));
    EXPECT_EQ(rows[2][0], "Quote \"Q\" Smith");
    EXPECT_EQ(rows[2][6], "-2");

    auto metrics = generate("metrics_summary", "csv");
    ASSERT_TRUE(metrics) << metrics.error();
    EXPECT_EQ(oracle(metrics->get<std::string>())["rows"],
              (json{{"Metric", "Value", "Change %", "Period", "Product"}, {"Spend, total", "'=1+1", "0.0", "last, 7d", "ads, search"}, {"Reach", "5", "", "7d", "ads"}}));

    for (const char* type : {"lead_export", "client_report", "invoice"}) {
        SCOPED_TRACE(type);
        auto page = generate(type, "html");
        ASSERT_TRUE(page) << page.error();
        json read = oracle(page->get<std::string>());
        EXPECT_EQ(read["scripts"], 0);
        EXPECT_EQ(read["handlers"], json::array());
        ASSERT_EQ(read["csp"].size(), 1u);
        EXPECT_THAT(read["csp"][0].get<std::string>(), HasSubstr("default-src 'none'"));
        EXPECT_THAT(read["text"].get<std::string>(), HasSubstr("www.example.com"));
    }
    json lead_page = oracle(exports() / "QIR_lead_export_20260314_120000.html");
    EXPECT_THAT(lead_page["text"].get<std::string>(), HasSubstr("<script>alert(1)</script>"));
    EXPECT_THAT(lead_page["text"].get<std::string>(), HasSubstr("2 leads · Total value: $1501 · March 14, 2026"));
    json report = oracle(exports() / "QIR_client_report_20260314_120000.html");
    EXPECT_EQ(report["title"], "Client Report — Acme, Inc.");
    for (const char* shown : {"[CRITICAL]", "<img src=x onerror=alert(2)>", "<b>bold</b>", "→ Do \"this\" & that", "+0.0%", "Generated March 14, 2026 at 12:00 PM"})
        EXPECT_THAT(report["text"].get<std::string>(), HasSubstr(shown));
}

TEST_F(Documents, ALinkPlantedAtTheNameIsReplacedNeverFollowed) {
    ::tzset();
    client();
    fs::create_directories(exports());
    const fs::path victim = dir.path() / "victim.txt";
    write_text(victim, "keep me");
    fs::create_symlink(victim, exports() / "QIR_invoice_20260314_120000.html");
    auto written = generate("invoice", "html");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(exports() / "QIR_invoice_20260314_120000.html"));
    EXPECT_THAT(read_text(written->get<std::string>()), HasSubstr("INVOICE"));
}

TEST_F(Documents, TheChosenApplicationReceivesThePathAndAFailedStartKeepsTheFile) {
    ::tzset();
    client();
    const fs::path record = dir.path() / "entry.args";
    write_text(bin / "record-args", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n", fs::perms::owner_all);
    const fs::path entry = dir.path() / "apps" / "recorder.desktop";
    write_text(entry, "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (bin / "record-args").string() + " %f\n");
    auto written = generate("invoice", "html", entry.string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(wait_for_record(record), written->get<std::string>() + "\n");

    // open_in_app takes any file the application can read, outside the home as well.
    fs::remove(record);
    const fs::path other = dir.path() / "notes.txt";
    write_text(other, "notes");
    shell::Payload payload = json{{"path", other.string()}, {"appPath", entry.string()}};
    EXPECT_EQ(open_in_app(app, shell::Args("open_in_app", payload)).value(), nullptr);
    EXPECT_EQ(wait_for_record(record), other.string() + "\n");
    // A program is never opened: its default handler would run it.
    shell::Payload program = json{{"path", (bin / "record-args").string()}, {"appPath", ""}};
    EXPECT_THAT(open_in_app(app, shell::Args("open_in_app", program)).error(), HasSubstr("Failed to open: "));

    test::EnvOverride no_opener("PATH", (dir.path() / "empty").string());
    auto unopened = generate("lead_export", "csv");
    ASSERT_FALSE(unopened);
    EXPECT_THAT(unopened.error(), ::testing::StartsWith("Failed to open: "));
    EXPECT_TRUE(fs::exists(exports() / "QIR_lead_export_20260314_120000.csv"));
}

TEST_F(Documents, TheCatalogueIsWalkedInOrderAndTheFirstFolderWins) {
    const fs::path home = dir.path() / "data-home", first = dir.path() / "share-1", second = dir.path() / "share-2";
    test::EnvOverride data_home("XDG_DATA_HOME", home.string());
    test::EnvOverride data_dirs("XDG_DATA_DIRS", first.string() + ":relative/ignored:" + second.string());
    shell::Payload none = json::object();
    EXPECT_EQ(detect_apps(app, shell::Args("detect_apps", none))->dump(), "[]");

    write_text(second / "applications/gimp.desktop", "[Desktop Entry]\n");
    write_text(second / "applications/code.desktop", "[Desktop Entry]\n");
    write_text(first / "applications/code.desktop", "[Desktop Entry]\n");
    write_text(home / "applications/com.slack.Slack.desktop", "[Desktop Entry]\n");
    write_text(second / "applications/slack.desktop", "[Desktop Entry]\n");
    fs::create_directories(first / "applications/cursor.desktop");  // a folder is not an entry
    auto found = detect_apps(app, shell::Args("detect_apps", none));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dump(), nlohmann::ordered_json::array({
                                 {{"id", "slack"}, {"name", "Slack"}, {"path", (home / "applications/com.slack.Slack.desktop").string()}, {"category", "other"}},
                                 {{"id", "vscode"}, {"name", "Visual Studio Code"}, {"path", (first / "applications/code.desktop").string()}, {"category", "other"}},
                                 {{"id", "gimp"}, {"name", "GIMP"}, {"path", (second / "applications/gimp.desktop").string()}, {"category", "other"}},
                             })
                                 .dump());
}

}  // namespace
}  // namespace qir::documents
