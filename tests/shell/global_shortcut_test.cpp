#include "shell/global_shortcut.hpp"

#include "app/kill_switch.hpp"
#include "desktop/operator.hpp"
#include "rt/waiting.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <filesystem>
#include <optional>
#include <string>

namespace qir {
namespace {

using shell::Accelerator;
using shell::GlobalShortcut;
using rt::testing::eventually;

// ---- Reading accelerators ----

TEST(GlobalShortcutParse, ReadsModifiersAndOneKey) {
    struct Case {
        const char* text;
        unsigned modifiers;
        unsigned long keysym;
    };
    const Case cases[] = {
        {"CommandOrControl+Shift+Period", Accelerator::CONTROL | Accelerator::SHIFT, XK_period},
        {"cmdorctrl+shift+.", Accelerator::CONTROL | Accelerator::SHIFT, XK_period},
        {"CmdOrControl+Comma", Accelerator::CONTROL, XK_comma},
        {" Ctrl + Alt + Delete ", Accelerator::CONTROL | Accelerator::ALT, XK_Delete},
        {"CONTROL+SHIFT+ESCAPE", Accelerator::CONTROL | Accelerator::SHIFT, XK_Escape},
        {"Super+F12", Accelerator::SUPER, XK_F12},
        {"Command+K", Accelerator::SUPER, XK_k},
        {"Option+,", Accelerator::ALT, XK_comma},
        {"Shift+A", Accelerator::SHIFT, XK_a},
        {"Control+7", Accelerator::CONTROL, XK_7},
        {"Ctrl+F", Accelerator::CONTROL, XK_f},
        {"F1", 0, XK_F1},
        {"F24", 0, XK_F24},
        {"Alt+Space", Accelerator::ALT, XK_space},
        {"Ctrl+Ctrl+Up", Accelerator::CONTROL, XK_Up},
        {"Meta+BracketLeft", Accelerator::SUPER, XK_bracketleft},
        {"Ctrl+Minus", Accelerator::CONTROL, XK_minus},
    };
    for (const auto& c : cases) {
        auto parsed = shell::parse_accelerator(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->text, c.text);
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
    }
}

TEST(GlobalShortcutParse, RefusesWithTheReason) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "the shortcut is empty"},
        {"   ", "the shortcut is empty"},
        {"Ctrl+", "shortcut \"Ctrl+\" has an empty part"},
        {"+A", "shortcut \"+A\" has an empty part"},
        {"Ctrl++A", "shortcut \"Ctrl++A\" has an empty part"},
        {"Ctrl+Shift", "shortcut \"Ctrl+Shift\" has no key besides its modifiers"},
        {"A+B", "shortcut \"A+B\" has \"B\" after its key \"A\"; the one key comes last"},
        {"Period+Shift", "shortcut \"Period+Shift\" has \"Shift\" after its key \"Period\"; the one key comes last"},
        {"Ctrl+Banana", "shortcut \"Ctrl+Banana\": unknown key \"Banana\""},
        {"Hyper+A", "shortcut \"Hyper+A\": unknown key \"Hyper\""},
        {"F25", "shortcut \"F25\": unknown key \"F25\""},
        {"F0", "shortcut \"F0\": unknown key \"F0\""},
    };
    for (const auto& c : cases) {
        auto parsed = shell::parse_accelerator(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// ---- Grabbing on a private X server ----

// Sets DISPLAY for one test and puts the old value back afterwards.
class DisplayVariable {
public:
    explicit DisplayVariable(std::optional<std::string> value) {
        if (const char* old = std::getenv("DISPLAY")) m_old = old;
        if (value) ::setenv("DISPLAY", value->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    ~DisplayVariable() {
        if (m_old) ::setenv("DISPLAY", m_old->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> m_old;
};

class GlobalShortcutX11 : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = test::Xvfb::start("640x480x24");
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }

    // Sends keys through the XTEST extension, as a user's keyboard would.
    void keys(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto run = test::run_program(args, {{"DISPLAY", server->display()}});
        ASSERT_EQ(run.status, 0) << run.errors;
    }

    std::unique_ptr<GlobalShortcut> grab(const char* text, GlobalShortcut::Handler handler) {
        auto accelerator = shell::parse_accelerator(text);
        EXPECT_TRUE(accelerator) << accelerator.error();
        auto registration = GlobalShortcut::register_shortcut(*accelerator, std::move(handler), server->display());
        EXPECT_TRUE(registration) << registration.error();
        return registration ? std::move(*registration) : nullptr;
    }

    std::unique_ptr<test::Xvfb> server;
    rt::testing::Signal presses;
};

TEST_F(GlobalShortcutX11, PressCallsTheHandlerButReleaseAndRepeatDoNot) {
    // Each call notes how many key events had arrived by then: the position of the
    // press that caused it in the stream of presses and releases.
    std::mutex lock;  // guards calls
    std::vector<std::uint64_t> calls;
    std::atomic<GlobalShortcut*> self{nullptr};
    auto shortcut = grab("CommandOrControl+Shift+Period", [&] {
        {
            std::lock_guard guard(lock);
            calls.push_back(self.load()->events_seen());
        }
        presses.add();
    });
    ASSERT_TRUE(shortcut);
    self = shortcut.get();

    keys({"key", "ctrl+shift+period"});  // events 1 (press) and 2 (release)
    ASSERT_TRUE(presses.wait_for_count(1));

    // Held down, the server's auto-repeat presses the key again and again (events 3, 4,
    // 5, ...) until the one release.
    keys({"keydown", "ctrl+shift+period"});
    ASSERT_TRUE(eventually([&] { return shortcut->events_seen() >= 5; })) << "repeated presses arrive";
    keys({"keyup", "period"});
    keys({"keyup", "shift+ctrl"});

    // A last tap: once it is handled, every earlier event has been too.
    keys({"key", "ctrl+shift+period"});
    ASSERT_TRUE(presses.wait_for_count(3));
    std::lock_guard guard(lock);
    ASSERT_EQ(calls.size(), 3u) << "one call per time the combination goes down";
    EXPECT_EQ(calls[0], 1u) << "the first press";
    EXPECT_EQ(calls[1], 3u) << "the first release calls nothing; the held press does";
    EXPECT_GE(calls[2], 7u) << "neither the repeats nor the held key's release call; the last tap does";
}

TEST_F(GlobalShortcutX11, OnlyTheExactCombinationCountsWhateverTheLockKeys) {
    auto shortcut = grab("CommandOrControl+Shift+Period", [this] { presses.add(); });
    ASSERT_TRUE(shortcut);

    // Neither of these is grabbed, so they never reach the shortcut.
    keys({"key", "ctrl+period"});
    keys({"key", "period"});
    keys({"key", "Num_Lock"});
    keys({"key", "Caps_Lock"});
    keys({"key", "ctrl+shift+period"});
    ASSERT_TRUE(presses.wait_for_count(1)) << "Num Lock and Caps Lock on";
    ASSERT_TRUE(eventually([&] { return shortcut->events_seen() >= 2; }));
    EXPECT_EQ(shortcut->events_seen(), 2u) << "only the grabbed combination was delivered";

    keys({"key", "Caps_Lock"});
    keys({"key", "ctrl+shift+period"});
    ASSERT_TRUE(presses.wait_for_count(2)) << "Num Lock alone";
    keys({"key", "Num_Lock"});
    keys({"key", "ctrl+shift+period"});
    ASSERT_TRUE(presses.wait_for_count(3)) << "no lock key";
}

TEST_F(GlobalShortcutX11, ACombinationHeldElsewhereIsRefusedUntilReleased) {
    auto first = grab("CommandOrControl+Shift+Period", [this] { presses.add(); });
    ASSERT_TRUE(first);

    auto accelerator = shell::parse_accelerator("Ctrl+Shift+Period");
    auto second = GlobalShortcut::register_shortcut(*accelerator, [] {}, server->display());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Ctrl+Shift+Period is already taken by another program");

    keys({"key", "ctrl+shift+period"});
    EXPECT_TRUE(presses.wait_for_count(1)) << "the refused attempt left the first grab alone";

    first->unregister();
    first->unregister();  // a second call does nothing
    auto third = GlobalShortcut::register_shortcut(*accelerator, [] {}, server->display());
    EXPECT_TRUE(third) << "unregistering released the grab: " << (third ? "" : third.error());
}

TEST_F(GlobalShortcutX11, TheHandlerMayUnregisterItsOwnShortcut) {
    std::unique_ptr<GlobalShortcut> shortcut;
    shortcut = grab("Ctrl+Alt+K", [&] {
        shortcut->unregister();
        presses.add();
    });
    ASSERT_TRUE(shortcut);
    keys({"key", "ctrl+alt+k"});
    ASSERT_TRUE(presses.wait_for_count(1));
    auto accelerator = shell::parse_accelerator("Ctrl+Alt+K");
    EXPECT_TRUE(eventually([&] { return bool(GlobalShortcut::register_shortcut(*accelerator, [] {}, server->display())); }))
        << "the grab is released once the handler returns";
}

TEST(GlobalShortcutNoDisplay, RegistrationFailsWithTheReason) {
    auto accelerator = shell::parse_accelerator("CommandOrControl+Shift+Period");
    ASSERT_TRUE(accelerator);
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X987")) << "display :987 is in use on this machine";
    auto absent = GlobalShortcut::register_shortcut(*accelerator, [] {}, ":987");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "cannot open X display \":987\"");

    DisplayVariable unset(std::nullopt);
    auto unset_display = GlobalShortcut::register_shortcut(*accelerator, [] {});
    ASSERT_FALSE(unset_display);
    EXPECT_EQ(unset_display.error(), "no X display: DISPLAY is not set");
}

// ---- The operator's kill switch ----

class GlobalShortcutKillSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        operator_::HALTED = false;
        log::configure({.file = dir / "test.log", .to_stdout = false});
    }
    void TearDown() override {
        operator_::HALTED = false;
        log::configure({});
    }
    std::string logged() const { return test::read_file(dir / "test.log"); }
    static std::size_t occurrences(const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    test::TempDir dir;
};

TEST_F(GlobalShortcutKillSwitch, TheHotkeyHaltsTheOperator) {
    auto server = test::Xvfb::start("640x480x24");
    ASSERT_TRUE(server) << server.error();
    DisplayVariable display((*server)->display());
    auto app = std::make_unique<shell::App>(shell::Paths{});

    app::register_kill_switch(*app);
    auto kept = app->state().try_get<app::KillSwitchShortcut>();
    ASSERT_TRUE(kept && kept->registration) << logged();
    EXPECT_EQ(kept->registration->accelerator().text, "CommandOrControl+Shift+Period");
    app::register_kill_switch(*app);  // a second call keeps the first grab
    EXPECT_EQ(app->state().try_get<app::KillSwitchShortcut>(), kept);
    EXPECT_FALSE(operator_::HALTED);

    auto run = test::run_program({"xdotool", "key", "ctrl+shift+period"}, {{"DISPLAY", (*server)->display()}});
    ASSERT_EQ(run.status, 0) << run.errors;
    ASSERT_TRUE(eventually([] { return operator_::HALTED.load(); }));
    ASSERT_TRUE(eventually([&] { return kept->registration->events_seen() >= 2; }));
    EXPECT_EQ(occurrences(logged(), "operator HALTED via global kill-switch hotkey\n"), 1u) << logged();

    kept.reset();
    app.reset();  // releases the grab before the server goes away
}

TEST_F(GlobalShortcutKillSwitch, FailuresAreLoggedAndNothingIsKept) {
    shell::App app(shell::Paths{});
    {
        DisplayVariable unset(std::nullopt);
        app::register_kill_switch(app);
    }
    EXPECT_NE(logged().find("global kill-switch hotkey not registered (CommandOrControl+Shift+Period); in-app STOP still works. "
                            "Cause: no X display: DISPLAY is not set\n"),
              std::string::npos)
        << logged();
    EXPECT_FALSE(app.state().try_get<app::KillSwitchShortcut>());

    app::register_kill_switch(app, "CommandOrControl+Shift+Banana");
    EXPECT_NE(logged().find("kill-switch hotkey parse failed (CommandOrControl+Shift+Banana): "
                            "shortcut \"CommandOrControl+Shift+Banana\": unknown key \"Banana\"\n"),
              std::string::npos)
        << logged();
    EXPECT_FALSE(app.state().try_get<app::KillSwitchShortcut>());
    EXPECT_FALSE(operator_::HALTED);

    app::on_kill_switch();
    EXPECT_TRUE(operator_::HALTED);
    EXPECT_EQ(occurrences(logged(), "operator HALTED via global kill-switch hotkey\n"), 1u);
}

}  // namespace
}  // namespace qir
