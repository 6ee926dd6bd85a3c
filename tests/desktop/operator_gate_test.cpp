// The operator's safety gate (kill switch, rate limit, last action, do-not-touch list) and
// the model's address check, without a display.
#include "desktop/operator.hpp"

#include "desktop/operator_apps.hpp"
#include "desktop/operator_commands.hpp"
#include "core/url.hpp"
#include "desktop/operator_gate.hpp"
#include "desktop/operator_input.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace qir::operator_ {
namespace {

template <class T>
std::string gate_error(const Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error();
}

const std::string OPERATOR_RATE_REFUSAL = "operator rate limit exceeded (40 actions/1s) — slow down or halt";

struct ManualClockScope {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    ManualClockScope() {
        rt::set_clock(clock);
        // Each scope starts well after the window and the last action of any scope before it
        // (the gate's state lasts as long as the process).
        static int scopes = 0;
        clock->advance(std::chrono::hours(1 + 10 * scopes++));
    }
    ~ManualClockScope() { rt::set_clock(nullptr); }
};

TEST(OperatorGate, FortyActionsPassInOneWindowAndRefusalsDoNotMoveIt) {
    ManualClockScope time;
    EXPECT_FALSE(is_active()) << "no action yet";
    for (int i = 1; i <= 40; ++i) ASSERT_TRUE(check_rate_limit()) << "action " << i;
    EXPECT_EQ(gate_error(check_rate_limit()), OPERATOR_RATE_REFUSAL) << "the 41st";
    time.clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(gate_error(check_rate_limit()), OPERATOR_RATE_REFUSAL) << "refusals did not start a new window";
    time.clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(check_rate_limit()) << "one second after the window began";
    for (int i = 2; i <= 40; ++i) ASSERT_TRUE(check_rate_limit()) << "action " << i << " of the new window";
    EXPECT_FALSE(check_rate_limit());
}

TEST(OperatorGate, IsActiveUntilTwoAndAHalfSecondsAfterTheLastAction) {
    ManualClockScope time;
    ASSERT_TRUE(check_rate_limit());
    EXPECT_TRUE(is_active());
    time.clock->advance(std::chrono::milliseconds(2499));
    EXPECT_TRUE(is_active());
    time.clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(is_active());
    note_action();
    EXPECT_TRUE(is_active());
}

TEST(OperatorGate, AFailedSimulatorIsStillCountedAndNoted) {
    ManualClockScope time;
    test::EnvOverride no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(gate_error(move_mouse(1, 1)), "operator init failed: no connection could be established: (failed creating event source)");
    EXPECT_TRUE(is_active());
    for (int i = 2; i <= 40; ++i) ASSERT_TRUE(check_rate_limit()) << i;
    EXPECT_EQ(gate_error(click("left")), OPERATOR_RATE_REFUSAL);
}

TEST(OperatorGate, HaltedActionsRefuseBeforeAnythingElse) {
    ManualClockScope time;
    test::EnvOverride no_display("DISPLAY", std::nullopt);
    halt();
    EXPECT_TRUE(is_halted());
    const std::string halted(HALTED_TEXT);
    EXPECT_EQ(gate_error(move_mouse(1, 2)), halted);
    EXPECT_EQ(gate_error(click("left")), halted);
    EXPECT_EQ(gate_error(double_click()), halted);
    EXPECT_EQ(gate_error(drag(1, 2, 3, 4)), halted);
    EXPECT_EQ(gate_error(type_text("x")), halted);
    EXPECT_EQ(gate_error(press_key("a")), halted);
    EXPECT_EQ(gate_error(scroll(3)), halted);
    EXPECT_EQ(gate_error(clipboard_set("x")), halted);
    EXPECT_EQ(gate_error(close_app("Notes")), halted);
    EXPECT_EQ(gate_error(open_url("https://example.com/")), halted);
    shell::App app(shell::Paths{});
    EXPECT_EQ(gate_error(launch_app(app, "xlogo")), halted);
    EXPECT_FALSE(is_active()) << "nothing was counted or noted";
    // Reading the pointer is no action: it gets as far as the missing display.
    EXPECT_EQ(gate_error(cursor_location()), "operator init failed: no connection could be established: (failed creating event source)");
    resume();
    EXPECT_FALSE(is_halted());
    EXPECT_EQ(gate_error(move_mouse(1, 2)), "operator init failed: no connection could be established: (failed creating event source)");
}

// The banner's events: each change once, in order, the end of an active spell told by the
// timer when the last action's 2.5 s are over, and nothing after the handle is stopped.
TEST(OperatorGate, EachChangeOfTheStateIsPublishedOnceAsAnEvent) {
    ManualClockScope time;
    shell::App app(shell::Paths{});
    std::mutex mutex;
    std::vector<std::string> heard;
    auto listener = app.events().listen([&](const shell::Event& event) {
        if (event.name != operator_commands::STATE_EVENT) return;
        std::lock_guard hold(mutex);
        heard.push_back(event.payload_json);
    });
    auto events = [&] {
        rt::settle();
        std::lock_guard hold(mutex);
        return std::exchange(heard, {});
    };
    const std::string active = R"({"active":true,"halted":false})";
    const std::string quiet = R"({"active":false,"halted":false})";
    struct Published {
        rt::Timer handle;
        // However the test ends, no report reaches this test's app after it.
        ~Published() { watch_state({}); }
    } published{operator_commands::publish_state(app)};

    ASSERT_TRUE(check_rate_limit());
    ASSERT_TRUE(check_rate_limit());
    EXPECT_EQ(events(), std::vector<std::string>{active}) << "a second action changes nothing";
    time.clock->advance(std::chrono::milliseconds(1000));
    note_action();
    time.clock->advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(events(), std::vector<std::string>{}) << "the later action keeps it active past the first's 2.5 s";
    time.clock->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(events(), std::vector<std::string>{quiet});

    halt();
    halt();
    resume();
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"active":false,"halted":true})", quiet}));

    published.handle.stop();
    note_action();
    time.clock->advance(std::chrono::seconds(3));
    EXPECT_EQ(events(), std::vector<std::string>{}) << "stopped";
    app.events().unlisten(listener);
}

