// Which shared objects the real program maps: a headless process answers commands without
// GTK, WebKit or Xlib, which only the window (and the X11 shortcut) modules bring in; XTest,
// XFixes, libpng and libatspi come with the desktop module on the first desktop command; the
// sound server's client, the recognizer and the speech models' library stay out until voice is used.
#include "support/proc_files.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <set>
#include <string>

namespace qir::test {
namespace {

// The file names of every shared object mapped into the process.
std::set<std::string> mapped_objects(pid_t pid) {
    std::set<std::string> names;
    std::istringstream maps(test::proc_file(pid, "maps"));
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.rfind('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) names.insert(line.substr(slash + 1));
    }
    return names;
}

std::set<std::string> matching(const std::set<std::string>& names, std::initializer_list<const char*> prefixes) {
    std::set<std::string> found;
    for (const auto& name : names)
        for (const char* prefix : prefixes)
            if (name.starts_with(prefix)) found.insert(name);
    return found;
}

const std::initializer_list<const char*> WINDOW_LIBRARIES = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                             "libqir_window"};
const std::initializer_list<const char*> X11_LIBRARIES = {"libX11.", "libxcb.", "libqir_shortcut"};
const std::initializer_list<const char*> DESKTOP_LIBRARIES = {"libXtst.", "libXfixes.", "libpng", "libatspi", "libqir_desktop_x11"};
// Voice input, recording and playback and the on-device speech models come with the speech and
// sound libraries, opened only when voice is turned on, a sample is recorded or played, or a
// model is used.
const std::initializer_list<const char*> SPEECH_LIBRARIES = {"libpulse", "libpocketsphinx", "libsphinxbase", "libsamplerate", "libqir_speech",
                                                             "libsherpa-onnx", "libonnxruntime", "libqir_audio", "libmpg123"};

TEST(WindowLibraries, AHeadlessProcessAnswersWithoutGtkWebKitOrXlib) {
    TempDir home;
    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    ASSERT_EQ(app.invoke("is_admin_build").status, 200);
    auto names = mapped_objects(app.pid());
    ASSERT_FALSE(matching(names, {"libcrypto"}).empty()) << "the maps were not read";
    EXPECT_EQ(matching(names, WINDOW_LIBRARIES), std::set<std::string>{});
    EXPECT_EQ(matching(names, X11_LIBRARIES), std::set<std::string>{}) << "no display, so no shortcut grab";
    EXPECT_EQ(matching(names, DESKTOP_LIBRARIES), std::set<std::string>{});
    EXPECT_EQ(matching(names, SPEECH_LIBRARIES), std::set<std::string>{});
    // The voice profile's listings and the speaker check's status read files only.
    for (const char* command : {"voice_get_status", "voice_list_samples", "speaker_id_status"}) ASSERT_EQ(app.invoke(command).status, 200) << command;
    EXPECT_EQ(app.invoke("voice_play_sample", R"({"sampleId":"none"})").body, "\"Sample not found\"");
    EXPECT_EQ(matching(mapped_objects(app.pid()), SPEECH_LIBRARIES), std::set<std::string>{});
    // A desktop command without a display answers without loading the X11 module.
    EXPECT_EQ(app.invoke("operator_cursor_location").body,
              "\"operator init failed: no connection could be established: (failed creating event source)\"");
    EXPECT_EQ(matching(mapped_objects(app.pid()), {"libX11.", "libxcb.", "libXtst.", "libqir_desktop_x11"}), std::set<std::string>{});
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST(WindowLibraries, WithADisplayHeadlessGrabsTheShortcutWithXlibAloneAndTheWindowBringsGtk) {
    auto xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    {
        TempDir home;
        AppProcess app(home.path(), {}, {}, Launch{.env = {"DISPLAY=" + (*xvfb)->display()}});
        ASSERT_TRUE(app.wait_ready()) << app.output();
        ASSERT_EQ(app.invoke("is_admin_build").status, 200);
        auto names = mapped_objects(app.pid());
        EXPECT_EQ(matching(names, WINDOW_LIBRARIES), std::set<std::string>{});
        EXPECT_EQ(matching(names, {"libqir_shortcut"}).size(), 1u) << "the kill-switch shortcut is grabbed on the display";
        EXPECT_EQ(matching(names, DESKTOP_LIBRARIES), std::set<std::string>{}) << "no desktop command yet";
        ASSERT_EQ(app.invoke("operator_cursor_location").status, 200);
        EXPECT_EQ(matching(mapped_objects(app.pid()), {"libXtst.", "libXfixes.", "libatspi", "libqir_desktop_x11"}).size(), 4u);
        app.terminate();
        EXPECT_EQ(app.wait_exit(), 0);
    }
    {
        TempDir home;
        AppProcess app(home.path(), {}, (*xvfb)->display());
        ASSERT_TRUE(app.output_contains("[ui] interface ready", std::chrono::seconds(60))) << app.output();
        auto names = mapped_objects(app.pid());
        EXPECT_EQ(matching(names, {"libqir_window", "libgtk-3", "libwebkit2gtk"}).size(), 3u);
        app.terminate();
        EXPECT_EQ(app.wait_exit(), 0);
    }
}

}  // namespace
}  // namespace qir::test
