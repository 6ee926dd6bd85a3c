#include "update/app_update.hpp"

#include "mcp/update_hold.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "core/log.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qir {
namespace {

namespace fs = std::filesystem;
using app_update::PolicyState;
using app_update::Version;
using nlohmann::json;

Version v(std::string_view text) {
    auto parsed = app_update::parse_version(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(Version{});
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// ---- Parsing ----

TEST(AppUpdateVersion, ParsesStrictlyAfterTrimmingAndDroppingLeadingV) {
    struct Case {
        const char* text;
        std::optional<const char*> canonical;  // none: refused
    };
    const Case cases[] = {
        {"1.2.3", "1.2.3"},
        {"0.0.0", "0.0.0"},
        {" 2.0.0 ", "2.0.0"},
        {"\t2.0.0\r\n", "2.0.0"},
        {"\u00a0\u30002.0.0\u2028\u0085", "2.0.0"},  // white space beyond ASCII
        {"v2.0.0", "2.0.0"},
        {"vv1.2.3", "1.2.3"},
        {"  v1.2.3  ", "1.2.3"},
        {"1.2.3-alpha.1+build.5", "1.2.3-alpha.1+build.5"},
        {"1.2.3-0.a-b.--", "1.2.3-0.a-b.--"},
        {"1.2.3-0a", "1.2.3-0a"},  // digits then a letter is alphanumeric, so no leading-zero rule
        {"1.2.3+001.0", "1.2.3+001.0"},  // build metadata may have leading zeros
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"v", std::nullopt},
        {"2.0", std::nullopt},
        {"2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"02.0.0", std::nullopt},
        {"1.02.0", std::nullopt},
        {"1.2.03", std::nullopt},
        {"V1.2.3", std::nullopt},  // only a lower-case v is dropped
        {"=1.2.3", std::nullopt},
        {"v 1.2.3", std::nullopt},
        {"1.2.3-01", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3+", std::nullopt},
        {"1.2.3-a..b", std::nullopt},
        {"1.2.3+a.", std::nullopt},
        {"1.2.3-alpha_1", std::nullopt},
        {"1.2.3 beta", std::nullopt},
        {"1.2.3-é", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},  // one past the largest part
        {"\ufeff1.2.3", std::nullopt},  // a byte-order mark is not white space
    };
    for (const auto& c : cases) {
        auto parsed = app_update::parse_version(c.text);
        if (c.canonical) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(parsed->to_string(), *c.canonical) << c.text;
            EXPECT_EQ(app_update::parse_version(parsed->to_string()), parsed) << "canonical text reparses to the same version";
        } else {
            ASSERT_FALSE(parsed) << c.text << " parsed as " << parsed->to_string();
            std::string prefix = "\"" + std::string(c.text) + "\" is not a version: ";
            EXPECT_EQ(parsed.error().rfind(prefix, 0), 0u) << parsed.error();
            EXPECT_GT(parsed.error().size(), prefix.size()) << "the fault is described";
        }
    }
}

TEST(AppUpdateVersion, KeepsEachPart) {
    auto parsed = v("v10.20.30-rc.1+exp.sha.5114f85");
    EXPECT_EQ(parsed.major, 10u);
    EXPECT_EQ(parsed.minor, 20u);
    EXPECT_EQ(parsed.patch, 30u);
    EXPECT_EQ(parsed.pre, "rc.1");
    EXPECT_EQ(parsed.build, "exp.sha.5114f85");
}

TEST(AppUpdateVersion, EqualOnlyWhenEveryPartIsIdentical) {
    EXPECT_EQ(v("1.0.0+a"), v("v1.0.0+a"));
    EXPECT_NE(v("1.0.0"), v("1.0.0+a"));
    EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
    EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
    EXPECT_NE(v("1.0.0-a"), v("1.0.0"));
}

TEST(AppUpdateVersion, RunningVersionIsThePackageVersion) {
    shell::App app(shell::Paths{});
    EXPECT_EQ(app_update::current_version(app).to_string(), QIR_VERSION);
    EXPECT_EQ(app_update::current_version(app), v("1.1.46"));
}

// ---- Precedence, against node's semver package ----

// Ascending; all ordered pairs are compared.
const char* const ORDERED[] = {
    "0.0.0",
    "0.0.1",
    "0.1.0",
    "0.9.0",
    "0.10.0",
    "1.0.0-0",
    "1.0.0-0.0",
    "1.0.0-1",
    "1.0.0-2",
    "1.0.0-10",
    "1.0.0-999999999999",
    "1.0.0--",
    "1.0.0-0a",
    "1.0.0-A",
    "1.0.0-Z.1",
    "1.0.0-alpha",
    "1.0.0-alpha.1",
    "1.0.0-alpha.1.0",
    "1.0.0-alpha.beta",
    "1.0.0-alpha-1",
    "1.0.0-beta",
    "1.0.0-beta.2",
    "1.0.0-beta.11",
    "1.0.0-rc.1",
    "1.0.0-rc.1+build.1",
    "1.0.0",
    "1.0.0+0",
    "1.0.0+1",
    "1.0.0+1.0",
    "1.0.0+2",
    "1.0.0+10",
    "1.0.0+a",
    "1.0.0+build.1",
    "1.0.0+build.2",
    "1.0.0+build.10",
    "1.0.1-alpha",
    "1.0.1",
    "1.1.46",
    "1.2.0",
    "1.10.0",
    "2.0.0-beta.1",
    "2.0.0",
    "10.0.0",
    "9007199254740991.0.0",
};

// Where the two disagree on purpose. `ours` and `node` are the sign of compare(a, b).
struct KnownDifference {
    const char* a;
    const char* b;
    int ours;
    int node;
    const char* why;
};
const KnownDifference PRECEDENCE_DIFFERENCES[] = {
    // Versions are equal only when all five parts are identical; node compares numeric
    // build identifiers by value, so "01" and "1" tie there.
    {"1.0.0+1", "1.0.0+01", -1, 0, "equal values with more leading zeros order after"},
    {"1.0.0+01.a", "1.0.0+1.b", 1, 0, "node stops at the first numeric tie and ignores the rest"},
    // Numeric pre-release identifiers compare numerically whatever their size; node
    // compares them as floating-point numbers past 2^53.
    {"1.0.0-9007199254740993", "1.0.0-9007199254740992", 1, 0, "node loses precision past 2^53"},
    {"1.0.0-99999999999999999999", "1.0.0-99999999999999999998", 1, 0, "node loses precision past 2^53"},
};

// Texts whose parse differs. `ours`/`node`: the canonical text, or none when refused.
struct ParseDifference {
    std::string text;
    std::optional<std::string> ours;
    std::optional<std::string> node;
    const char* why;
};

struct OracleAnswer {
    std::vector<int> compare;
    std::vector<std::optional<std::string>> parse;
};

// Runs tests/oracles/semver/oracle.js with node over the pairs and texts.
Result<OracleAnswer> ask_node(const std::vector<std::pair<std::string, std::string>>& pairs, const std::vector<std::string>& texts) {
    fs::path folder = test::source_dir() / "tests" / "oracles" / "semver";
    if (!fs::exists(folder / "node_modules" / "semver" / "package.json"))
        return fail("the semver oracle is not installed: run `npm ci` in tests/oracles/semver (scripts/setup.sh does)");
    test::TempDir dir;
    json input{{"pairs", json::array()}, {"texts", texts}};
    for (const auto& [a, b] : pairs) input["pairs"].push_back({a, b});
    test::write_file(dir / "input.json", input.dump());
    auto run = test::run_program({"node", (folder / "oracle.js").string(), (dir / "input.json").string()});
    if (run.status != 0) return fail("node failed (" + std::to_string(run.status) + "): " + run.errors);
    auto answer = json::parse(run.output, nullptr, false);
    if (answer.is_discarded()) return fail("node printed no JSON: " + run.output);
    OracleAnswer out;
    for (const auto& c : answer["compare"]) out.compare.push_back(c.get<int>());
    for (const auto& p : answer["parse"]) out.parse.push_back(p.is_null() ? std::nullopt : std::optional(p.get<std::string>()));
    if (out.compare.size() != pairs.size() || out.parse.size() != texts.size()) return fail("node answered a different number of cases");
    return out;
}

TEST(AppUpdateOracle, PrecedenceAndParsingAgreeWithNodeSemver) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* a : ORDERED)
        for (const char* b : ORDERED) pairs.emplace_back(a, b);
    for (const auto& d : PRECEDENCE_DIFFERENCES) pairs.emplace_back(d.a, d.b);

    const std::vector<ParseDifference> parse_differences = {
        {"vv1.2.3", "1.2.3", std::nullopt, "every leading v is dropped, node takes one"},
        {"\ufeff1.2.3", std::nullopt, "1.2.3", "a byte-order mark is not Unicode white space; JavaScript's trim drops it"},
        {"9007199254740992.0.0", "9007199254740992.0.0", std::nullopt, "parts are 64-bit; node stops at 2^53 - 1"},
        {"1.2.3-" + std::string(300, 'a'), "1.2.3-" + std::string(300, 'a'), std::nullopt, "node refuses texts over 256 characters"},
    };
    std::vector<std::string> texts = {
        "1.2.3", " 1.2.3\t", "v1.2.3", "1.2.3-alpha.1+build.5", "1.2.3+001", "1.2.3-0a", "1.2.3-0.a-b.--",
        "2.0", "02.0.0", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "V1.2.3", "=1.2.3", "1.2.3-alpha_1",
        "1.2.3 beta", "", "v", "1.2.3.4", "9007199254740991.0.0",
    };
    for (const auto& d : parse_differences) texts.push_back(d.text);

    auto node = ask_node(pairs, texts);
    ASSERT_TRUE(node) << node.error();

    std::size_t i = 0;
    for (std::size_t ia = 0; ia < std::size(ORDERED); ++ia) {
        for (std::size_t ib = 0; ib < std::size(ORDERED); ++ib, ++i) {
            int ours = sign(v(ORDERED[ia]) <=> v(ORDERED[ib]));
            EXPECT_EQ(ours, node->compare[i]) << ORDERED[ia] << " vs " << ORDERED[ib];
            EXPECT_EQ(ours, ia < ib ? -1 : ia > ib ? 1 : 0) << ORDERED[ia] << " vs " << ORDERED[ib] << " (table order)";
        }
    }
    for (const auto& d : PRECEDENCE_DIFFERENCES) {
        EXPECT_EQ(sign(v(d.a) <=> v(d.b)), d.ours) << d.a << " vs " << d.b << ": " << d.why;
        EXPECT_EQ(sign(v(d.b) <=> v(d.a)), -d.ours) << d.b << " vs " << d.a;
        EXPECT_EQ(node->compare[i++], d.node) << d.a << " vs " << d.b << ": node no longer differs (" << d.why << ")";
    }

    for (std::size_t t = 0; t < texts.size(); ++t) {
        auto parsed = app_update::parse_version(texts[t]);
        std::optional<std::string> ours = parsed ? std::optional(parsed->to_string()) : std::nullopt;
        auto known = std::find_if(parse_differences.begin(), parse_differences.end(), [&](const auto& d) { return d.text == texts[t]; });
        if (known == parse_differences.end()) {
            EXPECT_EQ(ours, node->parse[t]) << "\"" << texts[t] << "\"";
        } else {
            EXPECT_EQ(ours, known->ours) << known->why;
            EXPECT_EQ(node->parse[t], known->node) << "node no longer differs: " << known->why;
        }
    }
}

// ---- The policy file ----

class AppUpdatePolicy : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path file() const { return dir / "update_policy.json"; }
    fs::path temp() const { return dir / "update_policy.json.tmp"; }
};