TEST(OperatorDoNotTouch, ListedNamesAreRefusedByContainment) {
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {" Bitwarden.EXE ", true}, {"Keychain Access", true}, {"NordPass Mini", true}, {"1Password 7", true},
        {"Notes", false},          {"bitwarden .exe", true}, {"Bit warden", false},  {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(!check_do_not_touch(c.name), c.refused) << "'" << c.name << "'";
    EXPECT_EQ(gate_error(check_do_not_touch(" Bitwarden.EXE ")),
              "'Bitwarden.EXE' is on the operator do-not-touch list — remove it in Settings to allow");
    EXPECT_EQ(normalize_app_name("\u00a0ÉDITEUR.Exe\u2003"), "éditeur");
}

TEST(OperatorDoNotTouch, AddAndRemoveNormaliseAndAnEmptyEntryMatchesEverything) {
    const std::vector<std::string> initial{"1password", "bitwarden", "dashlane", "keychain access", "lastpass", "nordpass"};
    EXPECT_EQ(do_not_touch_list(), initial);
    add_do_not_touch(" Foo.exe");
    EXPECT_EQ(do_not_touch_list(),
              (std::vector<std::string>{"1password", "bitwarden", "dashlane", "foo", "keychain access", "lastpass", "nordpass"}));
    add_do_not_touch("FOO");
    EXPECT_EQ(do_not_touch_list().size(), 7u) << "not added twice";
    EXPECT_FALSE(check_do_not_touch("Foobar"));
    remove_do_not_touch("FOO");
    EXPECT_EQ(do_not_touch_list(), initial);
    remove_do_not_touch("absent");
    EXPECT_EQ(do_not_touch_list(), initial);

    add_do_not_touch("  .exe ");
    EXPECT_FALSE(check_do_not_touch("Notes")) << "the empty entry matches every name";
    EXPECT_FALSE(check_do_not_touch(""));
    remove_do_not_touch(".EXE");
    EXPECT_TRUE(check_do_not_touch("Notes"));
}

TEST(OperatorDescribe, TextsCountCharactersAndPassFailuresThrough) {
    Result<void> ok;
    Result<void> refused = fail("operator rate limit exceeded");
    EXPECT_EQ(describe_typed(ok, "é"), "Typed 1 characters");
    EXPECT_EQ(describe_typed(refused, "é"), "operator rate limit exceeded");
    EXPECT_EQ(describe_drag(ok, 10, 10, 200, -5), "Dragged from (10, 10) to (200, -5)");
    EXPECT_EQ(describe_double_click(ok), "Double-clicked");
    EXPECT_EQ(describe_copied(ok, "ñ✓"), "Copied 2 characters to clipboard");
    EXPECT_EQ(describe_clipboard(Result<std::string>("")), "Clipboard is empty.");
    EXPECT_EQ(describe_clipboard(Result<std::string>("x\n")), "x\n");
}

// ---- the model's address check ----

class OperatorModelUrl : public ::testing::Test {
protected:
    void SetUp() override {
        app.state().manage(std::make_shared<Resolver>(Resolver{[this](const std::string& host, const std::string& port) {
            looked_up.push_back(host + ":" + port);
            auto found = names.find(host);
            if (found == names.end()) return Result<std::vector<std::string>>(fail("Name or service not known"));
            return Result<std::vector<std::string>>(found->second);
        }}));
    }
    shell::App app{shell::Paths{}};
    std::map<std::string, std::vector<std::string>> names{
        {"intranet.example.com", {"93.184.216.34", "192.168.1.10"}},
        {"public.example.com", {"93.184.216.34"}},
    };
    std::vector<std::string> looked_up;
};

TEST_F(OperatorModelUrl, RefusesLocalPrivateAndDataCarryingAddresses) {
    const std::string local = "loopback, private and local-network addresses are not opened for the model";
    const std::string hex64(64, 'a'), hex63(63, 'a');
    const std::string mixed48 = "aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5bC7dE9fG1hJK";
    const std::string lower48 = "ab3de5fg7hj9kl1mn3pq5rs7tu9vw1xy3za5bc7de9fg1hj0";
    ASSERT_EQ(mixed48.size(), 48u);
    ASSERT_EQ(lower48.size(), 48u);
    struct Case {
        std::string address;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"http://localhost:8080/", "Refusing to open localhost: " + local},
        {"http://LOCALHOST./", "Refusing to open localhost.: " + local},
        {"http://printer/", "Refusing to open printer: " + local},
        {"http://nas.local/", "Refusing to open nas.local: " + local},
        {"http://router.home.arpa/", "Refusing to open router.home.arpa: " + local},
        {"http://db.corp/", "Refusing to open db.corp: " + local},
        {"http://10.0.0.5/", "Refusing to open 10.0.0.5: " + local},
        {"http://2130706433/", "Refusing to open 127.0.0.1: " + local},
        {"http://[::1]/", "Refusing to open ::1: " + local},
        {"http://[::ffff:192.168.0.1]/", "Refusing to open ::ffff:192.168.0.1: " + local},
        {"https://intranet.example.com/", "Refusing to open intranet.example.com: it resolves to the private address 192.168.1.10"},
        {"https://public.example.com/", "https://public.example.com/"},
        {"https://unresolvable.example.org/x", "https://unresolvable.example.org/x"},
        {"https://93.184.216.34/", "https://93.184.216.34/"},
        {"https://[2606:4700::1111]/", "https://[2606:4700::1111]/"},
        {"https://public.example.com/?" + std::string(1025, 'q'),
         "Refusing a URL with a query over 1024 characters: it could carry local data out"},
        {"https://public.example.com/?" + std::string(1024, 'q'), "https://public.example.com/?" + std::string(1024, 'q')},
        {"https://public.example.com/" + std::string(2030, 'p'), "Refusing a URL longer than 2048 characters: it could carry local data out"},
        {"https://public.example.com/" + hex64, "Refusing a URL carrying a long encoded value: it could carry local data out"},
        {"https://public.example.com/" + hex63, "https://public.example.com/" + hex63},
        {"https://public.example.com/x#%" + std::string("41") + hex63, "Refusing a URL carrying a long encoded value: it could carry local data out"},
        {"https://public.example.com/?t=" + mixed48, "Refusing a URL carrying a long encoded value: it could carry local data out"},
        {"https://public.example.com/?t=" + lower48, "https://public.example.com/?t=" + lower48},
        {"https://public.example.com/it's", "https://public.example.com/it%27s"},
        {"ftp://public.example.com/", "Refusing to open a ftp: URL: only http and https links can be opened"},
    };
    for (const Case& c : cases) {
        auto checked = check_url_for_model(app, c.address);
        EXPECT_EQ(checked ? *checked : checked.error(), c.outcome) << c.address.substr(0, 80);
    }
}

