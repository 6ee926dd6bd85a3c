// What the opener tools may open: web addresses over http and https only, applications by
// name or desktop-entry id, never a path, a script or a shell.
#include "desktop/operator.hpp"

#include <gtest/gtest.h>

namespace qir::operator_ {
namespace {

template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error();
}

TEST(OperatorOpenUrl, OnlyAbsoluteHttpAndHttpsAddressesOpen) {
    struct Case {
        const char* address;
        std::string outcome;  // the normalised address, or the refusal
    };
    const Case cases[] = {
        {"https://example.com", "https://example.com/"},
        {"  HTTPS://Example.COM/a?b=1#c ", "https://example.com/a?b=1#c"},
        {"http://example.com:80/x", "http://example.com/x"},
        {"https://example.com:8443/x", "https://example.com:8443/x"},
        {"https://example.com/it's", "https://example.com/it%27s"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://example.com/$(id);`x`|{y}", "https://example.com/%24(id)%3B%60x%60%7C%7By%7D"},
        {"https://[2001:db8::1]/", "https://[2001:db8::1]/"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"", "Refusing to open an empty URL"},
        {"ftp://example.com/file", "Refusing to open a ftp: URL: only http and https links can be opened"},
        {"file:///etc/passwd", "Refusing to open a file: URL: only http and https links can be opened"},
        {"javascript:alert(1)", "Refusing to open a javascript: URL: only http and https links can be opened"},
        {"x-man-page://ls", "Refusing to open a x-man-page: URL: only http and https links can be opened"},
        {"example", "Refusing to open \"example\": not an absolute URL"},
        {"/usr/bin/xterm", "Refusing to open \"/usr/bin/xterm\": not an absolute URL"},
        {"//server/share", "Refusing to open \"//server/share\": file and network-share paths are not web pages"},
        {"\\\\server\\share", "Refusing to open \"\\\\server\\share\": file and network-share paths are not web pages"},
        {"https://example.com/\x07", "Refusing to open \"https://example.com/\x07\": file and network-share paths are not web pages"},
        {"https://user:pw@example.com/", "Refusing to open \"https://user:pw@example.com/\": URLs carrying a user name or password are not opened"},
        {"https://user@example.com/", "Refusing to open \"https://user@example.com/\": URLs carrying a user name or password are not opened"},
        {"https://exa_mple.com/", "Refusing to open \"https://exa_mple.com/\": the host is not a plain domain name"},
        {"https://-example.com/", "Refusing to open \"https://-example.com/\": the host is not a plain domain name"},
    };
    for (const Case& c : cases) {
        auto result = check_open_url(c.address);
        EXPECT_EQ(result ? *result : result.error(), c.outcome) << '"' << c.address << '"';
    }
    // The refusal quotes at most 80 characters of the address.
    std::string long_path = "ldap://" + std::string(200, 'a');
    EXPECT_EQ(error_of(check_open_url(long_path)), "Refusing to open a ldap: URL: only http and https links can be opened");
    std::string bare(200, 'b');
    EXPECT_EQ(error_of(check_open_url(bare)), "Refusing to open \"" + std::string(80, 'b') + "\": not an absolute URL");
}

TEST(OperatorWebApps, KnownNamesAddressesAndBareDomainsBecomeAddresses) {
    struct Case {
        const char* name;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"gmail", "https://mail.google.com/"},
        {" Google Calendar ", "https://calendar.google.com/"},
        {"YouTube", "https://www.youtube.com/"},
        {"https://example.com/x", "https://example.com/x"},
        {"example.org", "https://example.org"},
        {"Notes.app", "https://Notes.app"},
        {"setup.exe", std::nullopt},
        {"run.sh", std::nullopt},
        {"tools.com", "https://tools.com"},  // .com names a domain here, not a program
        {"my site.com", std::nullopt},
        {"a/b.com", std::nullopt},
        {"calculator", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(web_app_url(c.name), c.address) << c.name;
}

TEST(OperatorLaunch, ApplicationsByNameOrDesktopEntryNeverByPath) {
    using Kind = LaunchTarget::Kind;
    struct Case {
        const char* name;
        std::optional<LaunchTarget> target;
        const char* refusal;
    };
    const Case cases[] = {
        {"gmail", LaunchTarget{Kind::WebAddress, "https://mail.google.com/"}, ""},
        {"example.org", LaunchTarget{Kind::WebAddress, "https://example.org/"}, ""},
        {"Firefox", LaunchTarget{Kind::ApplicationName, "Firefox"}, ""},
        {" Visual Studio Code ", LaunchTarget{Kind::ApplicationName, "Visual Studio Code"}, ""},
        {"Ärzte-Kalender (2)", LaunchTarget{Kind::ApplicationName, "Ärzte-Kalender (2)"}, ""},
        {"org.gnome.Calculator.desktop", LaunchTarget{Kind::DesktopEntry, "org.gnome.Calculator.desktop"}, ""},
        {"/usr/bin/xterm", std::nullopt, "Refusing to open \"/usr/bin/xterm\": not a plain application name"},
        {"../bin/evil", std::nullopt, "Refusing to open \"../bin/evil\": not a plain application name"},
        {"~/evil", std::nullopt, "Refusing to open \"~/evil\": not a plain application name"},
        {"cal:calc", std::nullopt, "Refusing to open \"cal:calc\": not a plain application name"},
        {"-a", std::nullopt, "Refusing to open \"-a\": not a plain application name"},
        {".hidden", std::nullopt, "Refusing to open \".hidden\": not a plain application name"},
        {"script.py", std::nullopt, "Refusing to open \"script.py\": .py files run code, they are not apps"},
        {"Setup.BAT", std::nullopt, "Refusing to open \"Setup.BAT\": .bat files run code, they are not apps"},
        {"evil.sh.desktop", LaunchTarget{Kind::DesktopEntry, "evil.sh.desktop"}, ""},
        {"bash", std::nullopt, "Refusing to open \"bash\" with a one-tap launch: shells, script hosts and log-off/shutdown commands only run "
                               "through the approval-gated command tools"},
        {"PowerShell.exe", std::nullopt, "Refusing to open \"PowerShell.exe\" with a one-tap launch: shells, script hosts and log-off/shutdown "
                                         "commands only run through the approval-gated command tools"},
        {"", std::nullopt, "Refusing to open \"\": not a plain application name"},
    };
    for (const Case& c : cases) {
        auto target = launch_target(c.name);
        if (c.target) {
            ASSERT_TRUE(target) << c.name << ": " << target.error();
            EXPECT_EQ(*target, *c.target) << c.name;
        } else {
            EXPECT_EQ(error_of(target), c.refusal) << c.name;
        }
    }
    std::string long_name(101, 'a');
    EXPECT_EQ(error_of(launch_target(long_name)), "Refusing to open \"" + std::string(60, 'a') + "\": not a plain application name");
    EXPECT_TRUE(launch_target(std::string(100, 'a')));
}

}  // namespace
}  // namespace qir::operator_