TEST_F(AppUpdatePolicy, ReadsWhatItCanAndTreatsTheRestAsEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        PolicyState expected;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, {}},
        {"empty file", "", {}},
        {"not JSON", "min_version = 2.0.0", {}},
        {"an array", R"(["1.0.0", "2.0.0"])", {}},
        {"a string", R"("2.0.0")", {}},
        {"neither member", R"({"other": 1})", {}},
        {"only min_version", R"({"min_version": "v2.0.0"})", {std::nullopt, "v2.0.0"}},
        {"both", R"({"highest_seen": "1.5.0", "min_version": "1.2.0"})", {"1.5.0", "1.2.0"}},
        {"nulls", R"({"highest_seen": null, "min_version": null})", {}},
        {"other members ignored", R"({"z": [1, {"min_version": 3}], "highest_seen": "1.5.0"})", {"1.5.0", std::nullopt}},
        {"unparsable text kept as stored", R"({"min_version": "2.0"})", {std::nullopt, "2.0"}},
        {"a number poisons the file", R"({"highest_seen": "1.5.0", "min_version": 2})", {}},
        {"an object poisons the file", R"({"highest_seen": {}, "min_version": "1.0.0"})", {}},
        {"a repeated member poisons the file", R"({"min_version": "1.0.0", "min_version": "3.0.0"})", {}},
        {"repeats inside other members are not ours", R"({"o": {"min_version": "a", "min_version": "b"}, "x": 1, "x": 2, "min_version": "1.0.0"})",
         {std::nullopt, "1.0.0"}},
        {"trailing text", R"({"min_version": "1.0.0"} x)", {}},
        {"invalid UTF-8", "{\"min_version\": \"1.0.0\xff\"}", {}},
    };
    for (const auto& c : cases) {
        fs::remove(file());
        if (c.content) test::write_file(file(), *c.content);
        EXPECT_EQ(app_update::read_policy(file()), c.expected) << c.name;
    }

    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(app_update::read_policy(file()), PolicyState{}) << "a read error";
}