TEST_F(OperatorModelUrl, LooksUpWithTheAddressPortOrTheSchemeDefault) {
    ASSERT_TRUE(check_url_for_model(app, "https://public.example.com/"));
    ASSERT_TRUE(check_url_for_model(app, "http://public.example.com/"));
    ASSERT_TRUE(check_url_for_model(app, "http://public.example.com:8080/"));
    EXPECT_EQ(looked_up, (std::vector<std::string>{"public.example.com:443", "public.example.com:80", "public.example.com:8080"}));
    looked_up.clear();
    ASSERT_FALSE(check_url_for_model(app, "http://10.1.2.3/"));
    EXPECT_TRUE(looked_up.empty()) << "a literal is never looked up";
}

// A resolver that never answers of itself: it holds every look-up until the test lets go.
struct StalledResolver {
    std::mutex lock;  // guards asked and released
    std::condition_variable changed;
    bool asked = false;
    bool released = false;

    Result<std::vector<std::string>> hold() {
        std::unique_lock held(lock);
        asked = true;
        changed.notify_all();
        changed.wait(held, [&] { return released; });
        return fail("let go by the test");
    }
    void release() {
        std::lock_guard held(lock);
        released = true;
        changed.notify_all();
    }
};

// The look-up runs out RESOLVE_LIMIT after it began, on the process clock, also through the
// resolver the application holds; a name that cannot be looked up is not refused for it.
TEST(OperatorModelUrlLimit, ALookUpThatNeverAnswersRunsOutAfterFiveSeconds) {
    ManualClockScope time;
    auto resolver = std::make_shared<StalledResolver>();
    struct LetGo {
        std::shared_ptr<StalledResolver> resolver;
        ~LetGo() { resolver->release(); }
    } let_go{resolver};
    auto app = std::make_shared<shell::App>(shell::Paths{});
    app->state().manage(std::make_shared<Resolver>(Resolver{[resolver](const std::string&, const std::string&) { return resolver->hold(); }}));

    // The check runs on the task pool, where a wait on the clock is counted as sleeping.
    std::size_t sleeping = rt::task_pool_stats().sleeping;
    auto checked = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = checked->get_future();
    rt::spawn([app, checked] { checked->set_value(check_url_for_model(*app, "https://stalled.example.com/x")); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto waiting = [&] {
        std::lock_guard held(resolver->lock);
        return resolver->asked && rt::task_pool_stats().sleeping > sleeping;
    };
    while (!waiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(waiting()) << "the look-up began and the check waits on the clock for it";

    time.clock->advance(RESOLVE_LIMIT - std::chrono::milliseconds(1));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "still within the limit";
    time.clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the limit ends the wait";
    auto outcome = answer.get();
    EXPECT_EQ(outcome ? *outcome : outcome.error(), "https://stalled.example.com/x");
}

// Random addresses in the plain IPv4 and IPv6 forms and in the three IPv6 forms that carry
// an IPv4 address, near the listed ranges as often as anywhere.
std::vector<std::string> operator_random_addresses(std::mt19937& random) {
    const std::uint32_t v4_bases[] = {0x00000000, 0x0a000000, 0x64400000, 0x7f000000, 0xa9fe0000, 0xac100000, 0xc0000000,
                                      0xc0000200, 0xc0a80000, 0xc6120000, 0xc6336400, 0xcb007100, 0xe0000000, 0xf0000000};
    auto v4 = [&]() -> std::uint32_t {
        std::uint32_t any = random();
        switch (random() % 3) {
            case 0: return any;
            case 1: return v4_bases[random() % std::size(v4_bases)] ^ (any & 0x0001ffff);
            default: return v4_bases[random() % std::size(v4_bases)] - 1 + (random() % 3);
        }
    };
    auto v4_text = [](std::uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    };
    auto hex = [](std::uint32_t word) {
        std::ostringstream out;
        out << std::hex << (word & 0xffff);
        return out.str();
    };
    const char* v6_prefixes[] = {"", "2001:0:", "2001:db8:", "2001:1:", "fc00:", "fdff:", "fe80:", "febf:", "fec0:", "ff02:", "2606:4700:", "2a00:"};
    std::vector<std::string> out;
    for (int i = 0; i < 400; ++i) {
        std::uint32_t a = v4();
        out.push_back(v4_text(a));
        out.push_back("::ffff:" + v4_text(a));
        out.push_back("2002:" + hex(a >> 16) + ":" + hex(a) + "::" + hex(random()));
        out.push_back("64:ff9b::" + v4_text(a));
        std::string prefix = v6_prefixes[random() % std::size(v6_prefixes)];
        if (prefix.empty()) out.push_back("::" + hex(random() % 3));
        else out.push_back(prefix + hex(random()) + "::" + hex(random()) + ":" + hex(random()));
    }
    return out;
}

TEST(OperatorNonPublicIp, AgreesWithPythonsIpaddressOverTheListedRanges) {
    std::mt19937 random(20261218);
    auto addresses = operator_random_addresses(random);
    test::TempDir dir;
    std::string lines;
    for (const auto& address : addresses) lines += address + "\n";
    test::write_file(dir.path() / "addresses.txt", lines);
    auto run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/oracles/ipaddress/non_public.py").string(),
                                  (dir.path() / "addresses.txt").string()});
    ASSERT_EQ(run.status, 0) << run.errors;
    std::istringstream answers(run.output);
    std::size_t non_public = 0;
    for (const auto& address : addresses) {
        std::string expected;
        ASSERT_TRUE(std::getline(answers, expected)) << "the oracle answered fewer lines";
        auto judged = url::is_non_public_ip(address);
        ASSERT_TRUE(judged.has_value()) << address;
        EXPECT_EQ(*judged, expected == "1") << address;
        non_public += expected == "1";
    }
    EXPECT_GT(non_public, addresses.size() / 5) << "the sample reaches the ranges";
    EXPECT_LT(non_public, addresses.size() * 4 / 5) << "and the space between them";
    EXPECT_FALSE(url::is_non_public_ip("example.com").has_value());
}

}  // namespace
}  // namespace qir::operator_