TEST_F(AppUpdatePolicy, SavesPrettyInMemberOrderAndReadsBack) {
    auto target = dir / "nested" / "deeper" / "update_policy.json";
    PolicyState state{"1.5.0", std::nullopt};
    ASSERT_TRUE(app_update::save_policy(state, target));
    EXPECT_EQ(test::read_file(target), "{\n  \"highest_seen\": \"1.5.0\",\n  \"min_version\": null\n}");
    EXPECT_EQ(app_update::read_policy(target), state);

    PolicyState raised{"2.0.0", "2.0.0-rc.1+b"};
    ASSERT_TRUE(app_update::save_policy(raised, target));
    EXPECT_EQ(test::read_file(target), "{\n  \"highest_seen\": \"2.0.0\",\n  \"min_version\": \"2.0.0-rc.1+b\"\n}");
    EXPECT_EQ(app_update::read_policy(target), raised);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"update_policy.json"}) << "no temporary file is left behind";
}

TEST_F(AppUpdatePolicy, ReplacesAStaleTemporaryFile) {
    test::write_file(temp(), "half a file from an earlier crash, longer than the new content will be");
    ASSERT_TRUE(app_update::save_policy({"1.0.0", "1.0.0"}, file()));
    EXPECT_EQ(app_update::read_policy(file()), (PolicyState{"1.0.0", "1.0.0"}));
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(AppUpdatePolicy, SaveFailuresLeaveTheTargetAsItWas) {
    // The parent is a file, so the folder cannot be created.
    test::write_file(dir / "blocker", "x");
    auto under_file = app_update::save_policy({"1.0.0", std::nullopt}, dir / "blocker" / "update_policy.json");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), "Not a directory");

    // The target is a folder that the rename cannot replace.
    fs::create_directories(file() / "inside");
    auto over_folder = app_update::save_policy({"1.0.0", std::nullopt}, file());
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    fs::remove_all(file());

    // A link planted under the temporary name is not followed.
    test::write_file(file(), R"({"highest_seen": "1.0.0", "min_version": null})");
    test::write_file(dir / "elsewhere", "untouched");
    fs::create_symlink(dir / "elsewhere", temp());
    auto through_link = app_update::save_policy({"9.0.0", std::nullopt}, file());
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Too many levels of symbolic links");
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "untouched");
    EXPECT_EQ(app_update::read_policy(file()), (PolicyState{"1.0.0", std::nullopt}));
}

// ---- The hold, the view and the command ----

class AppUpdateHold : public AppUpdatePolicy {
protected:
    void SetUp() override { app_update::set_update_hold(std::nullopt); }
    void TearDown() override {
        app_update::set_update_hold(std::nullopt);
        log::configure({});
    }

    Result<json> command(shell::App& target) {
        std::string name = "app_update_policy";
        shell::Payload payload = json::object();
        return app_update::app_update_policy(target, shell::Args(name, payload));
    }
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    shell::App no_folder{shell::Paths{}};
};

TEST_F(AppUpdateHold, RequiredMinimumFollowsPrecedence) {
    struct Case {
        std::optional<std::string> stored;
        const char* running;
        std::optional<const char*> minimum;
    };
    const Case cases[] = {
        {"v2.0.0", "1.9.9", "2.0.0"},
        {"2.0.0", "2.0.0", std::nullopt},  // equal is not below
        {"2.0.0", "2.0.0-beta.1", "2.0.0"},  // a pre-release is below its release
        {"  2.0.0  ", "1.0.0", "2.0.0"},
        {"2.0", "1.0.0", std::nullopt},
        {"02.0.0", "1.0.0", std::nullopt},
        {std::nullopt, "1.0.0", std::nullopt},
        {"1.0.0", "2.0.0", std::nullopt},
        {"1.10.0", "1.9.0", "1.10.0"},
        {"2.0.0+b1", "2.0.0", "2.0.0+b1"},  // build metadata breaks the tie, and ties rank below
    };
    for (const auto& c : cases) {
        auto minimum = app_update::required_minimum({std::nullopt, c.stored}, v(c.running));
        EXPECT_EQ(minimum ? std::optional(minimum->to_string()) : std::nullopt, c.minimum ? std::optional<std::string>(*c.minimum) : std::nullopt)
            << c.stored.value_or("(absent)") << " with " << c.running;
    }
}

TEST_F(AppUpdateHold, SetReplacesAndClearsTheText) {
    EXPECT_FALSE(app_update::UPDATE_HOLD.get());
    app_update::set_update_hold(v("2.0.0"));
    const std::string text =
        "A required security update (QIR 2.0.0 or later) must be installed first. Choose Update now in QIR; "
        "until then approvals and connector tools are paused.";
    EXPECT_EQ(app_update::UPDATE_HOLD.get(), text);
    EXPECT_EQ(mcp::security_update_hold(), text);

    app_update::set_update_hold(v(" v3.1.0-rc.2 "));
    EXPECT_EQ(mcp::security_update_hold(), app_update::hold_text(v("3.1.0-rc.2")));
    EXPECT_NE(mcp::security_update_hold()->find("(QIR 3.1.0-rc.2 or later)"), std::string::npos);

    app_update::set_update_hold(std::nullopt);
    EXPECT_FALSE(app_update::UPDATE_HOLD.get());
    EXPECT_FALSE(mcp::security_update_hold());
}

TEST_F(AppUpdateHold, ViewShowsTheStoredTextAndWhetherItBinds) {
    EXPECT_EQ(app_update::policy_view({std::nullopt, "v2.0.0"}, v("1.9.9")),
              (json{{"current_version", "1.9.9"}, {"min_version", "v2.0.0"}, {"security_required", true}}));
    EXPECT_EQ(app_update::policy_view({"3.0.0", "2.0"}, v("v1.0.0")),
              (json{{"current_version", "1.0.0"}, {"min_version", "2.0"}, {"security_required", false}}));
    EXPECT_EQ(app_update::policy_view({}, v("1.0.0+x")),
              (json{{"current_version", "1.0.0+x"}, {"min_version", nullptr}, {"security_required", false}}));
}

TEST_F(AppUpdateHold, StartupSetsOrClearsTheHoldFromTheFile) {
    log::configure({.file = dir / "test.log", .to_stdout = false});

    test::write_file(file(), R"({"min_version": "v99.0.0"})");
    app_update::apply_hold_at_startup(app);
    EXPECT_EQ(mcp::security_update_hold(), app_update::hold_text(v("99.0.0")));
    EXPECT_NE(test::read_file(dir / "test.log")
                  .find("[updater] running " QIR_VERSION " is below the required 99.0.0: approvals and tools are paused\n"),
              std::string::npos)
        << test::read_file(dir / "test.log");

    test::write_file(file(), R"({"min_version": ")" QIR_VERSION R"("})");
    app_update::apply_hold_at_startup(app);
    EXPECT_FALSE(mcp::security_update_hold()) << "running the minimum itself";

    app_update::set_update_hold(v("99.0.0"));
    test::write_file(file(), "not json");
    app_update::apply_hold_at_startup(app);
    EXPECT_FALSE(mcp::security_update_hold()) << "a corrupt file is empty";

    app_update::set_update_hold(v("99.0.0"));
    app_update::apply_hold_at_startup(no_folder);
    EXPECT_TRUE(mcp::security_update_hold()) << "without a data folder nothing is done";
}

TEST_F(AppUpdateHold, CommandAnswersFromTheFileWithoutTouchingTheHold) {
    EXPECT_EQ(app_update::policy_path(app), file());
    EXPECT_FALSE(app_update::policy_path(no_folder));

    auto empty = command(app);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), R"({"current_version":")" QIR_VERSION R"(","min_version":null,"security_required":false})");

    test::write_file(file(), R"({"highest_seen": "99.0.0", "min_version": "v99.0.0"})");
    auto bound = command(app);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->dump(), R"({"current_version":")" QIR_VERSION R"(","min_version":"v99.0.0","security_required":true})");
    EXPECT_FALSE(mcp::security_update_hold()) << "the command only reports";

    app_update::set_update_hold(v("99.0.0"));
    test::write_file(file(), R"({"min_version": "0.1.0"})");
    auto below = command(app);
    ASSERT_TRUE(below);
    EXPECT_EQ((*below)["security_required"], false);
    EXPECT_TRUE(mcp::security_update_hold()) << "the command only reports";

    auto without = command(no_folder);
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, (json{{"current_version", QIR_VERSION}, {"min_version", nullptr}, {"security_required", false}}));
}

// ---- The updater's state ----

TEST(AppUpdateState, DownloadedBytesBelongToTheirRelease) {
    app_update::UpdaterState state;
    auto handle = [](std::string version, std::string signature) {
        return app_update::UpdateHandle{std::move(version), "https://example.invalid/q.tar.gz", std::move(signature), "notes", "{}"};
    };
    {
        auto guard = state.lock();
        EXPECT_FALSE(guard.pending()) << "starts empty";
        guard.replace(handle("1.2.0", "sig-a"));
        guard.pending()->bundle = "bytes";
    }
    {
        auto guard = state.lock();
        guard.replace(handle("1.2.0", "sig-a"));
        EXPECT_EQ(guard.pending()->bundle, "bytes") << "a re-check of the same release keeps them";
        guard.replace(handle("1.2.0", "sig-b"));
        EXPECT_FALSE(guard.pending()->bundle) << "a different bundle signature drops them";
        guard.pending()->bundle = "bytes";
        guard.replace(handle("1.2.1", "sig-b"));
        EXPECT_FALSE(guard.pending()->bundle) << "a different version drops them";
        EXPECT_EQ(guard.pending()->update.version, "1.2.1");
        guard.pending()->bundle = "bytes";
        guard.clear();
        EXPECT_FALSE(guard.pending());
        guard.replace(handle("1.2.1", "sig-b"));
        EXPECT_FALSE(guard.pending()->bundle) << "clearing dropped them for good";
    }
}

}  // namespace
}  // namespace qir
